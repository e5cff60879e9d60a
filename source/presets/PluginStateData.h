#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace kvelisto
{

class PresetManager;

// The plug-in state a host stores with a project: the parameter tree as XML (root
// "Parameters") with the tuning as a "CustomState" child and four root attributes, packed in
// JUCE's binary XML block ("VC2!", the text length, the UTF-8 text, a zero byte).
//
// The host hands back whatever bytes it kept, so unpacking trusts nothing: a damaged block is
// refused whole before JUCE's XML parser sees it (that parser recurses per nesting level,
// expands DTD entities and can step past the end of a truncated character reference).
namespace PluginStateData
{
constexpr std::uint32_t magic = 0x21324356;          // "VC2!" read little-endian
constexpr std::size_t maxXmlBytes = 4 * 1024 * 1024; // far beyond any real state
constexpr int maxXmlDepth = 16;                      // a real state is 2 deep
constexpr int maxAttributesPerElement = 256;
// Tag and attribute names are interned in JUCE's global string pool, whose insertion cost grows
// with its size: a few megabytes of distinct names would stall the host for a minute.
constexpr int maxXmlNames = 8192; // elements plus attributes; a real state has ~200

// The processor's own part of the state.
struct ProcessorFields
{
    int directTonic = 0;
    bool tooltipsEnabled = false;
    std::uint64_t glissCustomDegrees = ~std::uint64_t { 0 };
};

// What a restored state says about them; an absent attribute leaves its field alone.
struct RestoredFields
{
    std::optional<int> directTonic; // already clamped to 0..11
    std::optional<bool> tooltipsEnabled;
    std::optional<std::uint64_t> glissCustomDegrees;
};

// The state document of the preset manager with the processor's attributes, packed.
void save (const PresetManager& presetManager, const ProcessorFields& fields, juce::MemoryBlock& destination);

// Applies a packed state to the preset manager (parameters, tuning, preset name) and returns
// the processor's fields; nothing at all happens for a damaged block.
std::optional<RestoredFields> restore (PresetManager& presetManager, const void* data, int sizeInBytes);

//==============================================================================
// The pieces, for tests and fuzzing.

// The document in a binary XML block, or nothing when the block is damaged in any way. Attribute
// values are texts and are kept whatever they hold; the few read as numbers are checked where
// they are read.
std::unique_ptr<juce::XmlElement> unpack (const void* data, int sizeInBytes);

// True when text is well-formed enough to hand to JUCE's XML parser safely: valid UTF-8, no
// DTD, comment or CDATA, processing instructions only as the leading declaration, only the
// five named entities and numeric references to real characters, no '<' or '>' inside
// quoted values, every element closed, nesting within maxXmlDepth, attributes within
// maxAttributesPerElement and names within maxXmlNames.
bool isAcceptableXml (const char* text, std::size_t numBytes) noexcept;

void writeProcessorFields (juce::XmlElement& root, const ProcessorFields& fields);
RestoredFields readProcessorFields (const juce::XmlElement& root);

// Decimal text to a signed 64-bit number as the C library reads it (leading blanks, an optional
// sign, digits up to the first other character; 0 when there are none), saturating at the
// type's limits instead of overflowing.
std::int64_t parseInt64 (const juce::String& text) noexcept;
} // namespace PluginStateData

} // namespace kvelisto
