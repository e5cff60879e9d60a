#pragma once

#include <juce_core/juce_core.h>

namespace kvelisto
{

// The five numbers of a string material, and its display name. A default-constructed material
// is "Nylon".
struct StringMaterial
{
    float damping = 0.25f;            // base loop damping, scaled by the timbre
    float cutoffBase = 5000.0f;       // Hz, base of the two main loop low-passes
    float dispersion = 0.2f;          // base stiffness, scaled by "stringStiffness"
    float sympatheticCoupling = 0.5f; // coupling of the note's sympathetic resonator
    float noiseMix = 0.5f;            // noise share of the pluck burst
    juce::String name { "Nylon" };
};

constexpr int numStringMaterials = 8;

// The materials in the order of the "stringMaterial" choices; any index outside 0..7 gives
// "Nylon". The table is built when the module loads; looking a material up never allocates.
const StringMaterial& getStringMaterial (int index);

} // namespace kvelisto
