#pragma once

#include <juce_core/juce_core.h>

namespace kvelisto
{

// How large the editor is drawn: device pixels per pixel of its 700 x 450 layout.
//
// A host that knows the display's scale says so (VST3's content scale, which JUCE's wrapper hands
// to the editor as its scale factor); many hosts on Linux never do, or always say 1, while the
// desktop has told every toolkit to draw at twice the size (the X resource Xft.dpi, the GTK
// variable GDK_SCALE). The web view follows the desktop by itself, so the window must too: a
// host's scale other than 1 wins, otherwise the desktop's.
namespace EditorScale
{
constexpr double smallest = 1.0;
constexpr double largest = 4.0;

// The desktop's scale from the text of $GDK_SCALE (a whole number) and of the X resources
// (lines such as "Xft.dpi:\t192"), whichever asks for more, in steps of a quarter; 1 when
// neither says anything usable.
double fromDesktopSettings (const juce::String& gdkScaleVariable, const juce::String& xResources);

// This desktop's scale (Linux: the variable and the X server's resources; elsewhere 1, as the
// host and JUCE follow the display there).
double ofDesktop();

// The scale to draw at, given the host's (1 when it never said) and the desktop's.
double choose (double hostScale, double desktopScale);
} // namespace EditorScale

} // namespace kvelisto
