#pragma once

// Turns fuzzer bytes into edits of a valid document, so that the fuzzers spend their time on
// nearly valid input (the parts of a reader that plain random bytes never reach).

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvfuzz
{

/** Four bytes per edit: position (16 bits), operation, value. */
inline std::string edited (std::string text, const std::uint8_t* edits, std::size_t size)
{
    for (std::size_t i = 0; i + 4 <= size && ! text.empty(); i += 4)
    {
        const auto pos = (std::size_t) (edits[i] | (edits[i + 1] << 8)) % text.size();
        const auto op = edits[i + 2];
        const auto value = (char) edits[i + 3];

        switch (op % 4)
        {
            case 0: text[pos] = (char) (text[pos] ^ value); break;
            case 1: text[pos] = value; break;
            case 2: text.resize (pos); break;
            default: text.insert (pos, (std::size_t) (op >> 2) + 1, value); break;
        }
    }

    return text;
}

} // namespace kvfuzz
