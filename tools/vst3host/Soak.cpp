/*
 * Renders a plug-in hosted through HostedPlugin for a fixed number of blocks while a seeded
 * Session decides, block by block, which parameter values, MIDI, tempo and play-head state each
 * block brings. playOnce drives one run on the calling thread: Session::eventsFor fills the MIDI
 * buffer and the event log, only processBlock is timed in thread CPU time, and the result feeds a
 * histogram, threshold counters, a per-block fraction array and a sorted list of the slowest
 * blocks with their descriptions. runSoak loads a fresh instance for each run and runs playOnce on
 * a thread of its own while the message thread dispatches. SoakReport then compares runs block by
 * block, because the same seed gives the same events at the same block numbers.
 */
#include "Soak.h"
#include "HostLib.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <time.h>

#if defined(__linux__)
# include <sys/resource.h>
#endif

namespace kvhost
{

namespace
{

// The time this thread computed, page faults included; time the machine gave to other
// programs is not the plug-in's.
double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + 1.0e-9 * (double) ts.tv_nsec;
}

// Monotonic wall time, used only for the whole run's duration in SoakRun::wallSeconds; unlike the
// thread clock it also counts time the thread spent waiting.
double wallSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_MONOTONIC, &ts);
    return (double) ts.tv_sec + 1.0e-9 * (double) ts.tv_nsec;
}

// Page faults and involuntary switches of this thread so far (0 where they are not counted).
struct ThreadEvents
{
    long pageFaults = 0, preempted = 0;

    // Minor and major faults are added together; if getrusage fails, and on platforms other than
    // Linux, both counts are 0, so the differences taken around a block are 0 too.
    static ThreadEvents now()
    {
#if defined(__linux__)
        rusage u {};
        if (getrusage (RUSAGE_THREAD, &u) == 0)
            return { u.ru_minflt + u.ru_majflt, u.ru_nivcsw };
#endif
        return {};
    }
};

// The same numbers on every platform and standard library.
struct Dice
{
    // Moved forward by a fixed step on each draw, so the whole sequence depends only on the seed
    // given to the constructor.
    std::uint64_t state;

    // The seed is multiplied and offset before it becomes the state; next() then mixes each
    // advanced state, so equal seeds give equal sequences.
    explicit Dice (std::uint64_t seed) : state (seed * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull) {}

    std::uint64_t next() noexcept
    {
        auto z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits of one draw and scales them, so every result is strictly below 1.
    double unit() noexcept { return (double) (next() >> 11) * (1.0 / 9007199254740992.0); } // [0, 1)
    double between (double lo, double hi) noexcept { return lo + (hi - lo) * unit(); }
    // For n of 0 or 1 it returns 0 without drawing, so a one-value range does not shift the rest
    // of that generator's sequence; otherwise it returns the draw modulo n.
    int below (int n) noexcept { return n <= 1 ? 0 : (int) (next() % (std::uint64_t) n); }
    // True with probability p: chance (0.4) is true when unit() falls in [0, 0.4).
    bool chance (double p) noexcept { return unit() < p; }
};

// One thing a block brought, logged so that playOnce can count parameter changes and MIDI events
// and describe() can print the block if it ranks among the slowest.
struct BlockEvent
{
    enum Kind : std::uint8_t
    {
        parameter,
        noteOn,
        noteOff,
        pitchBend,
        controller,
        tempo,
        noTempo,
        playHeadOff,
        playHeadOn
    };

