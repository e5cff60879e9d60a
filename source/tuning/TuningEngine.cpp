/*
 * Computes a frequency for every MIDI note from a scale in cents, an optional keyboard mapping, a
 * tonic, an A4 reference and an octave stretch. The results are published in an atomic table that
 * the audio thread reads without locking. Scale and mapping edits change their inputs under the
 * mutex, call markChanged to raise requestedGeneration, and rebuild. The atomic setters store
 * their value and call tryRebuild, which takes the mutex only when it is free; otherwise the
 * rebuild stays pending for processPendingRebuild to retry. builtGeneration records which request
 * the table reflects. rotateLocked derives tonicIntervals from intervals, and scaleNoteLocked
 * feeds both the table builder and playedTuningLocked.
 */
#include "tuning/TuningEngine.h"
#include "tuning/TemperamentPresets.h"

#include <algorithm>
#include <cmath>

namespace kvelisto
{

// The audio thread loads and stores these atomics, so each one must compile to plain lock-free
// instructions rather than a hidden lock.
static_assert (std::atomic<double>::is_always_lock_free, "table entries must be lock-free");
static_assert (std::atomic<float>::is_always_lock_free, "bend slots must be lock-free");
static_assert (std::atomic<std::uint64_t>::is_always_lock_free, "generations must be lock-free");
static_assert (std::atomic<TuningMode>::is_always_lock_free, "the audio thread reads and sets the mode");

namespace
{
// Reserving 16 entries lets installTwelveToneFallbackLocked resize to 13 without allocating.
// Capacity never shrinks on clear or a smaller assign, so the reserve lasts.
constexpr int reservedIntervalCapacity = 16;

// Rounds toward minus infinity, so that k - floorDiv (k, d) * d is always in 0..d-1.
std::int64_t floorDiv (std::int64_t a, std::int64_t b) noexcept
{
    // Example: floorDiv(-1, 12) gives q = 0, a non-zero remainder and opposite signs, so the
    // result is -1. The key just below the origin is therefore degree 11 of the previous period,
    // not degree -1.
    const auto q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool isUsableCents (double c) noexcept
{
    return std::isfinite (c) && std::abs (c) <= TuningEngine::maxAbsCents;
}

// Cents of scale degree `degree` of list L (d notes, period P = L[d]), counted across periods.
double degreeCents (const std::vector<double>& list, std::int64_t degree) noexcept
{
    // Needs at least two entries, or d is 0. Example for 0, 100, ..., 1200 and degree -1: q = -1
    // and r = 11, so the result is -1200 + 1100 = -100.
    const auto d = (std::int64_t) list.size() - 1;
    const auto q = floorDiv (degree, d);
    const auto r = degree - q * d;
    return (double) q * list[(size_t) d] + list[(size_t) r];
}
} // namespace

//==============================================================================
TuningMode tuningModeFromIndex (int index) noexcept
{
    // Indices below 0 become 0 and indices above 2 become 2 before the cast.
    return static_cast<TuningMode> (juce::jlimit (0, 2, index));
}

//==============================================================================
bool KeyboardMapping::isValid() const noexcept
{
    // Checks the same bounds that parseKbmText enforces. A -1 entry marks an unmapped key, and
    // scaleNoteLocked treats any negative entry that way.
    if (mapSize < 0 || mapSize > maxMapSize)
        return false;

    if ((int) mappingEntries.size() != mapSize)
        return false;

    for (auto n : { firstNote, lastNote, middleNote, referenceNote })
        if (n < 0 || n > 127)
            return false;

    if (! std::isfinite (referenceFrequency) || referenceFrequency <= 0.0 || referenceFrequency > 1.0e6)
        return false;

    if (octaveDegree > maxDegree || octaveDegree < -maxDegree)
        return false;

    for (auto e : mappingEntries)
        if (e < -1 || e > maxDegree)
            return false;

    return true;
}

bool KeyboardMapping::operator== (const KeyboardMapping& o) const noexcept
{
    // The frequency is compared exactly, so two mappings that differ only by rounding count as
    // different.
    return mapSize == o.mapSize && firstNote == o.firstNote && lastNote == o.lastNote
        && middleNote == o.middleNote && referenceNote == o.referenceNote
        && juce::exactlyEqual (referenceFrequency, o.referenceFrequency) && octaveDegree == o.octaveDegree
        && mappingEntries == o.mappingEntries;
}

//==============================================================================
TuningEngine::TuningEngine()
{
    for (auto& b : noteBend)
        b.store (noBend, std::memory_order_relaxed);

    // Each slot gets a real frequency before the rebuild at the end of the constructor replaces
    // it, so no reader can meet an unset value.
    for (auto& f : frequencyTable)
        f.store (440.0, std::memory_order_relaxed);

    intervals.reserve (reservedIntervalCapacity);
    tonicIntervals.reserve (reservedIntervalCapacity);

    // The default scale is 12-TET: 0, 100, ..., 1200, giving 13 entries and 12 notes.
    for (int i = 0; i <= 12; ++i)
        intervals.push_back (100.0 * i);

    tonicIntervals.assign (intervals.begin(), intervals.end());

    {
        std::lock_guard<std::mutex> lock (mutex);
        keyboardMapping = KeyboardMapping();
    }

    rebuildFrequencyTable();
}

//==============================================================================
double TuningEngine::getFrequencyForNote (int note) const noexcept
{
    // Any int is clamped to a valid slot. Each slot is loaded on its own, without ordering against
    // a rebuild.
    const auto n = (size_t) juce::jlimit (0, numNotes - 1, note);
    const auto f = frequencyTable[n].load (std::memory_order_relaxed);
    // The bend is applied when read. For example, b = 0.5 with a range of 2 semitones multiplies f
    // by exp2(1/12), about 1.0595. The table itself never holds bends.
    const auto b = noteBend[n].load (std::memory_order_relaxed);

    // A NaN slot fails both comparisons and counts as no bend.
    if (b >= -1.0f && b <= 1.0f)
        return f * std::exp2 ((double) (b * pitchBendRange.load (std::memory_order_relaxed)) / 12.0);

    return f;
}

std::vector<double> TuningEngine::getIntervals() const
{
    std::lock_guard<std::mutex> lock (mutex);
    // Returns a copy made under the mutex, so the caller never sees a half-edited list.
    return { intervals.begin(), intervals.end() };
}

std::vector<double> TuningEngine::getTonicIntervals() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return { tonicIntervals.begin(), tonicIntervals.end() };
}

juce::String TuningEngine::getScaleName() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return scaleName;
}

