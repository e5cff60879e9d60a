#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/InstrumentEngine.h"
#include "parameters/Parameters.h"
#include "tuning/TuningEngine.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace kvelisto
{

/**
    The one place that changes the tuning: the page's edits, the file dialogs, a restored state
    and the per-block push of the tuning parameters all come through here, so that the
    "tuningMode" and "temperamentPreset" parameters and the engine say the same thing.

    The rules:
    - "tuningMode" is the mode's truth for the host. A change that moves the mode hands the
      engine its new tuning (list and mode in one step) and then moves the parameter; a host's
      automation of the parameter reaches the engine at the next block (pushParameters).
    - A change is under way from its first step to its last, and a whole state restore from its
      start to its end: meanwhile the blocks leave the mode alone, so that no block hands the
      engine the parameter's old mode between the engine's new tuning and the parameter's move
      (a note started there would play the tuning the player just left).
    - "temperamentPreset" follows the temperament the page picks, and a Scala file or a library
      scale marks it "Custom"; other edits leave it where it is.
    - The scale glide's custom degrees are chosen for a scale of so many degrees: whenever the
      tuning's number of degrees changes, whoever changed it, they are all put back on (the
      engine's generation counter tells when to look, at the end of each change and at each
      block). Degrees restored with a state belong to the tuning restored with them.

    Threads: pushParameters runs on the audio thread and never waits or allocates; everything
    else runs on the message thread (or the host's state thread).
*/
class TuningController
{
public:
    /** `instrument` holds the scale glide's custom degrees that follow the number of degrees. */
    TuningController (TuningEngine& engine, juce::AudioProcessorValueTreeState& parameters, InstrumentEngine& instrument);

    TuningController (const TuningController&) = delete;
    TuningController& operator= (const TuningController&) = delete;

    const TuningEngine& getEngine() const noexcept { return engine; }

    //==============================================================================
    // Audio thread, once per block: the reference, the bend range, the stretch and (unless a
    // change or a state restore is under way) the mode, from their parameters, and the custom
    // degrees' rule when the tuning changed. A steady parameter costs a comparison.
    void pushParameters() noexcept;

    //==============================================================================
    // The page's edits. Those that answer false refused their input and changed nothing.

    /** A whole list in cents, named; the mode becomes "Custom". */
    bool setIntervals (const std::vector<double>& cents, const juce::String& name);
    /** One entry of the list; the scale is called "Custom" from then on, as is the mode. */
    bool editInterval (int index, double cents);
    void setTonic (int tonic);
    /** A temperament of the list: 0 is 12-tone, 1..9 custom, 10 records "Custom" only. */
    void selectTemperament (int index);
    /** Clamped to the parameter's range for the engine; the parameter takes it as well. */
    void setOctaveStretch (float stretch);
    /** A scale from the generators: installed in the custom mode, the temperament left alone. */
    bool installGeneratedScale (const std::vector<double>& cents, const juce::String& name);
    /** A scale from the built-in library: custom mode, temperament "Custom". */
    bool installLibraryScale (const std::vector<double>& cents, const juce::String& name);

    // The file dialogs. A refused file changes nothing and says why in *whyRefused.
    bool loadScalaFile (const juce::File& file, juce::String* whyRefused);
    bool loadKeyboardMapFile (const juce::File& file, juce::String* whyRefused);

    //==============================================================================
    // The saved state.

    /** The tuning to save. When "tuningMode" moved since the blocks last handed it to the engine
        (a host that bypasses or stops the instrument runs no blocks), the saved tuning carries
        the parameter's mode, as the next block would have made it. */
    juce::var saveState() const;
    /** Applies a saved tuning; "tuningMode" follows the mode it carries. */
    void restoreState (const juce::var& state);

    /** Around the restore of a whole plug-in state (in pairs, on one thread): meanwhile the blocks
        leave the mode and the custom degrees alone. `restoredDegrees`: custom degrees the state
        brought, which belong to its tuning whatever its size (without them, the rule applies). */
    void beginStateRestore();
    void endStateRestore (std::optional<std::uint64_t> restoredDegrees = std::nullopt);
    bool isRestoringState() const noexcept { return restoring.load (std::memory_order_acquire); }

    /** The last time a new number of degrees put back on custom degrees of which some were off:
        how many times that has happened (0: never) and that number of degrees. */
    struct DegreesReset
    {
        std::uint32_t serial = 0;
        int degreeCount = 0;
    };
    DegreesReset getLastDegreesReset() const noexcept;

private:
    TuningMode modeParameter() const noexcept;
    /** Moves "tuningMode" to the mode and the engine with it. */
    void moveMode (TuningMode mode);
    void setChoice (const params::Spec& spec, int index);
    void setNormalised (const params::Spec& spec, float normalised);

    // One change of the tuning, from its first step to its last (changes may nest).
    class Change
    {
    public:
        explicit Change (TuningController& c) : owner (c) { owner.beginChange(); }
        ~Change() { owner.endChange(); }
        Change (const Change&) = delete;
        Change& operator= (const Change&) = delete;

    private:
        TuningController& owner;
    };
    void beginChange();
    void endChange();
    // With changeLock held: puts the custom degrees back on when the number of degrees changed.
    void followDegreeCountLocked() noexcept;

    TuningEngine& engine;
    juce::AudioProcessorValueTreeState& parameters;
    InstrumentEngine& instrument;

    params::CachedValue masterTune;
    params::CachedValue pitchBendRange;
    params::CachedValue tuningMode;
    params::CachedValue octaveStretch;

    // The "tuningMode" value last handed to the engine.
    std::atomic<TuningMode> modeTaken { TuningMode::twelveTone };
    std::atomic<bool> restoring { false };

    // Held only for a few steps at a time, never across a host call: by the changes to count
    // themselves in and out, and by a block that pushes the mode or follows the degree count
    // (with try_lock: a block never waits).
    std::mutex changeLock;
    int changesUnderWay = 0;  // guarded by changeLock
    int degreesChosenFor = 0; // guarded by changeLock: the number the custom degrees belong to
    // The engine's generation when the degree count was last looked at (written under changeLock).
    std::atomic<std::uint64_t> generationSeen { 0 };
    // serial << 32 | degree count (see getLastDegreesReset).
    std::atomic<std::uint64_t> lastDegreesReset { 0 };
};

} // namespace kvelisto
