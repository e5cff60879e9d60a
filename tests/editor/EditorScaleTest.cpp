#include <gtest/gtest.h>

#include "editor/EditorScale.h"

#include <limits>

namespace kvelisto
{

TEST (EditorScale, TheDesktopsScaleFromItsSettings)
{
    struct Row
    {
        const char* gdkScale;
        const char* resources;
        double expected;
    };
    const Row rows[] = {
        { "", "", 1.0 },
        { "", "Xft.dpi:\t96\n", 1.0 },
        { "", "Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 2.0 },
        { "", "Xft.dpi: 144", 1.5 },
        { "", "Xft.dpi:\t120\n", 1.25 },
        // in quarter steps: 100 dpi is a 1x desktop
        { "", "Xft.dpi:\t100\n", 1.0 },
        { "2", "", 2.0 },
        // both say 2x: the window is 2x (GTK alone would draw the page at 4x)
        { "2", "Xft.dpi:\t192\n", 2.0 },
        { "3", "Xft.dpi:\t144\n", 3.0 },
        // smaller than 1x, beyond 4x, or not a number: within 1..4, or 1
        { "", "Xft.dpi:\t48\n", 1.0 },
        { "9", "", 4.0 },
        { "two", "Xft.dpi: lots\n", 1.0 },
        { "", "*.dpi:\t192\nXft.dpix:\t192\n", 1.0 },
    };

    for (const auto& row : rows)
        EXPECT_EQ (EditorScale::fromDesktopSettings (row.gdkScale, row.resources), row.expected)
            << "GDK_SCALE=" << row.gdkScale << " resources " << row.resources;
}

TEST (EditorScale, AHostsScaleOtherThanOneWinsOverTheDesktops)
{
    struct Row
    {
        double host, desktop, expected;
    };
    const Row rows[] = {
        { 1.0, 1.0, 1.0 },
        { 1.0, 2.0, 2.0 }, // a host that never said, or says 1 whatever the display
        { 1.5, 1.0, 1.5 },
        { 2.0, 1.0, 2.0 },
        { 1.25, 2.0, 1.25 },
        { 0.0, 2.0, 2.0 },
        { -1.0, 1.5, 1.5 },
        { std::numeric_limits<double>::quiet_NaN(), 2.0, 2.0 },
        { 10.0, 1.0, 4.0 },
    };

    for (const auto& row : rows)
        EXPECT_EQ (EditorScale::choose (row.host, row.desktop), row.expected) << row.host << " " << row.desktop;
}

} // namespace kvelisto