    Kind kind = parameter;
    int index = 0; // parameter index, note, controller number
    // Its meaning depends on kind: normalized parameter value, note velocity, signed bend,
    // controller value or tempo in BPM, and 0 for the other kinds.
    float value = 0.0f;
};

// One automation lane per parameter: it holds a value for a while, then jumps to another or
// ramps there, sending a value every ramp step.
struct ParameterLane
{
    juce::AudioProcessorParameter* parameter = nullptr;
    int index = 0;
    int steps = 0; // 0: continuous; else the number of values
    bool isHostBypass = false;
    Dice dice { 1 };
    // Block number at or after which the lane acts again; eventsFor skips the lane until then.
    std::int64_t next = 0;
    // value is the normalized value sent last; increment is added to it at each ramp step.
    float value = 0.0f, increment = 0.0f;
    // Ramp steps still to send; 0 while the lane holds or jumps.
    int rampLeft = 0;
};

// Generator state carried from block to block. Each next* field is a block number, so eventsFor
// must be called with b = 0, 1, 2, ... in order for the sequence to be the seeded one.
struct Session
{
    const SoakOptions& options;
    // At the defaults, 96000 Hz in 32-sample blocks, this is 3000 blocks per second; seconds()
    // converts every time span below with it.
    double blocksPerSecond;
    // Blocks between ramp values, at least 1: a rampStepMs of 0 gives 1 (a value every block), and
    // 5 ms at 3000 blocks per second gives lround (15) = 15.
    int rampStepBlocks;
    std::vector<ParameterLane> lanes;
    // Separate generators for notes, controllers and tempo, plus one per lane, so the draws of one
    // stream never move the numbers of another.
    Dice notes, controls, tempoDice;
    // Block numbers of the next onset, pedal flip, all-sound-off, all-notes-off, bend step and
    // tempo event; the ones left at 0 fire in block 0.
    std::int64_t nextOnset = 0, nextPedal = 0, nextSoundOff = 0, nextNotesOff = 0, nextBend = 0, nextTempo = 0;
    // For each MIDI note, the block in which its note-off is due, or -1 while the note is not
    // sounding.
    std::int64_t noteOffAt[128];
    bool pedalDown = false;
    // bend stays in -8192..8191; bendIncrement and bendLeft describe the ramp under way, and a
    // bendLeft of 0 means the next bend event draws a new target.
    int bend = 0, bendIncrement = 0, bendLeft = 0;
    bool playHeadOff = false;

    Session (const SoakOptions& o, HostedPlugin& host)
        : options (o),
          blocksPerSecond (o.sampleRate / o.blockSize),
          rampStepBlocks (juce::jmax (1, (int) std::lround (o.rampStepMs * 0.001 * blocksPerSecond))),
          notes (o.seed * 7919u + 1),
          controls (o.seed * 7919u + 2),
          tempoDice (o.seed * 7919u + 3)
    {
        auto& plugin = host.instance();
        auto* bypass = plugin.getBypassParameter();
        const auto& params = plugin.getParameters();
        // lane.index is the parameter's position in this list, which describe() uses later to look
        // the parameter up again.
        for (int i = 0; i < params.size(); ++i)
        {
            auto* p = params[i];
            const bool isBypass = p == bypass;
            if (! isBypass && ! p->isAutomatable())
                continue; // the wrapper's hidden MIDI-controller parameters: the MIDI below plays them
            ParameterLane lane;
            lane.parameter = p;
            lane.index = i;
            lane.isHostBypass = isBypass;
            // Bypass and boolean parameters get two values, discrete ones their step count clamped
            // to 2..1000, and all others 0 for continuous automation.
            lane.steps = isBypass || p->isBoolean() ? 2 : p->isDiscrete() ? juce::jlimit (2, 1000, p->getNumSteps())
                                                                          : 0;
            // Seeded from the run seed and the parameter's index, so each lane keeps its own
            // sequence no matter which other parameters exist.
            lane.dice = Dice (o.seed * 104729u + (std::uint64_t) i * 31u + 5u);
            // Starts from the current value, so the first ramp begins where the plug-in already
            // is.
            lane.value = p->getValue();
            // The first action falls somewhere in the first two seconds, so the lanes are spread
            // out instead of all firing in block 0.
            lane.next = seconds (lane.dice.between (0.0, 2.0));
            lanes.push_back (lane);
        }
        std::fill (std::begin (noteOffAt), std::end (noteOffAt), -1);
        // The first all-sound-off and all-notes-off come 5 to 25 s in; eventsFor then spaces later
        // ones 15 to 45 s apart.
        nextSoundOff = seconds (controls.between (5.0, 25.0));
        nextNotesOff = seconds (controls.between (5.0, 25.0));
    }

    // Rounds a duration to whole blocks: 2.0 s at 3000 blocks per second is 6000. A span shorter
    // than half a block rounds to 0, which some callers raise to 1 with jmax.
    std::int64_t seconds (double s) const { return (std::int64_t) std::llround (s * blocksPerSecond); }

