// The host's event loop on Linux: a VST3 plug-in hands its descriptors to the host's run loop,
// and the host calls the plug-in whenever one is ready. A DAW deletes plug-ins from its own
// message loop, so the pass that deletes the last instance (and the run loop with it) may
// already hold the plug-in's ready descriptors: those callbacks must then do nothing.

#include "HostTestSupport.h"

#include <juce_events/native/juce_EventLoopInternal_linux.h>

#include <algorithm>
#include <malloc.h>
#include <poll.h>
#include <vector>

namespace juce::detail
{
// One pass of JUCE's message loop: every descriptor ready at its start gets its callback.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace kvelisto
{

namespace
{

std::vector<int> registeredDescriptors()
{
    auto fds = juce::LinuxEventLoopInternal::getRegisteredFds();
    std::sort (fds.begin(), fds.end());
    return fds;
}

/** Waits (in poll, up to `timeoutMs`) until one of `fds` has something to read, without
    dispatching anything. */
bool anyReadable (const std::vector<int>& fds, int timeoutMs)
{
    std::vector<pollfd> pfds;
    for (auto fd : fds)
        pfds.push_back ({ fd, POLLIN, 0 });
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        const auto left = (int) (end - juce::Time::getMillisecondCounter());
        const auto ready = ::poll (pfds.data(), (nfds_t) pfds.size(), std::max (0, left));
        if (ready > 0)
            return true;
        if (ready == 0 || left <= 0)
            return false;
    }
}

/** Freed memory is overwritten while this lives (glibc's perturbation), so that a callback
    reaching a deleted run loop crashes at once instead of reading stale memory that still
    looks right. */
struct ScopedFreedMemoryScribble
{
    ScopedFreedMemoryScribble() { mallopt (M_PERTURB, 0xa5); }
    ~ScopedFreedMemoryScribble() { mallopt (M_PERTURB, 0); }
};

TEST (HostEventLoop, DeletingTheLastInstanceInAPassWhereItsDescriptorsAreReadyIsHarmless)
{
    const auto hostDescriptors = registeredDescriptors();
    ASSERT_FALSE (hostDescriptors.empty()) << "the host's message queue is not in its event loop";

    for (int round = 0; round < 5; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        auto plugin = kvtest::loadPlugin();
        ASSERT_NE (plugin, nullptr);

        // The plug-in's own descriptors (its message queue above all), which it gave the host.
        std::vector<int> pluginDescriptors;
        for (auto fd : registeredDescriptors())
            if (! std::binary_search (hostDescriptors.begin(), hostDescriptors.end(), fd))
                pluginDescriptors.push_back (fd);
        ASSERT_FALSE (pluginDescriptors.empty()) << "the plug-in registered nothing with the host's run loop";
        // The event loop calls ready descriptors in ascending order: the host's queue first.
        ASSERT_LT (hostDescriptors.front(), pluginDescriptors.front());

        // The plug-in's own timers post to its queue by themselves: wait for that without
        // dispatching, so that its descriptor is ready when the host's next pass begins.
        ASSERT_TRUE (anyReadable (pluginDescriptors, 30000)) << "the plug-in's descriptors never became ready";

        // The host's queue gets the message that deletes the plug-in; one pass then finds both
        // ready and calls the host's first.
        bool deleted = false;
        juce::MessageManager::callAsync ([&]
                                         {
            plugin.reset();
            deleted = true; });
        {
            const ScopedFreedMemoryScribble scribble;
            juce::detail::dispatchNextMessageOnSystemQueue (true);
        }
        EXPECT_TRUE (deleted);
        EXPECT_EQ (plugin, nullptr);

        // Whatever the plug-in left registered is gone with it.
        EXPECT_EQ (registeredDescriptors(), hostDescriptors);
    }
}

} // namespace

} // namespace kvelisto