KeyboardMapping TuningEngine::getKeyboardMapping() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return keyboardMapping;
}

juce::String TuningEngine::getDisplayName() const
{
    // Reads the mode atomically. Only the custom-scale case then takes the mutex, inside
    // getScaleName.
    return getDisplayName (tuningMode.load());
}

juce::String TuningEngine::getDisplayName (TuningMode mode) const
{
    if (mode == TuningMode::twelveTone)
        return "12-TET Standard";

    if (mode == TuningMode::mtsEsp)
        return "MTS-ESP (Not Connected)";

    return getScaleName();
}

//==============================================================================
void TuningEngine::setNoteBend (int note, float bend) noexcept
{
    // A NaN bend leaves the previous bend in place. Other values are clamped to ±1.
    if (std::isnan (bend))
        return;

    noteBend[(size_t) juce::jlimit (0, numNotes - 1, note)].store (juce::jlimit (-1.0f, 1.0f, bend),
                                                                   std::memory_order_relaxed);
}

void TuningEngine::clearNoteBend (int note) noexcept
{
    noteBend[(size_t) juce::jlimit (0, numNotes - 1, note)].store (noBend, std::memory_order_relaxed);
}

//==============================================================================
void TuningEngine::setReferenceFrequency (double hz) noexcept
{
    // The value is clamped to 400..480 Hz. A change of 0.01 Hz or less is ignored: 440.005 after
    // 440 neither marks a change nor rebuilds.
    if (std::isfinite (hz))
    {
        hz = juce::jlimit (400.0, 480.0, hz);

        if (std::abs (hz - referenceFrequency.load()) > 0.01)
        {
            referenceFrequency.store (hz);
            markChanged();
            tryRebuild();
            return;
        }
    }

    // Calls that change nothing still retry a pending rebuild. A caller that sets these values
    // every block therefore finishes a rebuild that an earlier attempt could not run.
    processPendingRebuild();
}

