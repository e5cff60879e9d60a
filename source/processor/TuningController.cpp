#include "processor/TuningController.h"

#include "tuning/TuningState.h"

#include <cmath>

namespace kvelisto
{

namespace
{
// The temperament list's last entry, "Custom": what a scale from elsewhere counts as.
constexpr int customTemperament = 10;

params::CachedValue cachedValue (juce::AudioProcessorValueTreeState& parameters, const params::Spec& spec)
{
    return { parameters.getRawParameterValue (spec.id), spec.defaultValue };
}
} // namespace

TuningController::TuningController (TuningEngine& e, juce::AudioProcessorValueTreeState& p)
    : engine (e),
      parameters (p),
      masterTune (cachedValue (p, params::ID::masterTune)),
      pitchBendRange (cachedValue (p, params::ID::pitchBendRange)),
      tuningMode (cachedValue (p, params::ID::tuningMode)),
      octaveStretch (cachedValue (p, params::ID::octaveStretch))
{
    modeTaken.store (modeParameter(), std::memory_order_relaxed);
}

TuningMode TuningController::modeParameter() const noexcept
{
    return tuningModeFromIndex ((int) tuningMode.get());
}

void TuningController::pushParameters() noexcept
{
    engine.setReferenceFrequency ((double) masterTune.get());
    engine.setPitchBendRange (pitchBendRange.get());
    if (! isRestoringState())
    {
        const auto mode = modeParameter();
        engine.setTuningMode (mode);
        if (engine.getTuningMode() == mode) // a busy engine may leave it to the next block
            modeTaken.store (mode, std::memory_order_release);
    }
    engine.setOctaveStretch (octaveStretch.get());
}

//==============================================================================
void TuningController::setNormalised (const params::Spec& spec, float normalised)
{
    if (! std::isfinite (normalised))
        return;

    if (auto* parameter = parameters.getParameter (spec.id))
    {
        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, normalised));
        parameter->endChangeGesture();
    }
}

void TuningController::setChoice (const params::Spec& spec, int index)
{
    if (auto* parameter = parameters.getParameter (spec.id))
        setNormalised (spec, parameter->convertTo0to1 (static_cast<float> (index)));
}

// The parameter first: a block between the two then pushes the new mode too, never the old one.
void TuningController::moveMode (TuningMode mode)
{
    setChoice (params::ID::tuningMode, tuningModeIndex (mode));
    engine.setTuningMode (mode);
    if (engine.getTuningMode() == mode)
        modeTaken.store (mode, std::memory_order_release);
}

//==============================================================================
bool TuningController::setIntervals (const std::vector<double>& cents, const juce::String& name)
{
    if (! engine.setIntervals (cents, name))
        return false;

    moveMode (TuningMode::custom);
    return true;
}

bool TuningController::editInterval (int index, double cents)
{
    if (! engine.setSingleInterval (index, cents))
        return false;

    // An edited scale is no longer the scale its name names. The list itself is installed
    // again unchanged.
    if (engine.getScaleName() != "Custom")
        engine.setIntervals (engine.getIntervals(), "Custom");

    moveMode (TuningMode::custom);
    return true;
}

void TuningController::setTonic (int tonic)
{
    engine.setTonic (tonic);
}

// Outside the list's indices the engine installs a one-note octave in the custom mode, and the
// parameters stay where they were: the next block hands the engine the parameter's mode again.
void TuningController::selectTemperament (int index)
{
    engine.setTemperamentPreset (index);
    setChoice (params::ID::temperamentPreset, index);

    if (index == 0)
        moveMode (TuningMode::twelveTone);
    else if (index >= 1 && index < customTemperament)
        moveMode (TuningMode::custom);
}

void TuningController::setOctaveStretch (float stretch)
{
    const auto& range = params::ID::octaveStretch;
    engine.setOctaveStretch (juce::jlimit (range.start, range.end, stretch));
    setNormalised (range, juce::jlimit (0.0f, 1.0f, (stretch - range.start) / (range.end - range.start)));
}

bool TuningController::installGeneratedScale (const std::vector<double>& cents, const juce::String& name)
{
    if (! engine.installScale (cents, name, TuningMode::custom, customTemperament))
        return false;

    moveMode (TuningMode::custom);
    return true;
}

bool TuningController::installLibraryScale (const std::vector<double>& cents, const juce::String& name)
{
    if (! engine.installScale (cents, name, TuningMode::custom, customTemperament))
        return false;

    moveMode (TuningMode::custom);
    setChoice (params::ID::temperamentPreset, customTemperament);
    return true;
}

bool TuningController::loadScalaFile (const juce::File& file, juce::String* whyRefused)
{
    if (! engine.loadSclFile (file, whyRefused))
        return false;

    moveMode (TuningMode::custom);
    setChoice (params::ID::temperamentPreset, customTemperament);
    return true;
}

bool TuningController::loadKeyboardMapFile (const juce::File& file, juce::String* whyRefused)
{
    return engine.loadKbmFile (file, whyRefused);
}

//==============================================================================
juce::var TuningController::saveState() const
{
    const auto parameterMode = modeParameter();
    const bool parameterIsNewer = parameterMode != modeTaken.load (std::memory_order_acquire);
    return buildTuningState (engine, parameterIsNewer ? parameterMode : engine.getTuningMode());
}

void TuningController::restoreState (const juce::var& state)
{
    const auto mode = applyTuningState (engine, state).tuningMode;

    if (! mode.has_value())
        return;

    // Without a gesture: this is the state's value, not an edit.
    if (auto* parameter = parameters.getParameter (params::ID::tuningMode.id))
        parameter->setValueNotifyingHost (parameter->convertTo0to1 ((float) tuningModeIndex (*mode)));

    if (engine.getTuningMode() == *mode)
        modeTaken.store (*mode, std::memory_order_release);
}

} // namespace kvelisto
