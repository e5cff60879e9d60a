#include "util/AtomicTextFile.h"

#include <string>

namespace kvelisto
{

namespace
{
std::string toFileBytes (const juce::String& text, bool convertToCrlf)
{
    const std::string utf8 = text.toStdString();

    if (! convertToCrlf)
        return utf8;

    std::string out;
    out.reserve (utf8.size() + utf8.size() / 16 + 16);

    for (size_t i = 0; i < utf8.size(); ++i)
    {
        if (utf8[i] == '\n' && (i == 0 || utf8[i - 1] != '\r'))
            out.push_back ('\r');

        out.push_back (utf8[i]);
    }

    return out;
}
} // namespace

bool writeTextFileAtomically (const juce::File& target, const juce::String& text, bool convertToCrlf)
{
    if (target.getFullPathName().isEmpty() || target.isDirectory() || ! target.getParentDirectory().isDirectory())
        return false;

    const auto bytes = toFileBytes (text, convertToCrlf);

    // Deletes the temporary file on every path that doesn't move it onto the target.
    juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);

    {
        juce::FileOutputStream out (temporary.getFile());

        if (! out.openedOk())
            return false;

        const bool written = bytes.empty() || out.write (bytes.data(), bytes.size());
        out.flush(); // also syncs the file to disk

        if (! written || ! out.getStatus().wasOk())
            return false;
    }

    // The stream is closed: the size on disk tells whether every byte arrived.
    if (temporary.getFile().getSize() != (juce::int64) bytes.size())
        return false;

    return temporary.overwriteTargetFileWithTemporary();
}

} // namespace kvelisto
