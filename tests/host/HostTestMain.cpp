// main() of the host-path tests: JUCE's message manager on this thread (VST3 hosting calls
// must come from the message thread) and no death by SIGPIPE.

#include "HostLib.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    kvhost::HostEnvironment environment;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
