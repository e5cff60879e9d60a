#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "parameters/Parameters.h"
#include "tuning/TuningEngine.h"

#include <atomic>
#include <vector>

namespace kvelisto
{

/**
    The one place that changes the tuning: the page's edits, the file dialogs, a restored state
    and the per-block push of the tuning parameters all come through here, so that the
    "tuningMode" and "temperamentPreset" parameters and the engine say the same thing.

    The rules:
    - "tuningMode" is the mode's truth for the host. A change that moves the mode moves the
      parameter and hands the engine the same mode at once; a host's automation of the parameter
      reaches the engine at the next block (pushParameters).
    - While a state is being restored the blocks leave the mode to the restored tuning, which
      moves the parameter to its mode.
    - "temperamentPreset" follows the temperament the page picks, and a Scala file or a library
      scale marks it "Custom"; other edits leave it where it is.

    Threads: pushParameters runs on the audio thread and never waits or allocates; everything
    else runs on the message thread (or the host's state thread).
*/
class TuningController
{
public:
    TuningController (TuningEngine& engine, juce::AudioProcessorValueTreeState& parameters);

    TuningController (const TuningController&) = delete;
    TuningController& operator= (const TuningController&) = delete;

    const TuningEngine& getEngine() const noexcept { return engine; }

    //==============================================================================
    // Audio thread, once per block: the reference, the bend range, the stretch and (unless a
    // state is being restored) the mode, from their parameters. A steady parameter costs a
    // comparison.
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

    /** Around the restore of a whole plug-in state: meanwhile the blocks leave the mode alone. */
    void beginStateRestore() noexcept { restoring.store (true, std::memory_order_release); }
    void endStateRestore() noexcept { restoring.store (false, std::memory_order_release); }
    bool isRestoringState() const noexcept { return restoring.load (std::memory_order_acquire); }

private:
    TuningMode modeParameter() const noexcept;
    /** Moves "tuningMode" to the mode and the engine with it. */
    void moveMode (TuningMode mode);
    void setChoice (const params::Spec& spec, int index);
    void setNormalised (const params::Spec& spec, float normalised);

    TuningEngine& engine;
    juce::AudioProcessorValueTreeState& parameters;

    params::CachedValue masterTune;
    params::CachedValue pitchBendRange;
    params::CachedValue tuningMode;
    params::CachedValue octaveStretch;

    // The "tuningMode" value last handed to the engine.
    std::atomic<TuningMode> modeTaken { TuningMode::twelveTone };
    std::atomic<bool> restoring { false };
};

} // namespace kvelisto