    // What one block brings: parameter values set on the host's parameters (they reach the
    // plug-in with the block), MIDI into `midi`, tempo and play head on the host.
    void eventsFor (std::int64_t b, HostedPlugin& host, juce::MidiBuffer& midi, std::vector<BlockEvent>& log)
    {
        // Appends only while the log is below the capacity playOnce reserved, so a block logs at
        // most that many events; its counts and description stop there, while its MIDI and
        // parameter values still go out.
        const auto add = [&] (BlockEvent e)
        {
            if (log.size() < log.capacity())
                log.push_back (e);
        };
        // A random sample position inside the block, 0..blockSize-1, drawn from the given stream.
        const auto offset = [&] (Dice& d)
        { return d.below (options.blockSize); };

        for (auto& lane : lanes)
        {
            if (b < lane.next)
                continue;
            auto& d = lane.dice;
            // A ramp is under way: one more step, clamped to 0..1. After the last step the lane
            // holds its value for 0.2 to 5 s.
            if (lane.rampLeft > 0)
            {
                lane.value = juce::jlimit (0.0f, 1.0f, lane.value + lane.increment);
                lane.next = b + (--lane.rampLeft > 0 ? rampStepBlocks : seconds (d.between (0.2, 5.0)));
            }
            else if (lane.isHostBypass)
            {
                // Mostly playing; now and then bypassed for a moment.
                const bool on = lane.value < 0.5f;
                // Flips the bypass: from playing to bypassed for 0.05 to 0.6 s, and from bypassed
                // back to playing for 8 to 30 s. The parameter's starting value decides which way
                // the first flip goes.
                lane.value = on ? 1.0f : 0.0f;
                lane.next = b + seconds (on ? d.between (0.05, 0.6) : d.between (8.0, 30.0));
            }
            else if (lane.steps > 0)
            {
                // Picks one of the evenly spaced values: with 5 steps, below (5) = 3 gives 3 / 4 =
                // 0.75.
                lane.value = (float) d.below (lane.steps) / (float) (lane.steps - 1);
                lane.next = b + seconds (d.between (0.3, 6.0));
            }
            else if (d.chance (0.4))
            {
                lane.value = (float) d.unit();
                lane.next = b + seconds (d.between (0.2, 5.0));
            }
            else
            {
                const float target = (float) d.unit();
                // A ramp of 0.05 to 2.5 s is cut into steps of rampStepBlocks. For example, 0.5 s
                // is 1500 blocks; at 15 blocks a step that makes 100 steps, each adding a
                // hundredth of the distance. The first step is sent now, leaving 99 steps at
                // 15-block intervals.
                const auto rampBlocks = juce::jmax<std::int64_t> (1, seconds (d.between (0.05, 2.5)));
                lane.rampLeft = (int) juce::jmax<std::int64_t> (1, rampBlocks / rampStepBlocks);
                lane.increment = (target - lane.value) / (float) lane.rampLeft;
                lane.value = juce::jlimit (0.0f, 1.0f, lane.value + lane.increment);
                lane.next = b + (--lane.rampLeft > 0 ? rampStepBlocks : seconds (d.between (0.2, 5.0)));
            }
            // Sets the host-side parameter, which reaches the plug-in with the next processBlock;
            // the change is logged whatever the value.
            lane.parameter->setValueNotifyingHost (lane.value);
            add ({ BlockEvent::parameter, lane.index, lane.value });
        }

        // Note-offs that are due, then new notes: mostly single notes and small chords across
        // the whole keyboard (keyswitch notes included), now and then a chord of more notes
        // than there are voices.
        for (int note = 0; note < 128; ++note)
        {
            // Due note-offs come before onsets, so a note that both ends and starts in this block
            // is released before its new note-on is added.
            if (noteOffAt[note] >= 0 && noteOffAt[note] <= b)
            {
                noteOffAt[note] = -1;
                midi.addEvent (juce::MidiMessage::noteOff (1, note), offset (notes));
                add ({ BlockEvent::noteOff, note, 0.0f });
            }
        }
        if (b >= nextOnset)
        {
            // 6% of onsets are a cluster of 3 to 40 notes, a quarter of the rest are 2 to 4 notes,
            // and the others a single note; all notes of one onset share one sample offset.
            const int count = notes.chance (0.06) ? 3 + notes.below (38) : notes.chance (0.25) ? 2 + notes.below (3)
                                                                                               : 1;
            const int at = offset (notes);
            for (int i = 0; i < count; ++i)
            {
                // 85% of notes land in 28 to 100 and the others anywhere in 0 to 127; velocity is
                // 1 to 127, so there is never a note-on of velocity 0.
                const int note = notes.chance (0.85) ? 28 + notes.below (73) : notes.below (128);
                const int velocity = 1 + notes.below (127);
                // A note that is already sounding gets a note-off first at the same offset, and
                // its due block is replaced by the new length.
                if (noteOffAt[note] >= 0)
                    midi.addEvent (juce::MidiMessage::noteOff (1, note), at);
                midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) velocity), at);
                const double length = notes.chance (0.1) ? notes.between (3.0, 12.0) : notes.between (0.02, 3.0);
                // 10% of notes last 3 to 12 s and the others 0.02 to 3 s, never less than one
                // block.
                noteOffAt[note] = b + juce::jmax<std::int64_t> (1, seconds (length));
                add ({ BlockEvent::noteOn, note, (float) velocity });
            }
            // An exponential gap with a mean of 0.15 s. Because 1 - unit() lies in (0, 1], the
            // logarithm is finite; the gap is at least one block.
            nextOnset = b + juce::jmax<std::int64_t> (1, seconds (-0.15 * std::log (1.0 - notes.unit())));
        }

        // Controllers: the sustain pedal, pitch bend ramps, "all notes off" and "all sound off".
        if (b >= nextPedal)
        {
            // The pedal alternates between down and up every 0.3 to 6 s.
            pedalDown = ! pedalDown;
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, pedalDown ? 127 : 0), offset (controls));
            add ({ BlockEvent::controller, 64, pedalDown ? 127.0f : 0.0f });
            nextPedal = b + seconds (controls.between (0.3, 6.0));
        }
        if (b >= nextBend)
        {
            if (bendLeft == 0)
            {
                // 30% of bend targets are the centre; the others fall anywhere in -8192..8191.
                const int target = controls.chance (0.3) ? 0 : controls.below (16384) - 8192;
                bendLeft = juce::jmax (1, (int) (seconds (controls.between (0.05, 1.0)) / rampStepBlocks));
                // The step is an integer. From bend 0 toward 4000 over 0.5 s, at 3000 blocks per
                // second and one block per step, bendLeft is 1500 and the step is 2, so this ramp
                // ends at 3000 and the next one starts from there.
                bendIncrement = (target - bend) / bendLeft;
            }
            bend = juce::jlimit (-8192, 8191, bend + bendIncrement);
            --bendLeft;
            // pitchWheel takes 0..16383, so the signed bend is shifted up by 8192.
            midi.addEvent (juce::MidiMessage::pitchWheel (1, bend + 8192), offset (controls));
            add ({ BlockEvent::pitchBend, 0, (float) bend });
            // While steps remain, the next one comes after rampStepBlocks; after the last step the
            // bend holds for 0.3 to 4 s.
            nextBend = b + (bendLeft > 0 ? rampStepBlocks : seconds (controls.between (0.3, 4.0)));
        }
        if (b >= nextNotesOff)
        {
            midi.addEvent (juce::MidiMessage::allNotesOff (1), offset (controls));
            // Logged as controller 123, and the sound-off below as 120.
            add ({ BlockEvent::controller, 123, 0.0f });
            nextNotesOff = b + seconds (controls.between (15.0, 45.0));
        }
        if (b >= nextSoundOff)
        {
            midi.addEvent (juce::MidiMessage::allSoundOff (1), offset (controls));
            add ({ BlockEvent::controller, 120, 0.0f });
            nextSoundOff = b + seconds (controls.between (15.0, 45.0));
        }

        // Tempo: changes, none reported, no play head for a while.
        if (b >= nextTempo)
        {
            // A play head that was switched off comes back at the next tempo event. Otherwise 10%
            // of events switch it off, about 9% report no tempo, and the rest set 40 to 240 BPM.
            if (playHeadOff)
            {
                playHeadOff = false;
                host.setPlayHeadEnabled (true);
                add ({ BlockEvent::playHeadOn, 0, 0.0f });
            }
            else if (tempoDice.chance (0.1))
            {
                playHeadOff = true;
                host.setPlayHeadEnabled (false);
                add ({ BlockEvent::playHeadOff, 0, 0.0f });
            }
            else if (tempoDice.chance (0.1))
            {
                host.setTempo (std::nullopt);
                add ({ BlockEvent::noTempo, 0, 0.0f });
            }
            else
            {
                const double bpm = tempoDice.between (40.0, 240.0);
                host.setTempo (bpm);
                add ({ BlockEvent::tempo, 0, (float) bpm });
            }
            // The next tempo event comes 3 to 12 s later.
            nextTempo = b + seconds (tempoDice.between (3.0, 12.0));
        }
    }
};

