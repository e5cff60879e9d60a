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

// The plug-in's window: one web view, 700 x 450, showing the page the plug-in serves from its
// own binary. The page moves 66 parameters through JUCE's web relays and reaches everything
// else through 39 native functions; a 50 ms timer pushes note activity and tuning changes.
class KVelistoAudioProcessorEditor final : public juce::AudioProcessorEditor,
                                           private juce::Timer
{
public:
    static constexpr int editorWidth = 700;
    static constexpr int editorHeight = 450;
    static constexpr int timerIntervalMs = 50;
    static constexpr const char* scaleDegreeCountEvent = "scaleDegreeCountChanged";

    explicit KVelistoAudioProcessorEditor (KVelistoAudioProcessor& processor);
    // Tests hand in their own dialogs.
    KVelistoAudioProcessorEditor (KVelistoAudioProcessor& processor, std::unique_ptr<FileDialogService> dialogs);
    ~KVelistoAudioProcessorEditor() override;

    void paint (juce::Graphics&) override {}
    void resized() override;

    // The resource provider: the embedded file for a path, or nothing.
    static std::optional<juce::WebBrowserComponent::Resource> getResource (const juce::String& path);

private:
    void timerCallback() override;

    class WebPage;

    KVelistoAudioProcessor& processorRef;
    std::unique_ptr<FileDialogService> dialogs;
    std::shared_ptr<NativeFunctions::Context> nativeContext;
    std::vector<std::unique_ptr<ParameterRelays::Relay>> relays;
    std::unique_ptr<juce::WebBrowserComponent> webView;
    std::vector<std::unique_ptr<ParameterRelays::Attachment>> attachments;
    std::unique_ptr<WebPage> page;
    EditorTimerTick timerTick;
    std::unique_ptr<EditorTestHook> testHook; // end-to-end tests only; null otherwise

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KVelistoAudioProcessorEditor)
};

} // namespace kvelisto
