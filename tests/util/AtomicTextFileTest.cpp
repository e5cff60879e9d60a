/*
 * Tests writeTextFileAtomically: each write replaces the whole file, line ends become CRLF unless
 * the third argument is false, and a write that can't go ahead (folder in the way, missing folder,
 * empty path) returns false, keeps the old content and leaves no temporary file. TempFolder gives
 * each test its own directory and deletes it with everything in it when the test ends.
 */
#include "util/AtomicTextFile.h"

#include <gtest/gtest.h>

namespace kvelisto
{

namespace
{
struct TempFolder
{
    TempFolder() { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }

    // createTempFile only picks an unused path; the constructor then creates it as a directory.
    juce::File folder = juce::File::createTempFile ("kv-atomic");
};

std::string bytesOf (const juce::File& f)
{
    juce::MemoryBlock data;
    f.loadFileAsData (data);
    return data.toString().toStdString();
}
} // namespace

TEST (AtomicTextFile, WritesAndReplacesWhole)
{
    TempFolder temp;
    const auto target = temp.folder.getChildFile ("a.scl");

    ASSERT_TRUE (writeTextFileAtomically (target, "one\ntwo\r\nthree\n"));
    // LF becomes CRLF, and the CRLF already there is not doubled.
    EXPECT_EQ (bytesOf (target), "one\r\ntwo\r\nthree\r\n");

    ASSERT_TRUE (writeTextFileAtomically (target, juce::String::fromUTF8 ("\xc3\xa9\n"), false));
    EXPECT_EQ (bytesOf (target), "\xc3\xa9\n");

    ASSERT_TRUE (writeTextFileAtomically (target, {}));
    EXPECT_EQ (target.getSize(), 0);

    // Nothing is left beside the target.
    EXPECT_EQ (temp.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    // This count includes hidden files too, so a hidden temporary file left behind would also fail
    // it.
    EXPECT_EQ (temp.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

TEST (AtomicTextFile, FailureKeepsTheTarget)
{
    TempFolder temp;
    const auto target = temp.folder.getChildFile ("keep.txt");
    ASSERT_TRUE (writeTextFileAtomically (target, "original\n"));

    // A folder in the way, a missing folder, no path: refused, nothing changes, no temp left.
    const auto folderTarget = temp.folder.getChildFile ("sub");
    ASSERT_TRUE (folderTarget.createDirectory());
    EXPECT_FALSE (writeTextFileAtomically (folderTarget, "x"));
    EXPECT_TRUE (folderTarget.isDirectory());
    EXPECT_FALSE (writeTextFileAtomically (temp.folder.getChildFile ("missing/keep.txt"), "x"));
    EXPECT_FALSE (writeTextFileAtomically (juce::File(), "x"));

    EXPECT_EQ (bytesOf (target), "original\r\n");
    // The target and the "sub" folder only.
    EXPECT_EQ (temp.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 2);
}

} // namespace kvelisto