// Turns a block's log into one line: parameter name and value text, bends, controllers, tempo and
// play-head changes in log order, with note-ons and note-offs only counted.
juce::String describe (const std::vector<BlockEvent>& events, const juce::Array<juce::AudioProcessorParameter*>& params)
{
    juce::StringArray parts;
    int ons = 0, offs = 0;
    for (const auto& e : events)
    {
        switch (e.kind)
        {
            case BlockEvent::parameter:
            {
                // e.index is a position in the same parameter list that Session's constructor
                // walked.
                auto* p = params[e.index];
                parts.add (p->getName (40) + "=" + p->getText (e.value, 24));
                break;
            }
            // clang-format off
            case BlockEvent::noteOn:      ++ons; break;
            case BlockEvent::noteOff:     ++offs; break;
            case BlockEvent::pitchBend:   parts.add ("bend " + juce::String ((int) e.value)); break;
            case BlockEvent::controller:  parts.add ("CC" + juce::String (e.index) + " " + juce::String ((int) e.value)); break;
            case BlockEvent::tempo:       parts.add ("tempo " + juce::String (e.value, 1)); break;
            case BlockEvent::noTempo:     parts.add ("no tempo"); break;
            case BlockEvent::playHeadOff: parts.add ("play head off"); break;
            case BlockEvent::playHeadOn:  parts.add ("play head on"); break;
                // clang-format on
        }
    }
    // Both counts are inserted at the front, note-off second, so the line reads "2 note-off, 3
    // note-on, " followed by the rest.
    if (ons > 0)
        parts.insert (0, juce::String (ons) + " note-on");
    if (offs > 0)
        parts.insert (0, juce::String (offs) + " note-off");
    return parts.isEmpty() ? juce::String ("(no event)") : parts.joinIntoString (", ");
}

