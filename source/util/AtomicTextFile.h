#pragma once

#include <juce_core/juce_core.h>

namespace kvelisto
{

/**
    Writes a text file so that the target is either replaced whole or left as it was.

    The text goes as UTF-8 (no byte-order mark) into a hidden temporary file beside the target,
    is flushed to disk and checked; only then does the temporary file replace the target. On any
    error the temporary file is deleted, the target is untouched and the result is false.
    (juce::File::replaceWithText ignores write errors such as a full disk and can replace a good
    file with a truncated one.)

    With convertToCrlf, every "\n" not already preceded by "\r" is written as "\r\n".
    The target's folder must exist.
*/
bool writeTextFileAtomically (const juce::File& target, const juce::String& text, bool convertToCrlf = true);

} // namespace kvelisto
