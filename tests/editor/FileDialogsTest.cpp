// The real dialog service with JUCE's own file dialog (what Linux shows when neither zenity nor
// kdialog is installed). Needs an X display; skipped without one.

#include <gtest/gtest.h>

#include "editor/FileDialogs.h"

#include <cstdlib>

namespace juce::detail
{
// One step of JUCE's message loop (what runDispatchLoop repeats). Plug-in builds have no
// runDispatchLoopUntil, so the test steps the loop itself.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace kvelisto
{

namespace
{
void pumpFor (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;

    while (juce::Time::getMillisecondCounter() < end)
        if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (2);
}

juce::FileChooserDialogBox* findOpenDialog()
{
    auto& desktop = juce::Desktop::getInstance();

    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* box = dynamic_cast<juce::FileChooserDialogBox*> (desktop.getComponent (i)))
            return box;

    return nullptr;
}

bool canShowJuceDialogs()
{
    const auto* display = std::getenv ("DISPLAY");

    if (display == nullptr || *display == 0)
        return false;

    // With zenity or kdialog JUCE runs that program instead of its own dialog.
    for (const auto* exe : { "zenity", "kdialog" })
        for (const auto& dir : juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("PATH", {}), ":", {}))
            if (juce::File (dir).getChildFile (exe).existsAsFile())
                return false;

    return true;
}

FileDialogRequest loadRequest()
{
    return { "Load Scala File", juce::File::getSpecialLocation (juce::File::tempDirectory), "*.scl", false };
}
} // namespace

TEST (JuceFileDialogService, FlagsFollowTheKindOfDialog)
{
    EXPECT_EQ (JuceFileDialogService::flagsFor ({ "t", {}, "*.scl", false }),
               juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles);
    // A save dialog warns before replacing a file that exists.
    EXPECT_EQ (JuceFileDialogService::flagsFor ({ "t", {}, "*.scl", true }),
               juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::warnAboutOverwriting
                   | juce::FileBrowserComponent::canSelectFiles);
}

TEST (JuceFileDialogService, CancelAnswersOnceAndReleasesTheChooser)
{
    if (! canShowJuceDialogs())
        GTEST_SKIP() << "needs an X display and JUCE's own dialog";

    JuceFileDialogService service;
    int calls = 0;
    juce::File answer ("/not/yet");

    service.open (loadRequest(), [&] (const juce::File& f)
                  { ++calls; answer = f; });
    pumpFor (200);
    EXPECT_EQ (service.getNumOpenDialogs(), 1);

    auto* box = findOpenDialog();
    ASSERT_NE (box, nullptr);
    box->exitModalState (0);
    pumpFor (200);

    EXPECT_EQ (calls, 1);
    EXPECT_EQ (answer, juce::File());
    EXPECT_EQ (service.getNumOpenDialogs(), 0);
    EXPECT_EQ (findOpenDialog(), nullptr);
}

TEST (JuceFileDialogService, DestroyingTheServiceClosesItsDialogsWithoutAnswering)
{
    if (! canShowJuceDialogs())
        GTEST_SKIP() << "needs an X display and JUCE's own dialog";

    int calls = 0;
    auto service = std::make_unique<JuceFileDialogService>();
    service->open (loadRequest(), [&] (const juce::File&)
                   { ++calls; });
    service->open (loadRequest(), [&] (const juce::File&)
                   { ++calls; });
    pumpFor (200);
    EXPECT_EQ (service->getNumOpenDialogs(), 2);

    // What the editor's destructor does with dialogs still open.
    service.reset();
    pumpFor (300);

    EXPECT_EQ (calls, 0);
    EXPECT_EQ (findOpenDialog(), nullptr);
}

} // namespace kvelisto
