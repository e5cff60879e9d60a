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

TuningController::TuningController (TuningEngine& e, juce::AudioProcessorValueTreeState& p, InstrumentEngine& i)
    : engine (e),
      parameters (p),
      instrument (i),
      masterTune (cachedValue (p, params::ID::masterTune)),
      pitchBendRange (cachedValue (p, params::ID::pitchBendRange)),
      tuningMode (cachedValue (p, params::ID::tuningMode)),
      octaveStretch (cachedValue (p, params::ID::octaveStretch))
{
    modeTaken.store (modeParameter(), std::memory_order_relaxed);
    degreesChosenFor = engine.getNotesPerPeriod();
    generationSeen.store (engine.getGeneration(), std::memory_order_relaxed);
}

TuningMode TuningController::modeParameter() const noexcept
{
    return tuningModeFromIndex ((int) tuningMode.get());
}

void TuningController::pushParameters() noexcept
{
    engine.setReferenceFrequency ((double) masterTune.get());
    engine.setPitchBendRange (pitchBendRange.get());
    engine.setOctaveStretch (octaveStretch.get());

    if (modeParameter() == engine.getTuningMode()
        && engine.getGeneration() == generationSeen.load (std::memory_order_acquire))
        return;

    // A change under way has handed the engine its tuning but maybe not yet moved the parameter:
    // the mode waits for the next block. The parameter is read under the lock, so that a change
    // that ended before is seen whole.
    std::unique_lock<std::mutex> lock (changeLock, std::try_to_lock);
    if (! lock.owns_lock() || changesUnderWay > 0)
        return;

    const auto mode = modeParameter();
    engine.setTuningMode (mode);
    if (engine.getTuningMode() == mode) // a busy engine may leave it to the next block
        modeTaken.store (mode, std::memory_order_release);

    followDegreeCountLocked();
}

//==============================================================================
void TuningController::beginChange()
{
    const std::lock_guard<std::mutex> lock (changeLock);
    ++changesUnderWay;
}

void TuningController::endChange()
{
    const std::lock_guard<std::mutex> lock (changeLock);
    if (--changesUnderWay == 0)
        followDegreeCountLocked();
}

void TuningController::beginStateRestore()
{
    restoring.store (true, std::memory_order_release);
    beginChange();
}

void TuningController::endStateRestore (std::optional<std::uint64_t> restoredDegrees)
{
    {
        const std::lock_guard<std::mutex> lock (changeLock);
        if (restoredDegrees.has_value())
        {
            // Chosen for the tuning restored with them: only noted as its number.
            instrument.setGlissCustomDegrees (*restoredDegrees);
            generationSeen.store (engine.getGeneration(), std::memory_order_release);
            if (const int count = engine.getNotesPerPeriod(); count > 0)
                degreesChosenFor = count;
        }
        restoring.store (false, std::memory_order_release);
    }
    endChange();
}

void TuningController::followDegreeCountLocked() noexcept
{
    // The generation before the count: a change after this look moves it again.
    const auto generation = engine.getGeneration();
    if (generation == generationSeen.load (std::memory_order_acquire))
        return;
    generationSeen.store (generation, std::memory_order_release);

    const int count = engine.getNotesPerPeriod();
    if (count <= 0 || count == degreesChosenFor)
        return;
    degreesChosenFor = count;

    constexpr auto everyDegree = ~std::uint64_t { 0 };
    if (instrument.exchangeGlissCustomDegrees (everyDegree) == everyDegree)
        return;

    const auto serial = (lastDegreesReset.load (std::memory_order_acquire) >> 32) + 1;
    lastDegreesReset.store ((serial << 32) | (std::uint32_t) count, std::memory_order_release);
}

TuningController::DegreesReset TuningController::getLastDegreesReset() const noexcept
{
    const auto word = lastDegreesReset.load (std::memory_order_acquire);
    return { (std::uint32_t) (word >> 32), (int) (std::uint32_t) word };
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

// Within a change: no block pushes the parameter's mode until the change ends.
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
    const Change change (*this);
    if (! engine.setIntervals (cents, name))
        return false;

    moveMode (TuningMode::custom);
    return true;
}

bool TuningController::editInterval (int index, double cents)
{
    const Change change (*this);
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
    const Change change (*this);
    engine.setTonic (tonic);
}

// Outside the list's indices the engine installs a one-note octave in the custom mode, and the
// parameters stay where they were: the next block hands the engine the parameter's mode again.
void TuningController::selectTemperament (int index)
{
    const Change change (*this);
    engine.setTemperamentPreset (index);
    setChoice (params::ID::temperamentPreset, index);

    if (index == 0)
        moveMode (TuningMode::twelveTone);
    else if (index >= 1 && index < customTemperament)
        moveMode (TuningMode::custom);
}

void TuningController::setOctaveStretch (float stretch)
{
    const Change change (*this);
    // The parameter first: a block in between pushes the new stretch itself.
    const auto& range = params::ID::octaveStretch;
    setNormalised (range, juce::jlimit (0.0f, 1.0f, (stretch - range.start) / (range.end - range.start)));
    engine.setOctaveStretch (juce::jlimit (range.start, range.end, stretch));
}

bool TuningController::installGeneratedScale (const std::vector<double>& cents, const juce::String& name)
{
    const Change change (*this);
    if (! engine.installScale (cents, name, TuningMode::custom, customTemperament))
        return false;

    moveMode (TuningMode::custom);
    return true;
}

bool TuningController::installLibraryScale (const std::vector<double>& cents, const juce::String& name)
{
    const Change change (*this);
    if (! engine.installScale (cents, name, TuningMode::custom, customTemperament))
        return false;

    moveMode (TuningMode::custom);
    setChoice (params::ID::temperamentPreset, customTemperament);
    return true;
}

bool TuningController::loadScalaFile (const juce::File& file, juce::String* whyRefused)
{
    const Change change (*this);
    if (! engine.loadSclFile (file, whyRefused))
        return false;

    moveMode (TuningMode::custom);
    setChoice (params::ID::temperamentPreset, customTemperament);
    return true;
}

bool TuningController::loadKeyboardMapFile (const juce::File& file, juce::String* whyRefused)
{
    const Change change (*this);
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
    const Change change (*this);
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
