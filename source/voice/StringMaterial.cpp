#include "voice/StringMaterial.h"

#include <array>

namespace kvelisto
{

namespace
{
// Built when the module loads, so that no caller (the audio thread included) ever pays for it.
const std::array<StringMaterial, numStringMaterials> materialTable { {
    // clang-format off
    { 0.5f,  2000.0f,  0.05f, 0.8f,  0.2f,  "Gut" },
    { 0.25f, 5000.0f,  0.2f,  0.5f,  0.5f,  "Nylon" },
    { 0.1f,  8000.0f,  0.05f, 0.2f,  0.7f,  "Wire" },
    { 0.08f, 10000.0f, 0.3f,  0.15f, 0.6f,  "Carbon" },
    { 0.05f, 12000.0f, 0.15f, 0.1f,  0.4f,  "Metal Alloy" },
    { 0.2f,  9000.0f,  0.6f,  0.7f,  0.2f,  "Glass" },
    { 0.02f, 16000.0f, 0.7f,  0.85f, 0.05f, "Crystal" },
    { 0.15f, 10000.0f, 0.4f,  0.6f,  0.8f,  "Energy" },
    // clang-format on
} };
} // namespace

const StringMaterial& getStringMaterial (int index)
{
    return materialTable[(size_t) (index >= 0 && index < numStringMaterials ? index : 1)];
}

} // namespace kvelisto