// playOnce never keeps fewer slow blocks than this, so slowestByFastestRun can find a block's
// description even in runs where it was not among the few printed.
constexpr int slowBlocksRemembered = 4096;
// The histogram spans 0 to 8 deadlines in 8000 bins, 0.001 of the deadline each; slower blocks
// land in the last bin.
constexpr double histogramTop = 8.0;
constexpr int histogramBins = 8000;

// One run on the calling thread. For each block it clears the MIDI buffer and the log, lets the
// session fill them, times processBlock alone, then records the block's fraction of the deadline.
// Counting, scanning samples and describing slow blocks all happen outside the timed span.
SoakRun playOnce (const SoakOptions& options, HostedPlugin& host)
{
    SoakRun run;
    host.markBlocks (options.markedBlocks);
    Session session (options, host);
    const auto& params = host.instance().getParameters();
    const int n = options.blockSize;
    // Seconds one block may take: 32 / 96000 is about 0.333 ms.
    const double deadline = n / options.sampleRate;
    // Number of blocks in the run: 120 s at 96000 Hz in 32-sample blocks is 360000.
    const auto totalBlocks = (std::int64_t) std::llround (options.seconds * options.sampleRate / n);
    // At least one channel, so a plug-in without outputs still gets a buffer.
    const int channels = juce::jmax (1, host.instance().getTotalNumOutputChannels());

    juce::AudioBuffer<float> buffer (channels, n);
    juce::MidiBuffer midi;
    midi.ensureSize (16384);
    std::vector<BlockEvent> log;
    // This capacity, 1024, is the cap that the session's add lambda respects.
    log.reserve (1024);
    std::vector<std::int64_t> histogram (histogramBins + 1, 0);
    // One entry per block, filled in order; slowestByFastestRun compares these entries across
    // runs.
    run.fractions.assign ((size_t) totalBlocks, 0.0f);
    // More than are printed: the blocks slow in every run are looked up here for what they brought.
    const int kept = juce::jmax (juce::jmax (1, options.slowestKept), slowBlocksRemembered);
    run.slowest.reserve ((size_t) kept + 1);
    double sum = 0.0;

    const auto started = wallSeconds();
    for (std::int64_t b = 0; b < totalBlocks; ++b)
    {
        midi.clear();
        log.clear();
        // The counts come from the log, so events past its cap are not counted.
        session.eventsFor (b, host, midi, log);
        for (const auto& e : log)
            (e.kind == BlockEvent::parameter ? run.parameterChanges : run.midiEvents) += 1;

        // Cleared every block, so whatever the buffer holds afterwards is the plug-in's output for
        // this block alone.
        buffer.clear();
        const auto eventsBefore = ThreadEvents::now();
        // Thread CPU time is taken around processBlock only, bracketed by the fault and
        // context-switch counts.
        const auto start = threadCpuSeconds();
        host.processBlock (buffer, midi);
        const double fraction = (threadCpuSeconds() - start) / deadline;
        const auto eventsAfter = ThreadEvents::now();

        sum += fraction;
        run.fractions[(size_t) b] = (float) fraction;
        // The bin of the fraction: 0.0042 gives (int) (0.0042 / 8 * 8000) = 4. Fractions of 8 or
        // more fall into the last bin.
        ++histogram[(size_t) juce::jlimit (0, histogramBins, (int) (fraction / histogramTop * histogramBins))];
        run.over[0] += fraction > 0.25 ? 1 : 0;
        run.over[1] += fraction > 0.5 ? 1 : 0;
        run.over[2] += fraction > 1.0 ? 1 : 0;

        // Counts NaN and infinite samples; the peak covers only the finite ones.
        for (int ch = 0; ch < channels; ++ch)
        {
            const auto* x = buffer.getReadPointer (ch);
            for (int i = 0; i < n; ++i)
            {
                if (! std::isfinite (x[i]))
                    ++run.nonFiniteSamples;
                else
                    run.peak = std::max (run.peak, (double) std::abs (x[i]));
            }
        }

        // A block joins the slowest list while the list has room or when it beats the current last
        // entry; only then is the block described.
        if ((int) run.slowest.size() < kept || fraction > run.slowest.back().fraction)
        {
            SlowBlock slow { b, fraction, describe (log, params) };
            slow.pageFaults = eventsAfter.pageFaults - eventsBefore.pageFaults;
            slow.preempted = eventsAfter.preempted - eventsBefore.preempted;
            // Keeps the list slowest first. A block with an equal fraction goes after those
            // already there, so the earlier block stays ahead; if the list grows past kept, its
            // fastest entry is dropped.
            const auto at = std::upper_bound (run.slowest.begin(), run.slowest.end(), fraction,
                                              [] (double f, const SlowBlock& s)
                                              { return f > s.fraction; });
            run.slowest.insert (at, std::move (slow));
            if ((int) run.slowest.size() > kept)
                run.slowest.pop_back();
        }
    }
    run.wallSeconds = wallSeconds() - started;
    run.blocks = totalBlocks;
    // 0 for an empty run instead of a division by zero.
    run.meanFraction = totalBlocks > 0 ? sum / (double) totalBlocks : 0.0;

    // The percentile is the upper edge of the first bin where the running count reaches 99.99% of
    // the blocks. With 360000 blocks, about 36 may lie above it, and a bin index of 4 reports
    // 0.005.
    const auto wanted = (std::int64_t) std::ceil ((double) totalBlocks * 0.9999);
    std::int64_t seen = 0;
    for (int i = 0; i <= histogramBins; ++i)
    {
        seen += histogram[(size_t) i];
        if (seen >= wanted)
        {
            run.p9999Fraction = (i + 1) * histogramTop / histogramBins;
            break;
        }
    }
    return run;
}

} // namespace