void TuningEngine::setPitchBendRange (float semitones) noexcept
{
    // The range is applied when a frequency is read, so no rebuild.
    if (std::isfinite (semitones))
        pitchBendRange.store (juce::jlimit (1.0f, 48.0f, semitones));

    processPendingRebuild();
}

void TuningEngine::setOctaveStretch (float factor) noexcept
{
    if (std::isfinite (factor))
    {
        // Clamped to 0.95..1.25. A change of 0.001 or less is ignored.
        factor = juce::jlimit (0.95f, 1.25f, factor);

        if (std::abs (factor - octaveStretch.load()) > 0.001f)
        {
            octaveStretch.store (factor);
            markChanged();
            tryRebuild();
            return;
        }
    }

    processPendingRebuild();
}

void TuningEngine::setTuningMode (TuningMode mode) noexcept
{
    if (mode == tuningMode.load())
    {
        processPendingRebuild();
        return;
    }

    // The custom mode replaces a list of fewer than two entries by 12-TET, which needs the mutex. When
    // it is busy the mode stays as it was: the processor pushes the mode again next block.
    if (mode == TuningMode::custom && notesPerPeriod.load() < 1)
    {
        std::unique_lock<std::mutex> lock (mutex, std::try_to_lock);

        if (! lock.owns_lock())
            return;

        // The atomic count read above may be stale, so the list size is checked again while the
        // lock is held.
        if (intervals.size() < 2)
            installTwelveToneFallbackLocked();

        tuningMode.store (mode);
        markChanged();
        // The mutex is already held, so the rebuild runs directly instead of through tryRebuild.
        rebuildLocked();
        return;
    }

    tuningMode.store (mode);
    markChanged();
    tryRebuild();
}

bool TuningEngine::processPendingRebuild() noexcept
{
    // Returns true when the table is current. It returns false when the mutex was busy, or when
    // another change arrived while the rebuild was running.
    if (! isRebuildPending())
        return true;

    return tryRebuild() && ! isRebuildPending();
}

bool TuningEngine::isRebuildPending() const noexcept
{
    // Acquire loads pair with the release store at the end of rebuildLocked.
    return builtGeneration.load (std::memory_order_acquire) < requestedGeneration.load (std::memory_order_acquire);
}

//==============================================================================
void TuningEngine::setTonic (int newTonic)
{
    newTonic = juce::jlimit (0, 11, newTonic);

    std::lock_guard<std::mutex> lock (mutex);

    if (newTonic == tonic.load())
        return;

    // Prepares the spare "Custom" string on this non-audio path, so a later
    // installTwelveToneFallbackLocked can swap it in without allocating. The same call recurs on
    // every editing path below.
    refreshSpareNameLocked();
    tonic.store (newTonic);
    rotateLocked (newTonic);
    markChanged();
    rebuildLocked();
}

bool TuningEngine::setIntervals (const std::vector<double>& cents, const juce::String& name)
{
    std::lock_guard<std::mutex> lock (mutex);

    // A refused list leaves the scale, name, mode and table untouched.
    if (! installLocked (cents, name))
        return false;

    markChanged();
    rebuildLocked();
    return true;
}

bool TuningEngine::installScale (const std::vector<double>& cents, const juce::String& name,
                                 TuningMode mode, int newTemperamentIndex)
{
    std::lock_guard<std::mutex> lock (mutex);

    if (! installLocked (cents, name))
        return false;

    // The mode and temperament index change under the same lock and with the same single rebuild
    // as the scale, so no table mixes the new scale with the old mode.
    tuningMode.store (mode);
    temperamentIndex.store (newTemperamentIndex);
    markChanged();
    rebuildLocked();
    return true;
}

