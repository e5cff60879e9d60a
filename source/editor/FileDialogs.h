#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <map>
#include <memory>

namespace kvelisto
{

// What a native function asks of a file dialog.
struct FileDialogRequest
{
    juce::String title;
    juce::File startLocation; // a folder, or a proposed file in one; empty: the system chooses
    juce::String pattern;     // e.g. "*.scl"
    bool isSave = false;
};

// Opens file dialogs for the editor. The editor calls this, never juce::FileChooser itself, so
// that tests can answer dialogs without a display.
//
// Contract: onClose runs at most once, on the message thread, with the chosen file or an empty
// juce::File when the user cancelled. When the service is destroyed first, every dialog it
// still shows is closed and its onClose is destroyed without running.
class FileDialogService
{
public:
    using CloseHandler = std::function<void (const juce::File& chosen)>;

    virtual ~FileDialogService() = default;
    virtual void open (const FileDialogRequest& request, CloseHandler onClose) = 0;
};

// The real dialogs: asynchronous juce::FileChooser objects with the system's native dialog
// where there is one (zenity or kdialog on Linux), else JUCE's own.
//
// The service owns every chooser that is open; each chooser's result callback holds only its
// close handler, its key and a weak token of the service. When the token has expired the
// callback does nothing, so no handler runs after the service (and the editor that owns it)
// is gone.
class JuceFileDialogService final : public FileDialogService
{
public:
    JuceFileDialogService() = default;
    ~JuceFileDialogService() override;

    void open (const FileDialogRequest& request, CloseHandler onClose) override;

    int getNumOpenDialogs() const noexcept { return (int) openChoosers.size(); }

    // The flags a request opens its dialog with.
    static int flagsFor (const FileDialogRequest& request) noexcept;

private:
    // The one thing a chooser's callback can reach the service through.
    struct Token
    {
        JuceFileDialogService* service;
    };

    std::shared_ptr<Token> token = std::make_shared<Token> (Token { this });
    std::map<int, std::unique_ptr<juce::FileChooser>> openChoosers;
    int nextKey = 0;

    void closed (int key, const juce::File& chosen, const CloseHandler& onClose);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JuceFileDialogService)
};

} // namespace kvelisto
