/*
 * Works out how many device pixels the editor draws per pixel of its layout. fromDesktopSettings
 * takes the larger of a whole-number GDK_SCALE and each Xft.dpi line divided by 96. quantised then
 * rounds that to a quarter and clamps it into smallest..largest. ofDesktop feeds it the
 * environment variable and, on Linux, the X server's resource text read through libX11 loaded at
 * run time. choose prefers a host scale that is not 1 and otherwise falls back to the desktop's.
 */
#include "editor/EditorScale.h"

#include <cmath>

namespace kvelisto
{

namespace EditorScale
{
namespace
{
double quantised (double scale)
{
    // NaN or infinity would survive the rounding, so it becomes 1 here.
    if (! std::isfinite (scale))
        return smallest;
    // Rounds to the nearest quarter, then clamps: 1.3 gives 5.2, rounds to 5 and so 1.25; 9.0
    // clamps to 4.
    return juce::jlimit (smallest, largest, std::round (scale * 4.0) / 4.0);
}

#if JUCE_LINUX
// The X server's resource text (what xrdb loaded), read through libX11 opened at run time as
// JUCE does, so that the plug-in does not link it.
juce::String readXResources()
{
    juce::DynamicLibrary x11;
    if (! x11.open ("libX11.so.6") && ! x11.open ("libX11.so"))
        return {};

    using OpenDisplay = void* (*) (const char*);
    using ResourceString = char* (*) (void*);
    using CloseDisplay = int (*) (void*);
    const auto open = reinterpret_cast<OpenDisplay> (x11.getFunction ("XOpenDisplay"));
    const auto resources = reinterpret_cast<ResourceString> (x11.getFunction ("XResourceManagerString"));
    const auto close = reinterpret_cast<CloseDisplay> (x11.getFunction ("XCloseDisplay"));
    if (open == nullptr || resources == nullptr || close == nullptr)
        return {};

    auto* display = open (nullptr);
    if (display == nullptr)
        return {};

    juce::String text;
    if (const char* raw = resources (display))
        text = juce::String::fromUTF8 (raw);
    // The text is copied into a juce::String before closing, since the resource string returned by
    // Xlib belongs to the display.
    close (display);
    return text;
}
#endif
} // namespace

double fromDesktopSettings (const juce::String& gdkScaleVariable, const juce::String& xResources)
{
    double scale = smallest;

    const auto gdk = gdkScaleVariable.trim();
    // Digits only, so "-1" and "1.5" are ignored; "2" raises the scale to 2.
    if (gdk.containsOnly ("0123456789") && gdk.isNotEmpty())
        scale = std::max (scale, (double) gdk.getIntValue());

    juce::StringArray lines;
    lines.addLines (xResources);
    for (const auto& line : lines)
    {
        const auto entry = line.trim();
        if (! entry.startsWith ("Xft.dpi:"))
            continue;
        const auto dpi = entry.fromFirstOccurrenceOf (":", false, false).trim();
        if (dpi.containsOnly ("0123456789.") && dpi.isNotEmpty())
            scale = std::max (scale, dpi.getDoubleValue() / 96.0);
    }

    return quantised (scale);
}

double ofDesktop()
{
#if JUCE_LINUX
    return fromDesktopSettings (juce::SystemStats::getEnvironmentVariable ("GDK_SCALE", {}), readXResources());
#else
    return smallest;
#endif
}

double choose (double hostScale, double desktopScale)
{
    // A host scale of 1 (within 0.01), zero, negative or non-finite defers to the desktop. Any
    // other host scale is kept unquantised and clamped to 0.5..4, so 0.3 gives 0.5 and 1.5 stays
    // 1.5.
    if (std::isfinite (hostScale) && hostScale > 0.0 && std::abs (hostScale - 1.0) > 0.01)
        return juce::jlimit (0.5, largest, hostScale);
    return quantised (desktopScale);
}
} // namespace EditorScale

} // namespace kvelisto
