/*
 * Serves the page's files from data compiled into the plug-in. getResource walks the fixed route
 * table, matches the requested path exactly, looks up the route's binary-data name in the
 * generated header when the build has one, and copies those bytes into a Resource with the route's
 * MIME type. When the header is absent at build time, every lookup yields nothing and the view
 * receives no files. isOwnAddress is the check the editor's web view applies to each address
 * before loading it.
 */
#include "editor/ResourceProvider.h"

#if __has_include("KVelistoWeb.h")
# include "KVelistoWeb.h"
// Set to 1 only when the generated header exists; it decides at compile time whether
// findEmbeddedFile can ever return bytes.
# define KV_HAS_EMBEDDED_WEB 1
#else
# define KV_HAS_EMBEDDED_WEB 0
#endif

#include <cstring>

namespace kvelisto
{

namespace EmbeddedResources
{
const std::vector<Route>& getRoutes()
{
    // Built once on first call as a function-local static. "/" and "/index.html" name the same
    // resource, so both serve one page.
    static const std::vector<Route> routes {
        // clang-format off
        { "/",                                "index_html",                "text/html" },
        { "/index.html",                      "index_html",                "text/html" },
        { "/css/page.css",                    "page_css",                  "text/css" },
        { "/js/juce/index.js",                "index_js",                  "text/javascript" },
        { "/js/juce/check_native_interop.js", "check_native_interop_js",   "text/javascript" },
        { "/js/shared.js",                    "shared_js",                 "text/javascript" },
        { "/js/controls.js",                  "controls_js",               "text/javascript" },
        { "/js/sound.js",                     "sound_js",                  "text/javascript" },
        { "/js/techniques.js",                "techniques_js",             "text/javascript" },
        { "/js/tuning.js",                    "tuning_js",                 "text/javascript" },
        { "/js/effects.js",                   "effects_js",                "text/javascript" },
        { "/js/main.js",                      "main_js",                   "text/javascript" },
        { "/images/paper1.jpg",               "paper1_jpg",                "image/jpeg" },
        { "/images/botanical_overlay.png",    "botanical_overlay_png",     "image/png" },
        // clang-format on
    };
    return routes;
}

const char* findEmbeddedFile (const char* resourceName, int& sizeInBytes)
{
    sizeInBytes = 0;
#if KV_HAS_EMBEDDED_WEB
    if (const auto* data = KVelistoWeb::getNamedResource (resourceName, sizeInBytes))
        return data;
#else
    juce::ignoreUnused (resourceName);
#endif
    // Cleared again after a failed lookup, so a nullptr return always comes with size 0, whatever
    // the lookup wrote.
    sizeInBytes = 0;
    return nullptr;
}

juce::WebBrowserComponent::Resource makeResource (const void* data, std::size_t size, const juce::String& mimeType)
{
    juce::WebBrowserComponent::Resource resource;
    resource.data.resize (size);

    // A zero size skips memcpy, so the source pointer is never read for an empty file.
    if (size > 0)
        std::memcpy (resource.data.data(), data, size);

    resource.mimeType = mimeType;
    return resource;
}

std::optional<juce::WebBrowserComponent::Resource> getResource (const juce::String& path)
{
    for (const auto& route : getRoutes())
    {
        // juce::String compares case-sensitively, code point by code point, over the whole text.
        if (path != route.path)
            continue;

        int size = 0;
        const auto* data = findEmbeddedFile (route.resourceName, size);

        // A listed path whose file this build lacks answers nothing rather than an empty file; the
        // paths in the table are unique, so no later route could match instead.
        if (data == nullptr)
            return std::nullopt;

        return makeResource (data, static_cast<std::size_t> (size), route.mimeType);
    }

    return std::nullopt;
}

bool isOwnAddress (const juce::String& address, const juce::String& root)
{
    // A prefix test: with root R, R followed by "js/main.js" passes. An empty root admits nothing
    // but the blank page, because every address starts with the empty string.
    return (root.isNotEmpty() && address.startsWith (root)) || address == "about:blank";
}
} // namespace EmbeddedResources

} // namespace kvelisto
