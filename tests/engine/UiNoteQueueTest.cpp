#include <gtest/gtest.h>

#include "engine/UiNoteQueue.h"

#include <thread>
#include <vector>

namespace kvelisto
{

TEST (UiNoteQueue, HoldsThirtyOneEventsInOrderAndWraps)
{
    UiNoteQueue q;
    for (int round = 0; round < 3; ++round) // indices wrap from 31 to 0
    {
        for (int i = 0; i < 32; ++i)
            q.push (i, 0.5f);

        std::vector<int> seen;
        q.drain ([&] (auto e)
                 { seen.push_back (e.note); });
        ASSERT_EQ (seen.size(), 31u); // the 32nd push was dropped
        for (int i = 0; i < 31; ++i)
            EXPECT_EQ (seen[(size_t) i], i);
        EXPECT_TRUE (q.isEmpty());
    }
}

// Two producers (audio thread and editor) and one consumer (editor timer): every event that was
// not dropped arrives once, intact, and each producer's events keep their order.
TEST (UiNoteQueue, TwoProducersOneConsumer)
{
    UiNoteQueue q;
    constexpr int perProducer = 20000;
    std::atomic<bool> done { false };
    std::vector<UiNoteQueue::Event> received;

    std::thread consumer ([&]
                          {
        while (! done.load())
            q.drain ([&] (auto e) { received.push_back (e); });
        q.drain ([&] (auto e) { received.push_back (e); }); });
    auto producer = [&] (int id)
    {
        for (int i = 0; i < perProducer; ++i)
            q.push (id, (float) i);
    };
    std::thread a (producer, 1), b (producer, 2);
    a.join();
    b.join();
    done = true;
    consumer.join();

    float last[3] = { -1.0f, -1.0f, -1.0f };
    for (const auto& e : received)
    {
        ASSERT_TRUE (e.note == 1 || e.note == 2);
        ASSERT_GT (e.velocity, last[e.note]);
        last[e.note] = e.velocity;
    }
    EXPECT_GT (received.size(), 0u);
    EXPECT_LE (received.size(), (size_t) (2 * perProducer));
}

} // namespace kvelisto