bool TuningEngine::setSingleInterval (int index, double cents)
{
    // Entry 0 is the scale's origin: every other degree is measured from it.
    if (index == 0 || ! isUsableCents (cents))
        return false;

    std::lock_guard<std::mutex> lock (mutex);
    refreshSpareNameLocked();

    if (intervals.size() < 2)
    {
        installTwelveToneFallbackLocked();
        // The fallback may have swapped the spare name into scaleName, so a fresh spare is
        // prepared.
        refreshSpareNameLocked();
    }

    // An index past the end, or a negative one, changes no entry but still switches to custom
    // mode, rebuilds and returns false. On a 12-note list, index 12 sets the period and index 13
    // changes nothing.
    const bool changed = index > 0 && index < (int) intervals.size();

    if (changed)
    {
        intervals[(size_t) index] = cents;
        // scaleGeneration counts edits to the scale or mapping. It is separate from
        // requestedGeneration, which tracks rebuilds.
        scaleGeneration.fetch_add (1, std::memory_order_acq_rel);
    }

    rotateLocked (tonic.load());
    tuningMode.store (TuningMode::custom);
    markChanged();
    rebuildLocked();
    return changed;
}

void TuningEngine::setTemperamentPreset (int index)
{
    // The index is stored before the lock. The custom index returns without touching the scale.
    temperamentIndex.store (index);

    if (index == customTemperamentIndex)
        return;

    std::vector<double> list;
    juce::String name;

    if (index >= 0 && index < numTemperamentPresets)
    {
        const auto& preset = getTemperamentPresets()[(size_t) index];
        list.assign (preset.cents.begin(), preset.cents.end());
        list.push_back (preset.period);
        name = preset.scaleName;
    }
    else
    {
        // An out-of-range index installs [1200]. installLocked prepends 0, giving [0, 1200]: one
        // note per period with an empty name.
        list.push_back (1200.0);
    }

    std::lock_guard<std::mutex> lock (mutex);
    installLocked (list, name);
    // Preset 0 (12-TET) selects the plain twelve-tone mode. Every other preset selects custom.
    tuningMode.store (index == 0 ? TuningMode::twelveTone : TuningMode::custom);
    markChanged();
    rebuildLocked();
}

void TuningEngine::rotateToTonic (int newTonic)
{
    std::lock_guard<std::mutex> lock (mutex);
    // Rotates for the given tonic without storing it and without rebuilding. The table stays
    // pending until a later rebuild runs.
    rotateLocked (newTonic);
    markChanged();
}

void TuningEngine::rebuildFrequencyTable()
{
    std::lock_guard<std::mutex> lock (mutex);
    rebuildLocked();
}

bool TuningEngine::setKeyboardMapping (const KeyboardMapping& mapping)
{
    // An invalid mapping is refused before the lock, and nothing changes.
    if (! mapping.isValid())
        return false;

    std::lock_guard<std::mutex> lock (mutex);
    refreshSpareNameLocked();
    keyboardMapping = mapping;
    keyboardMappingActive.store (true);
    scaleGeneration.fetch_add (1, std::memory_order_acq_rel);
    markChanged();
    rebuildLocked();
    return true;
}

void TuningEngine::clearKeyboardMapping()
{
    std::lock_guard<std::mutex> lock (mutex);
    refreshSpareNameLocked();
    keyboardMapping = KeyboardMapping();
    keyboardMappingActive.store (false);
    scaleGeneration.fetch_add (1, std::memory_order_acq_rel);
    markChanged();
    rebuildLocked();
}

//==============================================================================
TuningEngine::Inputs TuningEngine::readInputs() const noexcept
{
    // Each input is loaded on its own, so a concurrent setter can change one field between two
    // loads.
    return { referenceFrequency.load(), (double) octaveStretch.load(), tuningMode.load(), tonic.load() };
}

double TuningEngine::twelveTone (int note, const Inputs& in) const noexcept
{
    // Example: note 81 with a stretch of 1 gives 440 × 2 = 880 Hz. With a stretch of 1.01 it gives
    // 440 × 2^1.01, about 886.1 Hz.
    return in.reference * std::exp2 ((note - 69) * in.stretch / 12.0);
}

