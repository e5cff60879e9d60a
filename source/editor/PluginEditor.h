#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include "editor/EditorTestHook.h"
#include "editor/EditorTimer.h"
#include "editor/FileDialogs.h"
#include "editor/NativeFunctions.h"
#include "editor/ParameterRelays.h"

#include <memory>
#include <optional>
#include <vector>

namespace kvelisto
{

class KVelistoAudioProcessor;

// The plug-in's window: one web view, 700 x 450 at the display's scale, showing the page the
// plug-in serves from its own binary. The page moves 66 parameters through JUCE's web relays and
// reaches everything else through 39 native functions; a 50 ms timer looks for what changed
// (held notes, tuning) and sends the page an event only when something did.
class KVelistoAudioProcessorEditor final : public juce::AudioProcessorEditor,
                                           private juce::Timer
{
public:
    static constexpr int editorWidth = 700;
    static constexpr int editorHeight = 450;
    static constexpr int timerIntervalMs = 50;

    explicit KVelistoAudioProcessorEditor (KVelistoAudioProcessor& processor);
    // Tests hand in their own dialogs.
    KVelistoAudioProcessorEditor (KVelistoAudioProcessor& processor, std::unique_ptr<FileDialogService> dialogs);
    ~KVelistoAudioProcessorEditor() override;

    void paint (juce::Graphics&) override {}
    void resized() override;

    // The host's scale (JUCE's wrapper passes VST3's content scale on); see EditorScale.
    void setScaleFactor (float newScale) override;

    // The resource provider: the embedded file for a path, or nothing.
    static std::optional<juce::WebBrowserComponent::Resource> getResource (const juce::String& path);

private:
    void timerCallback() override;

    class WebView;
    class WebPage;
    void applyScale();

    KVelistoAudioProcessor& processorRef;
    std::unique_ptr<FileDialogService> dialogs;
    std::shared_ptr<NativeFunctions::Context> nativeContext;
    std::vector<std::unique_ptr<ParameterRelays::Relay>> relays;
    std::unique_ptr<WebView> webView;
    std::vector<std::unique_ptr<ParameterRelays::Attachment>> attachments;
    std::unique_ptr<WebPage> page;
    EditorTimerTick timerTick;
    double hostScale = 1.0;
    double desktopScale = 1.0;
    std::unique_ptr<EditorTestHook> testHook; // end-to-end tests only; null otherwise

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KVelistoAudioProcessorEditor)
};

} // namespace kvelisto