// The largest slowest-block fraction over all runs; 0 when there are no runs.
double SoakReport::worstSlowestFraction() const
{
    double worst = 0.0;
    for (const auto& r : runs)
        worst = std::max (worst, r.slowestFraction());
    return worst;
}

// For each block number of the first run, takes the smallest fraction across runs and picks the
// count largest of those. It then fills each pick with its largest fraction across runs and with a
// description from any run whose slowest list holds the block; a later run's description
// overwrites an earlier one's.
std::vector<SlowBlock> SoakReport::slowestByFastestRun (int count) const
{
    std::vector<SlowBlock> slowest;
    if (runs.empty() || count <= 0)
        return slowest;
    const auto n = runs.front().fractions.size();
    std::vector<std::pair<float, std::int64_t>> fastest;
    fastest.reserve (n);
    for (size_t b = 0; b < n; ++b)
    {
        float f = runs.front().fractions[b];
        for (const auto& r : runs)
            f = b < r.fractions.size() ? std::min (f, r.fractions[b]) : f;
        fastest.emplace_back (f, (std::int64_t) b);
    }
    const auto shown = std::min (fastest.size(), (size_t) count);
    // Only the first `shown` entries are ordered, largest first; the rest stay unsorted.
    std::partial_sort (fastest.begin(), fastest.begin() + (std::ptrdiff_t) shown, fastest.end(),
                       [] (const auto& x, const auto& y)
                       { return x.first > y.first; });
    for (size_t i = 0; i < shown; ++i)
    {
        // Here fraction is the block's time in its fastest run; events stays empty when no run
        // kept the block.
        SlowBlock s { fastest[i].second, fastest[i].first, {} };
        for (const auto& r : runs)
        {
            s.worst = std::max (s.worst, (double) r.fractions[(size_t) s.block]);
            for (const auto& slow : r.slowest)
                if (slow.block == s.block)
                    s.events = slow.events;
        }
        slowest.push_back (std::move (s));
    }
    return slowest;
}