TuningEngine::MappedReference TuningEngine::mappedReferenceLocked (const Inputs& in) const noexcept
{
    // The tonic picks the rotation the entries address; the mapping's reference note sounds at
    // its own frequency, moved by the A4 reference so the tuning knob still detunes. An entry e
    // of the rotated list is degree e + shift of the unrotated one.
    const auto& map = keyboardMapping;
    // Callers ensure at least two entries, so d is at least 1. tonic % d matches rotateLocked:
    // tonic 9 on a 7-note scale gives a shift of 2.
    const auto d = (std::int64_t) intervals.size() - 1;
    MappedReference ref;
    ref.list = in.tonic != 0 ? &tonicIntervals : &intervals;
    ref.shift = in.tonic != 0 ? in.tonic % d : 0;
    // A formal octave of 0 or less counts as the current scale size.
    ref.formalOctave = map.octaveDegree > 0 ? (std::int64_t) map.octaveDegree : d;
    // Example: a mapping reference of 261.63 Hz with A4 at 445 sounds at 261.63 × 445 / 440, about
    // 264.6 Hz.
    ref.hz = map.referenceFrequency * (in.reference / 440.0);

    const std::int64_t kr = map.referenceNote - map.middleNote;

    if (map.mapSize <= 0)
    {
        ref.degree = kr;
    }
    else
    {
        const std::int64_t m = map.mapSize;
        const auto oRef = floorDiv (kr, m);
        // Example: map size 12, middle 60, reference 57. Then kr = -3, oRef = -1 and slot 9, so
        // the degree is -formalOctave + entry 9. A -1 entry counts as 0 here.
        ref.degree = oRef * ref.formalOctave + std::max (0, map.mappingEntries[(size_t) (kr - oRef * m)]);
    }

    // Every mapped key is measured relative to these cents, so the reference key itself sounds at
    // exactly ref.hz.
    ref.cents = degreeCents (*ref.list, ref.degree);
    return ref;
}

std::optional<TuningEngine::ScaleNote> TuningEngine::scaleNoteLocked (int note, const Inputs& in, const MappedReference& ref) const noexcept
{
    // A list without a period yields no scale note, and computeLocked then falls back to 12-TET.
    if (intervals.size() < 2)
        return std::nullopt;

    const bool mapped = keyboardMappingActive.load();
    const auto& map = keyboardMapping;

    // Keys outside firstNote..lastNote play their 12-tone pitch.
    if (mapped && (note < map.firstNote || note > map.lastNote))
        return std::nullopt;

    ScaleNote result;

    if (! mapped)
    {
        // Degree 0 on note 60 + tonic, sounding at that note's 12-tone pitch.
        const auto d = (std::int64_t) intervals.size() - 1;
        const std::int64_t k = note - (60 + in.tonic);
        const auto q = floorDiv (k, d);
        const auto r = k - q * d;
        const double cents = (double) q * intervals.back() + intervals[(size_t) r];
        // Example on 12-TET with tonic 2 and note 59: k = -3, q = -1, r = 9, so cents = -300. The
        // result is 440 × 2^(-7/12) × 2^(-300/1200), about 246.94 Hz.
        result.hz = in.reference * std::exp2 ((in.tonic - 9) * in.stretch / 12.0) * std::exp2 (cents * in.stretch / 1200.0);
        result.degree = k;
    }
    else
    {
        std::int64_t degree = 0;

        if (map.mapSize <= 0)
        {
            // With map size 0 or less, each key is its own degree, counted from the middle note.
            degree = note - map.middleNote;
        }
        else
        {
            // Key i of repetition o of the pattern plays degree o x formal octave + entry i, so
            // a pattern smaller or larger than the scale walks through the scale's own degrees.
            // A formal octave of 0 is the size of this scale, whichever was current at the load.
            const std::int64_t m = map.mapSize;
            const std::int64_t k = note - map.middleNote;
            const auto o = floorDiv (k, m);
            // Example: map size 7, middle 60, note 50. Then k = -10, o = -2 and slot 4, so the
            // degree is -2 × formal octave + entry 4.
            const auto e = map.mappingEntries[(size_t) (k - o * m)];

            if (e < 0)
                return std::nullopt;

            degree = o * ref.formalOctave + e;
        }

        // Only the distance from the reference degree is stretched, so the reference pitch stays
        // fixed under any stretch.
        result.hz = ref.hz * std::exp2 ((degreeCents (*ref.list, degree) - ref.cents) * in.stretch / 1200.0);
        // Adding the shift reports the degree in steps of the unrotated scale.
        result.degree = degree + ref.shift;
    }

    // A non-finite or non-positive pitch yields no scale note, and that key plays its 12-tone
    // pitch instead.
    if (! (std::isfinite (result.hz) && result.hz > 0.0))
        return std::nullopt;

    return result;
}

