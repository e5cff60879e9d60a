#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstddef>
#include <optional>

namespace kvelisto
{

// The page's files, compiled into the plug-in and served to the web view by URL path. Nothing
// is read from disk or the network.
namespace EmbeddedResources
{
struct Route
{
    const char* path;         // exactly as the web view asks for it
    const char* resourceName; // the embedded file's binary-data name
    const char* mimeType;
};

// Every served path, in the order they are compared.
const std::vector<Route>& getRoutes();

// The embedded bytes of one binary-data name, or nullptr (size 0) when the build holds no
// such file.
const char* findEmbeddedFile (const char* resourceName, int& sizeInBytes);

// A fresh copy of the bytes with the MIME type.
juce::WebBrowserComponent::Resource makeResource (const void* data, std::size_t size, const juce::String& mimeType);

// The file for a path, compared exactly and case-sensitively over the whole path (no
// trimming, decoding or query removal); nothing for any other path.
std::optional<juce::WebBrowserComponent::Resource> getResource (const juce::String& path);

// Whether the web view may go to an address: only to the page's own, below the root the view
// serves these files from (`root`, JUCE's resource-provider root on this system), or to the
// blank page the view shows while it is hidden. Anything else (a file or a link dropped on the
// window, a link followed) would take the editor away from its page.
bool isOwnAddress (const juce::String& address, const juce::String& root);
} // namespace EmbeddedResources

} // namespace kvelisto
