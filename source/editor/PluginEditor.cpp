#include "editor/PluginEditor.h"

#include "editor/EditorScale.h"
#include "editor/PageEvents.h"
#include "editor/ResourceProvider.h"
#include "processor/PluginProcessor.h"

namespace kvelisto
{

// The web view, which shows the plug-in's page and nothing else: whatever would take it to
// another address (a file or a link let go over the window, above all) is refused, and the page
// stays as it was.
class KVelistoAudioProcessorEditor::WebView final : public juce::WebBrowserComponent
{
public:
    explicit WebView (const Options& options) : juce::WebBrowserComponent (options) {}

    bool pageAboutToLoad (const juce::String& address) override
    {
        return EmbeddedResources::isOwnAddress (address, getResourceProviderRoot());
    }
};

// The timer's way into the page: events, and nothing while the view is hidden (the tick then
// keeps what it had to say for later).
class KVelistoAudioProcessorEditor::WebPage final : public EditorTimerTick::Page
{
public:
    explicit WebPage (juce::WebBrowserComponent& view) : webView (view) {}

    bool emit (const juce::Identifier& event, const juce::var& payload) override
    {
        if (! webView.isVisible())
            return false;
        webView.emitEventIfBrowserIsVisible (event, payload);
        return true;
    }

private:
    juce::WebBrowserComponent& webView;
};

KVelistoAudioProcessorEditor::KVelistoAudioProcessorEditor (KVelistoAudioProcessor& p)
    : KVelistoAudioProcessorEditor (p, nullptr)
{
}

KVelistoAudioProcessorEditor::KVelistoAudioProcessorEditor (KVelistoAudioProcessor& p,
                                                            std::unique_ptr<FileDialogService> dialogService)
    : juce::AudioProcessorEditor (p),
      processorRef (p),
      dialogs (dialogService != nullptr ? std::move (dialogService) : std::make_unique<JuceFileDialogService>()),
      testHook (EditorTestHook::fromEnvironment())
{
    nativeContext = std::make_shared<NativeFunctions::Context> (NativeFunctions::Context { processorRef, *dialogs });

    for (const auto& row : ParameterRelays::getTable())
        relays.push_back (std::make_unique<ParameterRelays::Relay> (row));

    auto options = juce::WebBrowserComponent::Options {};

#if JUCE_WINDOWS
    options = options.withBackend (juce::WebBrowserComponent::Options::Backend::webview2)
                  .withWinWebView2Options (juce::WebBrowserComponent::Options::WinWebView2 {}
                                               .withUserDataFolder (juce::File::getSpecialLocation (juce::File::tempDirectory)));
#endif

    options = options.withNativeIntegrationEnabled()
                  .withResourceProvider ([] (const juce::String& path)
                                         { return getResource (path); },
                                         std::nullopt);

    const auto& natives = NativeFunctions::getTable();
    const std::weak_ptr<NativeFunctions::Context> weakContext = nativeContext;
    const auto addNatives = [&] (size_t from, size_t to)
    {
        for (auto i = from; i < to && i < natives.size(); ++i)
            options = options.withNativeFunction (natives[i].name, NativeFunctions::makeFunction (natives[i], weakContext));
    };

    addNatives (0, (size_t) NativeFunctions::numBeforeRelays);

    for (auto& relay : relays)
        options = relay->addTo (options);

    options = options.withInitialisationData (ParameterRelays::defaultsName, ParameterRelays::getDefaults());

    addNatives ((size_t) NativeFunctions::numBeforeRelays, natives.size());

    // A page that has started, and listens, is told everything again by the next tick.
    options = options.withEventListener (PageEvents::pageListening, [this] (const juce::var&)
                                         { timerTick.pageLoaded(); });

    if (testHook != nullptr)
        options = testHook->addTo (options);

    webView = std::make_unique<WebView> (options);

    auto& parameters = processorRef.getParameterState();

    for (auto& relay : relays)
    {
        auto* parameter = parameters.getParameter (relay->getRow().parameterId);

        // The relay table and the parameter layout are fixed together.
        jassert (parameter != nullptr);

        if (parameter != nullptr)
            attachments.push_back (std::make_unique<ParameterRelays::Attachment> (*parameter, *relay));
    }

    page = std::make_unique<WebPage> (*webView);

    addAndMakeVisible (*webView);
    webView->goToURL (juce::WebBrowserComponent::getResourceProviderRoot());

    setSize (editorWidth, editorHeight);
    desktopScale = EditorScale::ofDesktop();
    applyScale();
    startTimer (timerIntervalMs);
}

KVelistoAudioProcessorEditor::~KVelistoAudioProcessorEditor()
{
    stopTimer();

    // Open dialogs go first: their handlers find the context gone and do nothing, and closing
    // them drops the page's completions before the web view that would receive them.
    nativeContext.reset();
    dialogs.reset();

    page.reset();

    // Each attachment refers to its relay, and the web view holds the relays' registrations.
    while (! attachments.empty())
        attachments.pop_back();

    webView.reset();

    while (! relays.empty())
        relays.pop_back();
}

void KVelistoAudioProcessorEditor::resized()
{
    if (webView != nullptr)
        webView->setBounds (getLocalBounds());
}

void KVelistoAudioProcessorEditor::setScaleFactor (float newScale)
{
    hostScale = (double) newScale;
    applyScale();
}

void KVelistoAudioProcessorEditor::applyScale()
{
    juce::AudioProcessorEditor::setScaleFactor ((float) EditorScale::choose (hostScale, desktopScale));

    // The window around the web view changes size on screen, not in the editor's own units:
    // the view fits its embedded window and its page to it again.
    if (webView != nullptr)
        webView->resized();
}

std::optional<juce::WebBrowserComponent::Resource> KVelistoAudioProcessorEditor::getResource (const juce::String& path)
{
    return EmbeddedResources::getResource (path);
}

void KVelistoAudioProcessorEditor::timerCallback()
{
    if (page != nullptr)
        timerTick.run (processorRef, *page);

    if (testHook != nullptr && webView != nullptr)
        testHook->tick (*webView);
}

} // namespace kvelisto