double TuningEngine::computeLocked (int note, const Inputs& in, const MappedReference& ref) const noexcept
{
    if (const auto scaleNote = scaleNoteLocked (note, in, ref))
        return scaleNote->hz;

    return twelveTone (note, in);
}

PlayedTuning TuningEngine::playedTuningLocked() const
{
    const auto in = readInputs();
    PlayedTuning played;
    played.stretch = in.stretch;
    played.a4 = in.reference;

    // A scale description is built only outside twelve-tone mode and when the list has a period.
    // Otherwise, or when no key yields a scale note, the 12-TET description below is used.
    if (in.mode != TuningMode::twelveTone && intervals.size() >= 2)
    {
        const auto d = (int) intervals.size() - 1;
        played.name = scaleName;
        played.intervals.assign (intervals.begin(), intervals.end());
        bool anyKey = false;
        const auto ref = mappedReferenceLocked (in);

        for (int n = 0; n < numNotes; ++n)
        {
            if (const auto scaleNote = scaleNoteLocked (n, in, ref))
            {
                played.degrees[(size_t) n] = scaleNote->degree;
                anyKey = true;
            }
        }

        if (! keyboardMappingActive.load())
        {
            played.referenceNote = 60 + in.tonic;
            played.referenceDegree = 0;
            played.referenceFrequency = in.reference * std::exp2 ((in.tonic - 9) * in.stretch / 12.0);
            // The fields follow the same order as the mapped branch: pattern size d, middle 60 +
            // tonic, octave d, keys 0..127.
            played.layout = { d, 60 + in.tonic, d, 0, 127 };
        }
        else
        {
            const auto& map = keyboardMapping;
            played.referenceNote = map.referenceNote;
            played.referenceDegree = ref.degree + ref.shift;
            played.referenceFrequency = ref.hz;

            // The loaded map's shape, told in degrees of the unrotated scale.
            auto& layout = played.layout;
            layout = { std::max (0, map.mapSize), map.middleNote, map.octaveDegree, map.firstNote, map.lastNote };

            if (map.mapSize <= 0)
            {
                // Degree 0 lies `shift` keys below the middle note, or whole periods from there.
                layout.middleNote = map.middleNote - (int) ref.shift;

                // Example: middle 2 with a shift of 5 on 12 notes gives -3, which wraps to 9.
                while (layout.middleNote < 0)
                    layout.middleNote += d;

                layout.octaveDegree = juce::jlimit (0, d, map.octaveDegree);
            }
            else if (map.octaveDegree <= 0)
            {
                // Reports 0 when the pattern size equals the scale size, otherwise the scale size
                // d, matching the meaning of a formal octave of 0 or less.
                layout.octaveDegree = map.mapSize == d ? 0 : d;
            }
        }

        if (anyKey)
            return played;

        // The scale produced no usable key, so the description is reset and rebuilt as plain
        // 12-TET.
        played = {};
        played.stretch = in.stretch;
        played.a4 = in.reference;
    }

    // Every key plays its 12-tone pitch.
    played.name = "12-TET Standard";

    for (int i = 0; i <= 12; ++i)
        played.intervals.push_back (100.0 * i);

    for (int n = 0; n < numNotes; ++n)
        played.degrees[(size_t) n] = n - 60;

    played.referenceNote = 69;
    played.referenceDegree = 9;
    played.referenceFrequency = in.reference;
    played.layout = {};
    return played;
}

void TuningEngine::markChanged() noexcept
{
    // Every input change raises the count. A rebuild that read the count earlier then leaves the
    // table pending.
    requestedGeneration.fetch_add (1, std::memory_order_acq_rel);
}

void TuningEngine::rebuildLocked() noexcept
{
    // The generation is read before the inputs: a change stored after this point bumps the
    // generation again and so leaves the rebuild pending.
    const auto generation = requestedGeneration.load (std::memory_order_acquire);
    const auto in = readInputs();

    // The whole table is computed into a local array first and published only after the generation
    // check.
    std::array<double, numNotes> table;

    if (in.mode == TuningMode::twelveTone || intervals.size() < 2)
    {
        for (int n = 0; n < numNotes; ++n)
            table[(size_t) n] = twelveTone (n, in);
    }
    else
    {
        const auto ref = mappedReferenceLocked (in);

        for (int n = 0; n < numNotes; ++n)
            table[(size_t) n] = computeLocked (n, in, ref);
    }

    // A table built from an older generation than the one already published is dropped.
    if (generation < builtGeneration.load (std::memory_order_acquire))
        return;

    for (int n = 0; n < numNotes; ++n)
        frequencyTable[(size_t) n].store (table[(size_t) n], std::memory_order_relaxed);

    // The release store pairs with the acquire loads in isRebuildPending, so a reader that sees
    // the new generation also sees the stored table.
    builtGeneration.store (generation, std::memory_order_release);
}

