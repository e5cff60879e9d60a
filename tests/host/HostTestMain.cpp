// main() of the host-path tests: JUCE's message manager on this thread (VST3 hosting calls
// must come from the message thread) and no death by SIGPIPE.

#include "HostLib.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main (int argc, char** argv)
{
#ifdef KV_VST3_TEST_BUNDLE_PATH
    // The end-to-end tests look into the page through the editor's test hook, which only the
    // bundle's test build has: that build, unless $KVELISTO_VST3 names another.
    setenv ("KVELISTO_VST3", KV_VST3_TEST_BUNDLE_PATH, 0);
#endif
    kvhost::HostEnvironment environment;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
