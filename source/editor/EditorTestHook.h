#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <memory>

namespace kvelisto
{

// A way for the end-to-end tests to look into the real web view, and nothing else. It exists
// only in the test build of the bundle (see EditorTestHook.cpp; the shipped bundle has none), and
// there only when $KVELISTO_EDITOR_TEST_SCRIPT names a readable file: that script is run once,
// after the page has started, with `window.kvTestReport(text)` at hand, which appends one line
// to the file named by $KVELISTO_EDITOR_TEST_REPORT. Without the variable the editor has no hook,
// no extra native function and runs no extra script.
class EditorTestHook
{
public:
    static constexpr const char* scriptVariable = "KVELISTO_EDITOR_TEST_SCRIPT";
    static constexpr const char* reportVariable = "KVELISTO_EDITOR_TEST_REPORT";
    static constexpr const char* reportFunction = "kvTestReport";

    static std::unique_ptr<EditorTestHook> fromEnvironment();

    // Registers the report function.
    juce::WebBrowserComponent::Options addTo (juce::WebBrowserComponent::Options options) const;

    // Called by the editor's timer: offers the script to the page until the page has taken it.
    void tick (juce::WebBrowserComponent& webView);

private:
    EditorTestHook (juce::String scriptText, juce::File reportFile);

    struct Progress
    {
        std::atomic<bool> started { false }, waiting { false };
    };

    juce::String wrappedScript;
    juce::File report;
    std::shared_ptr<Progress> progress = std::make_shared<Progress>();
};

} // namespace kvelisto