bool TuningEngine::tryRebuild() noexcept
{
    // Never blocks. A busy mutex returns false and leaves the rebuild pending.
    std::unique_lock<std::mutex> lock (mutex, std::try_to_lock);

    if (! lock.owns_lock())
        return false;

    rebuildLocked();
    return true;
}

void TuningEngine::rotateLocked (int t) noexcept
{
    const auto size = intervals.size();

    if (size >= 2 && t != 0)
    {
        const auto n = (int) size - 1;
        const auto period = intervals.back();
        // Example: for 0, 200, 400, 500, 700, 900, 1100, 1200 and t = 2, the base is 400. The
        // wrapped entries 0 and 200 gain the period, giving 0, 100, 300, 500, 700, 800, 1000,
        // 1200. A negative t such as -1 on 7 notes becomes 6.
        auto s = t % n;

        if (s < 0)
            s += n;

        const auto base = intervals[(size_t) s];
        tonicIntervals.resize (size);
        tonicIntervals[0] = 0.0;

        for (int i = 1; i < n; ++i)
        {
            const auto j = (s + i) % n;
            tonicIntervals[(size_t) i] = intervals[(size_t) j] + (j < s ? period : 0.0) - base;
        }

        tonicIntervals[(size_t) n] = period;
    }
    else
    {
        tonicIntervals.assign (intervals.begin(), intervals.end());
    }
}

void TuningEngine::installTwelveToneFallbackLocked() noexcept
{
    // Within the reserved capacity: no allocation, so this may run on the audio thread.
    intervals.resize (13);

    for (size_t i = 0; i < 13; ++i)
        intervals[i] = 100.0 * (double) i;

    notesPerPeriod.store (12);
    scaleGeneration.fetch_add (1, std::memory_order_acq_rel);

    // Swaps the prepared string in instead of assigning one, so no allocation happens here.
    // refreshSpareNameLocked must refill the spare before it can be used again.
    if (spareNameIsCustom)
    {
        scaleName.swapWith (spareCustomName);
        spareNameIsCustom = false;
    }

    rotateLocked (tonic.load());
}

void TuningEngine::refreshSpareNameLocked()
{
    if (! spareNameIsCustom)
    {
        // The string allocation happens here, on the locked paths that are not meant for the audio
        // thread.
        spareCustomName = "Custom";
        spareNameIsCustom = true;
    }
}

bool TuningEngine::installLocked (const std::vector<double>& cents, const juce::String& name)
{
    // A list that already starts at 0 may hold maxNotesPerPeriod + 1 entries. One without a
    // leading 0 may hold one fewer, because 0 is prepended.
    if ((int) cents.size() > maxNotesPerPeriod + 1)
        return false;

    // Any non-finite value, or any value beyond maxAbsCents, refuses the whole list before any
    // state changes.
    if (! std::all_of (cents.begin(), cents.end(), isUsableCents))
        return false;

    // Example: twelve values 100..1200 gain a leading 0 and become 13 entries, or 12 notes. An
    // empty list becomes [0] with a count of 0, and rebuilds then use 12-TET.
    const bool needsZero = cents.empty() || ! juce::exactlyEqual (cents.front(), 0.0);

    if (needsZero && (int) cents.size() > maxNotesPerPeriod)
        return false;

    refreshSpareNameLocked();

    intervals.clear();

    if (needsZero)
        intervals.push_back (0.0);

    intervals.insert (intervals.end(), cents.begin(), cents.end());
    notesPerPeriod.store ((int) intervals.size() - 1);
    scaleName = name;
    scaleGeneration.fetch_add (1, std::memory_order_acq_rel);
    rotateLocked (tonic.load());
    return true;
}

} // namespace kvelisto