void SoakReport::print (std::ostream& out) const
{
    // The deadline in milliseconds, the unit of the last summary line.
    const double deadlineMs = 1000.0 * options.blockSize / options.sampleRate;
    char line[512];
    // A rampStepMs of 0 prints as "block", because ramps then send a value every block.
    std::snprintf (line, sizeof (line),
                   "Soak through the VST3 host: %.0f s of audio at %.0f Hz in %d-sample blocks (deadline %.3f ms), "
                   "every parameter automated (ramps: a value every %s), seed %u, %d fresh instances\n\n",
                   options.seconds, options.sampleRate, options.blockSize, deadlineMs,
                   options.rampStepMs > 0.0 ? (juce::String (options.rampStepMs, 1) + " ms").toRawUTF8() : "block",
                   (unsigned) options.seed, (int) runs.size());
    out << line;
    std::snprintf (line, sizeof (line), "%-4s %10s %10s %9s %8s %8s %8s %8s %7s %7s %7s %9s\n", "run", "blocks", "params",
                   "midi", "mean", "99.99%", "slowest", "at s", ">0.25", ">0.5", ">1.0", "non-fin");
    out << line;
    for (size_t r = 0; r < runs.size(); ++r)
    {
        const auto& run = runs[r];
        // Time into the run, in seconds, of that run's slowest block.
        const double at = run.slowest.empty() ? 0.0 : (double) run.slowest.front().block * options.blockSize / options.sampleRate;
        std::snprintf (line, sizeof (line), "%-4d %10lld %10lld %9lld %8.3f %8.3f %8.3f %8.2f %7lld %7lld %7lld %9lld\n",
                       (int) r + 1, (long long) run.blocks, (long long) run.parameterChanges, (long long) run.midiEvents,
                       run.meanFraction, run.p9999Fraction, run.slowestFraction(), at, (long long) run.over[0],
                       (long long) run.over[1], (long long) run.over[2], (long long) run.nonFiniteSamples);
        out << line;
    }

    for (size_t r = 0; r < runs.size(); ++r)
    {
        out << "\nSlowest blocks of run " << (r + 1) << " (block, seconds, fraction of the deadline, what it brought):\n";
        // Prints at most slowestKept entries (at least 1), although playOnce keeps up to 4096.
        const auto shown = std::min (runs[r].slowest.size(), (size_t) juce::jmax (1, options.slowestKept));
        for (size_t i = 0; i < shown; ++i)
        {
            const auto& s = runs[r].slowest[i];
            std::snprintf (line, sizeof (line), "  %10lld %9.4f %7.3f  ", (long long) s.block,
                           (double) s.block * options.blockSize / options.sampleRate, s.fraction);
            out << line;
            // The bracket appears only when the block took a page fault or was switched out.
            if (s.pageFaults > 0 || s.preempted > 0)
                out << "[" << s.pageFaults << " page faults, switched out " << s.preempted << "x] ";
            out << s.events.toStdString() << "\n";
        }
    }

    // The blocks the plug-in itself makes slow: slow even in the run where they were quickest.
    const auto steady = slowestByFastestRun (juce::jmax (1, options.slowestKept));
    out << "\nSlowest blocks by their fastest run (block, seconds, fastest, worst run, what it brought):\n";
    for (const auto& s : steady)
    {
        std::snprintf (line, sizeof (line), "  %10lld %9.4f %7.3f %7.3f  ", (long long) s.block,
                       (double) s.block * options.blockSize / options.sampleRate, s.fraction, s.worst);
        out << line << (s.events.isEmpty() ? juce::String ("(not among any run's slowest)") : s.events).toStdString()
            << "\n";
    }
    // Empty only when there are no runs or the first run had no blocks.
    if (! steady.empty())
    {
        std::snprintf (line, sizeof (line), "\nSlowest block by its fastest run: %.3f of the deadline, block %lld (%.4f s)\n",
                       steady.front().fraction, (long long) steady.front().block,
                       (double) steady.front().block * options.blockSize / options.sampleRate);
        out << line;
    }
    std::snprintf (line, sizeof (line),
                   "Slowest block, worst of %d runs: %.3f of the deadline (%.3f ms of %.3f ms)\n"
                   "Times are the CPU time of the audio thread (page faults included, time the machine gave to\n"
                   "other programs not). mean and 99.99%% are fractions of the deadline; >x counts blocks above x.\n"
                   "In brackets: page faults the audio thread took in that block, and times it was switched out.\n",
                   (int) runs.size(), worstSlowestFraction(), worstSlowestFraction() * deadlineMs, deadlineMs);
    out << line;
}

