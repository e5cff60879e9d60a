/*
 * Runs every Google Test case inside a JUCE GUI initialiser, with SIGPIPE ignored so a write to a
 * closed pipe fails instead of ending the run.
 */
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <csignal>

int main (int argc, char** argv)
{
    std::signal (SIGPIPE, SIG_IGN);
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
