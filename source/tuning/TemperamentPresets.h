#pragma once

#include <array>

namespace kvelisto
{

/** One of the ten ready-made twelve-note temperaments. */
struct TemperamentPreset
{
    const char* choiceLabel;
    const char* scaleName;
    std::array<double, 12> cents; // degrees 0..11, degree 0 is 0
    double period;
};

constexpr int numTemperamentPresets = 10;
/** The temperament index that stands for any scale not taken from the table. */
constexpr int customTemperamentIndex = 10;

const std::array<TemperamentPreset, numTemperamentPresets>& getTemperamentPresets() noexcept;

} // namespace kvelisto
