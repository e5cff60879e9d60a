/*
 * Holds the ten ready-made twelve-note temperaments in one table that is built on the first call
 * and returned by reference for the rest of the run. Each row gives a menu label, a scale name,
 * twelve degree values in cents starting at 0, and the period that closes the scale.
 * TuningEngine::setTemperamentPreset copies a row's twelve values and appends its period, which
 * gives a thirteen-entry interval list.
 */
#include "tuning/TemperamentPresets.h"

namespace kvelisto
{

// The table is a function-local static, so the language builds it once, even when several threads
// make the first call together. Callers may therefore keep the returned reference. Building it
// only copies constants, which is why the function can be noexcept.
const std::array<TemperamentPreset, numTemperamentPresets>& getTemperamentPresets() noexcept
{
    // Values as published, not computed: the historical tables carry their own roundings.
    // clang-format off
    static const std::array<TemperamentPreset, numTemperamentPresets> presets {{
        { "Equal 12-TET", "Equal 12-TET",
          { 0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100 }, 1200 },
        { "Pythagorean", "Pythagorean",
          { 0, 113.685, 203.91, 294.135, 407.82, 498.045, 611.73, 701.955, 815.64, 905.865, 996.09, 1109.775 }, 1200 },
        { "Zarlino", "Zarlino (Just Major)",
          { 0, 111.73, 203.91, 315.64, 386.31, 498.04, 582.51, 701.96, 813.69, 884.36, 1017.6, 1088.27 }, 1200 },
        { "Meantone (1/4)", "Meantone (1/4 comma)",
          { 0, 76.05, 193.16, 310.26, 386.31, 503.42, 579.47, 696.58, 772.63, 889.74, 1006.84, 1082.89 }, 1200 },
        { "Werckmeister III", "Werckmeister III",
          { 0, 90.225, 192.18, 294.135, 390.225, 498.045, 588.27, 696.09, 792.18, 888.27, 996.09, 1092.18 }, 1200 },
        { "Kirnberger III", "Kirnberger III",
          { 0, 90.18, 193.16, 294.13, 386.31, 498.04, 590.22, 696.58, 792.18, 889.74, 996.09, 1088.27 }, 1200 },
        { "Vallotti", "Vallotti",
          { 0, 94.13, 196.09, 298.04, 392.18, 501.96, 592.18, 698.04, 796.09, 894.13, 1000, 1090.22 }, 1200 },
        { "Well Tempered", "Well Tempered",
          { 0, 94.135, 196.09, 298.045, 392.18, 500, 594.135, 698.045, 796.09, 894.135, 1000, 1092.18 }, 1200 },
        { "Just Intonation", "Just Intonation",
          { 0, 111.73, 203.91, 315.64, 386.31, 498.04, 582.51, 701.96, 813.69, 884.36, 996.09, 1088.27 }, 1200 },
        // Twelve steps of 146.3 cents inside the tritave: the last step up to 1902 is 292.7.
        { "Bohlen-Pierce", "Bohlen-Pierce",
          { 0, 146.3, 292.6, 438.9, 585.2, 731.5, 877.8, 1024.1, 1170.4, 1316.7, 1463, 1609.3 }, 1902 },
    }};
    // clang-format on
    return presets;
}

} // namespace kvelisto
