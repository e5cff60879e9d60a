/*
 * Sets up the natives' tests so that the natives' own dispatch is called with a real processor and
 * no web view, while the user's home folder points at a fresh temporary folder. NativeFixture owns
 * the processor, fake dialogs and the shared context, in that order of need, and TearDown releases
 * them in reverse before restoring HOME. callOnce counts completions. Dialog natives leave their
 * close handler in FakeDialogs until answerDialog runs it, and their Answer is kept at the same
 * index in dialogAnswers. Snapshot gathers all state the tests compare before and after a call:
 * parameters, engine, mask, flags, preset and files.
 */
#pragma once

// A processor, fake file dialogs and the natives' context, with the user's home folder moved
// into a temporary folder so that presets and documents never touch the real one.

#include <gtest/gtest.h>

#include "editor/FileDialogs.h"
#include "editor/NativeFunctions.h"
#include "editor/NativeFunctionsDetail.h"
#include "presets/PresetManager.h"
#include "processor/PluginProcessor.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace kvelisto
{

namespace NativeTest
{
// An argument list; args (60) is one argument, where { 60 } would be ambiguous.
template <typename... Values>
juce::Array<juce::var> args (Values&&... values)
{
    // Each value is wrapped in its own var, in order, by the comma fold below.
    juce::Array<juce::var> a;
    (a.add (juce::var (std::forward<Values> (values))), ...);
    return a;
}

// Dialogs that wait until the test answers them, in any order.
struct FakeDialogs final : FileDialogService
{
    // One open dialog: its request, and the handler that completes the waiting call.
    struct Pending
    {
        FileDialogRequest request;
        CloseHandler onClose;
    };

    // Kept in opening order. Indices match dialogAnswers in the fixture.
    std::vector<Pending> pending;

    // Only stores the dialog. Nothing completes until a test runs the handler through
    // answerDialog.
    void open (const FileDialogRequest& request, CloseHandler onClose) override
    {
        pending.push_back ({ request, std::move (onClose) });
    }
};

// What a call's completion received.
struct Answer
{
    // How many times the completion ran. Immediate natives must reach exactly 1.
    int count = 0;
    juce::var value;
};

class NativeFixture : public ::testing::Test
{
protected:
    juce::File home;
    // Empty if HOME was unset. TearDown then unsets it again instead of setting it to empty text.
    std::string savedHome;
    std::unique_ptr<KVelistoAudioProcessor> processor;
    FakeDialogs dialogs;
    // Shared, so natives can hold the context while a dialog is pending.
    std::shared_ptr<NativeFunctions::Context> context;
    std::vector<std::shared_ptr<Answer>> dialogAnswers; // one per pending dialog, same order

    void SetUp() override
    {
        if (const auto* h = std::getenv ("HOME"))
            savedHome = h;

        // A random suffix keeps each test's home apart from earlier runs.
        home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getChildFile ("kv-editor-test-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        ASSERT_TRUE (home.createDirectory());
        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

        // Created only after HOME points at the temporary folder, so anything it finds through
        // HOME lands there.
        processor = std::make_unique<KVelistoAudioProcessor>();
        context = std::make_shared<NativeFunctions::Context> (NativeFunctions::Context { *processor, dialogs });
    }

    void TearDown() override
    {
        // Released in reverse order of dependency: the context and pending handlers go before the
        // processor they refer to.
        context.reset();
        dialogs.pending.clear();
        processor.reset();

        if (savedHome.empty())
            ::unsetenv ("HOME");
        else
            ::setenv ("HOME", savedHome.c_str(), 1);

        // Removes every preset and file written during the test.
        home.deleteRecursively();
    }

    // Throws for an unknown name, so a misspelt native fails the test loudly instead of passing on
    // a null entry.
    static const NativeFunctions::Entry& entry (const char* name)
    {
        const auto* s = NativeFunctions::find (name);

        if (s == nullptr)
            throw std::runtime_error (std::string ("no native ") + name);

        return *s;
    }

    // Calls a native. An immediate native must have completed exactly once when this returns;
    // a dialog native must not have completed, and its answer is kept for answerDialog.
    juce::var callOnce (const char* name, const juce::Array<juce::var>& args)
    {
        const auto& s = entry (name);
        auto answer = std::make_shared<Answer>();
        // A dialog native is recognised by the dialog count growing during invoke.
        const auto dialogsBefore = dialogs.pending.size();

        NativeFunctions::invoke (s, context, args, [answer] (const juce::var& v)
                                 {
            ++answer->count;
            answer->value = v; });

        if (dialogs.pending.size() > dialogsBefore)
        {
            // A dialog native must not complete before its dialog closes. Its Answer is stored at
            // the same index as its dialog.
            EXPECT_EQ (answer->count, 0) << name << " completed before its dialog closed";
            dialogAnswers.push_back (answer);
            return {};
        }

        EXPECT_EQ (answer->count, 1) << name;
        return answer->value;
    }

    // Closes pending dialog i with a file (an empty file: cancel) and tells what its call got.
    Answer answerDialog (size_t i, const juce::File& chosen)
    {
        // The handler and answer are taken out first, so both lists are already shortened when the
        // handler runs, even if it opens another dialog.
        auto handler = std::move (dialogs.pending.at (i).onClose);
        auto answer = dialogAnswers.at (i);
        dialogs.pending.erase (dialogs.pending.begin() + (std::ptrdiff_t) i);
        dialogAnswers.erase (dialogAnswers.begin() + (std::ptrdiff_t) i);
        handler (chosen);
        // A copy taken after the handler ran, so it shows what the completion received.
        return *answer;
    }

    // Arguments every native accepts, so that dropping some tests the count alone.
    static juce::Array<juce::var> validArguments (const juce::String& name)
    {
        if (name == "savePreset" || name == "loadPreset")
            return { "P" };
        if (name == "setTuningIntervals")
            return { juce::Array<juce::var> { 0, 100, 1200 }, "x" };
        if (name == "setTonicNote")
            return { 3 };
        if (name == "setSingleInterval")
            return { 3, 310 };
        if (name == "setSingleIntervalEncoded")
            return { 30386 };
        if (name == "setTemperamentPreset")
            return { 4 };
        if (name == "setOctaveStretch")
            return { 1.1 };
        if (name == "generateEDO")
            return { 12, 1200 };
        if (name == "generateHarmonicSeries")
            return { 8, 16 };
        if (name == "generateRank2")
            return { 700, 1200, 7 };
        if (name == "applyGeneratedScale")
            return { "[0,700,1200]", "x" };
        if (name == "loadEmbeddedTuning")
            return { "edo/19" };
        if (name == "setTooltipsEnabled")
            return { true };
        if (name == "triggerNoteOn")
            return { 60, 0.8 };
        if (name == "triggerNoteOff")
            return { 60 };
        if (name == "setGlissCustomDegrees")
            return { 1, 2 };
        return {};
    }

    TuningEngine& engine() { return processor->getTuningEngine(); }

    // presetManagerOf may return null. presets() below must only be called after hasPresets() is
    // true.
    bool hasPresets() { return NativeFunctions::detail::presetManagerOf (*processor) != nullptr; }
    PresetManager& presets() { return *NativeFunctions::detail::presetManagerOf (*processor); }

    // The natives that need the processor's preset manager.
    static bool usesPresets (const juce::String& name)
    {
        return juce::StringArray { "savePreset", "loadPreset", "getPresetList", "getCurrentPreset", "selectNextPreset",
                                   "selectPreviousPreset", "savePresetWithDialog", "loadPresetFromFile" }
            .contains (name);
    }

    // Normalised 0..1 value, the same scale the tests expect for every parameter.
    float parameter (const char* id) { return processor->getParameterState().getParameter (id)->getValue(); }
    // Goes through the host notification path, as a user change would.
    void setParameter (const char* id, float normalised) { processor->getParameterState().getParameter (id)->setValueNotifyingHost (normalised); }
    std::vector<double> intervals() { return engine().getIntervals(); }

    // 0, 100 … 1200: 13 values for 12 degrees.
    void setIntervals12()
    {
        std::vector<double> twelve;
        for (int i = 0; i <= 12; ++i)
            twelve.push_back (i * 100.0);
        ASSERT_TRUE (engine().setIntervals (twelve, "Twelve"));
    }

    // Empties the queue of note events for the editor, so each check sees only new events and
    // snapshot's empty flag holds again.
    std::vector<std::pair<int, float>> drainNotesToEditor()
    {
        std::vector<std::pair<int, float>> events;
        processor->getNotesToEditor().drain ([&] (const UiNoteQueue::Event& e)
                                             { events.emplace_back (e.note, e.velocity); });
        return events;
    }

    // Everything a native could change.
    struct Snapshot
    {
        std::vector<float> parameters;
        std::vector<double> intervals;
        juce::String displayName;
        int tonic, mode, temperament, degrees;
        float stretch;
        std::uint64_t mask;
        bool tooltips;
        juce::String preset;
        juce::StringArray files;
        bool notesToEditorEmpty;

        bool operator== (const Snapshot& o) const
        {
            // The stretch is compared exactly, since a native that changes nothing must leave the
            // same float.
            return parameters == o.parameters && intervals == o.intervals && displayName == o.displayName
                && tonic == o.tonic && mode == o.mode && temperament == o.temperament && degrees == o.degrees
                && juce::exactlyEqual (stretch, o.stretch) && mask == o.mask && tooltips == o.tooltips
                && preset == o.preset && files == o.files && notesToEditorEmpty == o.notesToEditorEmpty;
        }

        friend std::ostream& operator<< (std::ostream& os, const Snapshot& s)
        {
            return os << s.displayName << " tonic " << s.tonic << " mode " << s.mode << " temperament " << s.temperament
                      << " degrees " << s.degrees << " mask " << s.mask << " preset " << s.preset
                      << " files [" << s.files.joinIntoString (", ") << "]";
        }
    };

    // Taken before and after calls: a refused or no-op native must leave an equal snapshot.
    Snapshot snapshot()
    {
        Snapshot s;
        for (auto* p : processor->getParameters())
            s.parameters.push_back (p->getValue());

        auto& e = engine();
        s.intervals = e.getIntervals();
        s.displayName = e.getDisplayName();
        s.tonic = e.getTonic();
        s.mode = tuningModeIndex (e.getTuningMode());
        s.temperament = e.getTemperamentIndex();
        s.degrees = e.getNotesPerPeriod();
        s.stretch = e.getOctaveStretch();
        s.mask = processor->getGlissCustomDegrees();
        s.tooltips = processor->areTooltipsEnabled();
        s.preset = hasPresets() ? presets().getCurrentPresetName() : juce::String();

        // Every file under the temporary home, recursively, recorded with its size, so both new
        // files and rewrites of existing ones show.
        for (const auto& f : home.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
            s.files.add (f.getRelativePathFrom (home) + ":" + juce::String (f.getSize()));
        // Sorted, so the order the folder listing returns doesn't affect equality.
        s.files.sort (false);

        s.notesToEditorEmpty = processor->getNotesToEditor().isEmpty();
        return s;
    }
};
} // namespace NativeTest

} // namespace kvelisto