// Each run gets a newly loaded and prepared instance. A load or prepare failure stops the loop and
// returns the runs finished so far, with error set.
SoakReport runSoak (const SoakOptions& options, const std::function<void (const juce::String&)>& progress)
{
    SoakReport report;
    report.options = options;
    const int runs = juce::jmax (1, options.runs);

    for (int r = 0; r < runs; ++r)
    {
        juce::String error;
        auto host = HostedPlugin::load (options.bundle, error, options.sampleRate, options.blockSize);
        if (host == nullptr)
        {
            report.error = error;
            return report;
        }
        if (! host->prepare (options.sampleRate, options.blockSize))
        {
            report.error = "the plug-in refused a stereo output";
            return report;
        }

        // The audio thread renders while this, the message thread, goes on with its own work
        // (the plug-in's timers, the host passing parameter values to the edit controller), as
        // in a DAW.
        SoakRun run;
        std::atomic<bool> done { false };
        // The audio thread writes run and then sets done with release order; the acquire load
        // below makes run visible, and join finishes before run is moved.
        std::thread audio ([&]
                           {
                               run = playOnce (options, *host);
                               done.store (true, std::memory_order_release); });
        // Dispatches messages in slices of up to 20 ms and checks done between them, so the
        // plug-in's timers and the host's message work keep running for the whole run.
        while (! done.load (std::memory_order_acquire))
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        audio.join();
        report.runs.push_back (std::move (run));

        // progress is optional; an empty function is skipped.
        if (progress)
        {
            const auto& last = report.runs.back();
            progress ("run " + juce::String (r + 1) + " of " + juce::String (runs) + ": slowest block "
                      + juce::String (last.slowestFraction(), 3) + " of the deadline, " + juce::String (last.wallSeconds, 1)
                      + " s");
        }
    }
    return report;
}

} // namespace kvhost
