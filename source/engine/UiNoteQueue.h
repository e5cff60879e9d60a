#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace kvelisto
{

// Note events for the editor's keyboard display. The audio thread and the editor's note entry both
// write; only the editor's timer reads. Writers never wait: whoever loses the one-byte try-lock, or
// finds the ring full, drops the event (the page then misses one highlight, nothing worse).
class UiNoteQueue
{
public:
    struct Event
    {
        int note = 0;
        float velocity = 0.0f; // 0 marks a release
    };

    static constexpr std::uint64_t capacity = 32; // one slot always stays empty

    void push (int note, float velocity) noexcept
    {
        std::uint8_t expected = 0;
        if (! tryLock.compare_exchange_strong (expected, 1, std::memory_order_acquire))
            return;

        const auto w = writeIndex.load (std::memory_order_relaxed);
        const auto next = (w + 1) & (capacity - 1);

        if (next != readIndex.load (std::memory_order_acquire))
        {
            slots[(size_t) w] = { note, velocity };
            writeIndex.store (next, std::memory_order_release);
        }

        tryLock.store (0, std::memory_order_release);
    }

    // Single consumer: hands every waiting event to fn, oldest first.
    template <typename Fn>
    void drain (Fn&& fn)
    {
        for (;;)
        {
            const auto r = readIndex.load (std::memory_order_relaxed);
            if (r == writeIndex.load (std::memory_order_acquire))
                return;

            const auto event = slots[(size_t) r];
            readIndex.store ((r + 1) & (capacity - 1), std::memory_order_release);
            fn (event);
        }
    }

    bool isEmpty() const noexcept
    {
        return readIndex.load (std::memory_order_acquire) == writeIndex.load (std::memory_order_acquire);
    }

private:
    std::array<Event, (size_t) capacity> slots {};
    std::atomic<std::uint64_t> writeIndex { 0 };
    std::atomic<std::uint64_t> readIndex { 0 };
    std::atomic<std::uint8_t> tryLock { 0 };
};

} // namespace kvelisto
