#include "editor/EditorTestHook.h"

// Compiled twice. The plug-in's shared code (and so the shipped bundle) holds it without
// KV_EDITOR_TEST_HOOK: there is no hook, nothing reads the environment and the page gets no
// extra native function. Only the test build of the bundle (the CMake option
// KV_EDITOR_TEST_BUNDLE) links it with KV_EDITOR_TEST_HOOK, in place of the other.

namespace kvelisto
{

#if KV_EDITOR_TEST_HOOK

std::unique_ptr<EditorTestHook> EditorTestHook::fromEnvironment()
{
    const auto scriptPath = juce::SystemStats::getEnvironmentVariable (scriptVariable, {});
    if (scriptPath.isEmpty() || ! juce::File::isAbsolutePath (scriptPath))
        return nullptr;

    const juce::File scriptFile (scriptPath);
    if (! scriptFile.existsAsFile())
        return nullptr;

    const auto reportPath = juce::SystemStats::getEnvironmentVariable (reportVariable, {});
    const auto reportFile = juce::File::isAbsolutePath (reportPath) ? juce::File (reportPath) : juce::File();
    return std::unique_ptr<EditorTestHook> (new EditorTestHook (scriptFile.loadFileAsString(), reportFile));
}

EditorTestHook::EditorTestHook (juce::String scriptText, juce::File reportFile)
    : report (std::move (reportFile))
{
    // The page is ready once its module has published the JUCE library; the flag on the window
    // makes sure a second offer, racing the first answer, does not run the script twice.
    wrappedScript = juce::String ("(function () {\n"
                                  // clang-format off
                                  "  if (window.__kvTestStarted) return true;\n"
                                  "  if (document.readyState !== 'complete' || !window.JuceAPI) return false;\n"
                                  "  window.__kvTestStarted = true;\n"
                                  "  const send = window.JuceAPI.getNativeFunction('") + reportFunction + "');\n"
                    "  window.kvTestReport = (text) => send(String(text));\n"
                    "  try {\n"
                    + scriptText + "\n"
                    "  } catch (e) { window.kvTestReport('error ' + e); }\n"
                    "  return true;\n"
                       // clang-format on
                       "})()";
}

juce::WebBrowserComponent::Options EditorTestHook::addTo (juce::WebBrowserComponent::Options options) const
{
    return options.withNativeFunction (reportFunction,
                                       [file = report] (const juce::Array<juce::var>& args,
                                                        juce::WebBrowserComponent::NativeFunctionCompletion completion)
                                       {
                                           if (file != juce::File() && ! args.isEmpty())
                                               file.appendText (args[0].toString().replace ("\n", " ") + "\n", false, false, "\n");
                                           completion (true);
                                       });
}

void EditorTestHook::tick (juce::WebBrowserComponent& webView)
{
    if (progress->started.load() || progress->waiting.load())
        return;

    progress->waiting = true;
    webView.evaluateJavascript (wrappedScript,
                                [p = progress] (juce::WebBrowserComponent::EvaluationResult result)
                                {
                                    if (const auto* value = result.getResult(); value != nullptr && value->isBool() && (bool) *value)
                                        p->started = true;
                                    p->waiting = false;
                                });
}

#else

std::unique_ptr<EditorTestHook> EditorTestHook::fromEnvironment()
{
    return nullptr;
}

juce::WebBrowserComponent::Options EditorTestHook::addTo (juce::WebBrowserComponent::Options options) const
{
    return options;
}

void EditorTestHook::tick (juce::WebBrowserComponent&)
{
}

#endif

} // namespace kvelisto
