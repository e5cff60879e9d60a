#pragma once

#include "tuning/ScalaExport.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace kvelisto
{

/** A Scala keyboard mapping: which scale degree lies on which key, and which key sounds at
    which frequency.

    mapSize 0 is the linear mapping: key (middleNote + k) plays degree k of the scale, and
    mappingEntries is empty. Otherwise mappingEntries holds exactly mapSize degrees, -1 marking
    an unmapped key, and key i of repetition r of the pattern (counted from middleNote) plays
    degree r x octaveDegree + mappingEntries[i]. Degree d of an n-note scale L with period P
    sounds L[d mod n] + floor (d / n) x P cents above degree 0.
*/
struct KeyboardMapping
{
    int mapSize = 12;
    int firstNote = 0;
    int lastNote = 127;
    int middleNote = 60;
    int referenceNote = 69;
    /** Hz at which referenceNote sounds while the instrument's A4 reference is 440 Hz. */
    double referenceFrequency = 440.0;
    /** Degrees one repetition of the pattern moves up; 0 or less: the number of notes of the
        scale the table is built from, whichever scale that is. */
    int octaveDegree = 12;
    std::vector<int> mappingEntries { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };

    static constexpr int maxMapSize = 1024;
    static constexpr int maxDegree = 1 << 20;

    /** True when the fields are consistent and within the limits the engine accepts. */
    bool isValid() const noexcept;

    bool operator== (const KeyboardMapping& other) const noexcept;
    bool operator!= (const KeyboardMapping& other) const noexcept { return ! operator== (other); }
};

/** Where the notes' frequencies come from: 12-tone equal temperament, the engine's own scale, or
    an MTS-ESP master (not connected: the engine's scale). Choice order of "tuningMode". */
enum class TuningMode
{
    twelveTone,
    custom,
    mtsEsp
};

/** The "tuningMode" choice index (or the number a saved tuning holds) as a mode and back; an
    index out of range takes the nearest mode. */
TuningMode tuningModeFromIndex (int index) noexcept;
constexpr int tuningModeIndex (TuningMode mode) noexcept { return static_cast<int> (mode); }

/**
    Gives every MIDI note its frequency.

    Threads: the audio thread reads the frequency table and the bend slots, writes bend slots
    and pushes the reference, bend range, stretch and mode once per block. None of these calls
    waits: the table is rebuilt under the mutex taken with try_lock, and when the message
    thread holds it the old table stays and the rebuild is retried by the next per-block setter
    call (or processPendingRebuild()). Every other operation runs on the message thread (or the
    host's state thread), takes the mutex normally and rebuilds before it returns.

    Rebuilds read their inputs and publish the whole table while holding the mutex, so rebuilds
    are serialised and the table always ends up computed from the latest inputs; a generation
    counter tells whether the published table is older than the latest input change.

    Every table entry is finite and positive: non-finite or absurd inputs are refused, and a
    note whose scale frequency would still be unusable falls back to its 12-tone frequency.
*/
class TuningEngine
{
public:
    static constexpr int numNotes = 128;
    static constexpr float noBend = 2.0f;
    /** Largest scale accepted: 1024 notes per period (1025 entries with the leading 0). */
    static constexpr int maxNotesPerPeriod = 1024;
    /** Interval values beyond this many cents (about 83 octaves) are refused as absurd. */
    static constexpr double maxAbsCents = 100000.0;

    TuningEngine();
    ~TuningEngine() = default;

    TuningEngine (const TuningEngine&) = delete;
    TuningEngine& operator= (const TuningEngine&) = delete;

    //==============================================================================
    // Reading (any thread unless noted). These are lock-free.
    double getReferenceFrequency() const noexcept { return referenceFrequency.load(); }
    float getPitchBendRange() const noexcept { return pitchBendRange.load(); }
    float getOctaveStretch() const noexcept { return octaveStretch.load(); }
    int getTemperamentIndex() const noexcept { return temperamentIndex.load(); }
    TuningMode getTuningMode() const noexcept { return tuningMode.load(); }
    int getTonic() const noexcept { return tonic.load(); }
    int getNotesPerPeriod() const noexcept { return notesPerPeriod.load(); }
    bool isKeyboardMappingActive() const noexcept { return keyboardMappingActive.load(); }

    /** The published table's frequency of the note (0..127), without its bend. */
    double getTableFrequency (int note) const noexcept { return frequencyTable[(size_t) note].load(); }
    /** The note's (0..127) bend slot: -1..1, or noBend. */
    float getNoteBend (int note) const noexcept { return noteBend[(size_t) note].load(); }

    /** Table frequency of the note (clamped to 0..127) with its bend slot applied. Lock-free. */
    double getFrequencyForNote (int note) const noexcept;

    /** Copies taken under the mutex (message thread: they allocate). */
    std::vector<double> getIntervals() const;
    std::vector<double> getTonicIntervals() const;
    juce::String getScaleName() const;
    KeyboardMapping getKeyboardMapping() const;

    /** "12-TET Standard" for 12-tone, "MTS-ESP (Not Connected)" for MTS-ESP, else the scale name. */
    juce::String getDisplayName() const;
    /** The same for a given mode instead of the engine's own. */
    juce::String getDisplayName (TuningMode mode) const;

    //==============================================================================
    // Audio thread (from the voices): bend slots.
    void setNoteBend (int note, float bend) noexcept;
    void clearNoteBend (int note) noexcept;

    //==============================================================================
    // Per-block setters: safe on the audio thread (never wait, never allocate), also
    // callable from the message thread. Each also retries a deferred rebuild.
    void setReferenceFrequency (double hz) noexcept;
    void setPitchBendRange (float semitones) noexcept;
    void setOctaveStretch (float factor) noexcept;
    /** Switching to the custom mode with a list of fewer than two entries installs 12-TET named
        "Custom" (without allocating); when the mutex is busy then, the mode stays as it was and
        the next call (the processor's next block) does it. */
    void setTuningMode (TuningMode mode) noexcept;

    /** Retries a rebuild that an earlier try_lock could not do. Never waits; returns true when
        the published table is up to date afterwards. */
    bool processPendingRebuild() noexcept;
    bool isRebuildPending() const noexcept;
    /** Counts the changes of what the table is built from (any thread, lock-free): while it
        stands, the tuning stands. */
    std::uint64_t getGeneration() const noexcept { return requestedGeneration.load (std::memory_order_acquire); }
    /** Counts the changes of the scale (its list or name) and of the keyboard mapping alone
        (any thread, lock-free): the reference, the stretch, the mode and the tonic leave it. */
    std::uint64_t getScaleGeneration() const noexcept { return scaleGeneration.load (std::memory_order_acquire); }

    //==============================================================================
    // Message thread (or the host's state thread). These take the mutex and rebuild.
    void setTonic (int newTonic);

    /** Installs a scale in cents (0 is put in front when the list doesn't start with it).
        Refuses (returns false, changes nothing) lists with non-finite or absurd values or more
        than maxNotesPerPeriod notes. Leaves the mode and the temperament index alone. */
    bool setIntervals (const std::vector<double>& cents, const juce::String& name);

    /** Edits one entry and switches to the custom mode. Index 0 and non-finite or absurd cents are
        refused (false, nothing changes); an index past the list changes no entry but still
        switches to the custom mode. A list of fewer than 2 entries is first replaced by 12-TET. */
    bool setSingleInterval (int index, double cents);

    /** Index 0..9: installs that temperament (12-tone mode for index 0, else custom); 10 records the
        choice only; any other index installs the one-note octave 0, 1200 with an empty name. */
    void setTemperamentPreset (int index);

    /** Derives the tonic-rotated list from the intervals; takes the mutex. */
    void rotateToTonic (int newTonic);

    /** Recomputes and publishes the table; waits for the mutex (not for the audio thread). */
    void rebuildFrequencyTable();

    /** Installs a scale, mode and temperament index in one step (the Scala, library and
        generator installers). Same refusals as setIntervals. */
    bool installScale (const std::vector<double>& cents, const juce::String& name,
                       TuningMode mode, int newTemperamentIndex);

    /** Replaces the keyboard mapping and activates it; refuses an invalid one. */
    bool setKeyboardMapping (const KeyboardMapping& mapping);
    /** Returns to the inactive identity mapping. */
    void clearKeyboardMapping();

    //==============================================================================
    // Scala files (message thread).
    // A refused file changes nothing; the reason ("line 7: pitch 3/0 is not a ratio", "file over
    // 1 MiB", ...) goes to *whyRefused when it is given.
    bool loadSclFile (const juce::File& file, juce::String* whyRefused = nullptr);
    bool loadKbmFile (const juce::File& file, juce::String* whyRefused = nullptr);
    /** The same readers on text in memory; fallbackName names a scale with no description. */
    bool loadSclText (std::string_view text, const juce::String& fallbackName, juce::String* whyRefused = nullptr);
    bool loadKbmText (std::string_view text, juce::String* whyRefused = nullptr);

    /** The scale and the keyboard map of what the engine plays now (in the 12-tone mode: 12-tone
        equal temperament). Loaded together into a fresh instance they play every key the same;
        without a loaded map the keyboard map is the linear one the engine plays, tonic and
        reference included. */
    juce::String exportScl() const;
    juce::String exportKbm() const;
    ScalaPair exportScalaPair() const;

    /** What every key plays now, in degrees of one scale (see PlayedTuning). */
    PlayedTuning describePlayedTuning() const;

    /** One pitch line in cents, or -1 for a line that is not a usable pitch. */
    static double parseSclPitch (const juce::String& line);

private:
    friend struct TuningEngineTestAccess;

    struct Inputs
    {
        double reference;
        double stretch;
        TuningMode mode;
        int tonic;
    };

    /** Where a loaded map's reference degree lies and what it sounds at. */
    struct MappedReference
    {
        const std::vector<double>* list = nullptr; // the list the entries address
        std::int64_t shift = 0;                    // degree 0 of that list in the unrotated one
        std::int64_t formalOctave = 12;
        std::int64_t degree = 0; // of `list`
        double cents = 0.0;
        double hz = 440.0;
    };

    struct ScaleNote
    {
        double hz;
        std::int64_t degree; // of the unrotated list
    };

    double twelveTone (int note, const Inputs& in) const noexcept;
    MappedReference mappedReferenceLocked (const Inputs& in) const noexcept;
    /** The note's frequency from the scale; nullopt when it plays its 12-tone pitch. */
    std::optional<ScaleNote> scaleNoteLocked (int note, const Inputs& in, const MappedReference& ref) const noexcept;
    double computeLocked (int note, const Inputs& in, const MappedReference& ref) const noexcept;
    PlayedTuning playedTuningLocked() const;
    Inputs readInputs() const noexcept;

    void rebuildLocked() noexcept;
    bool tryRebuild() noexcept;
    void markChanged() noexcept;

    void rotateLocked (int t) noexcept;
    void installTwelveToneFallbackLocked() noexcept;
    void refreshSpareNameLocked();
    bool installLocked (const std::vector<double>& cents, const juce::String& name);

    // Read by any thread without the mutex.
    std::atomic<double> referenceFrequency { 440.0 };
    std::atomic<float> pitchBendRange { 2.0f };
    std::atomic<float> octaveStretch { 1.0f };
    std::atomic<int> temperamentIndex { 0 };
    std::atomic<TuningMode> tuningMode { TuningMode::twelveTone };
    std::atomic<int> tonic { 0 };
    std::atomic<int> notesPerPeriod { 12 };
    std::atomic<bool> keyboardMappingActive { false };

    std::array<std::atomic<double>, numNotes> frequencyTable;
    std::array<std::atomic<float>, numNotes> noteBend;

    mutable std::mutex mutex;

    // Guarded by mutex. Both vectors keep a capacity of at least 16 so that installing the
    // 13-entry fallback on the audio thread never allocates.
    std::vector<double> intervals;
    std::vector<double> tonicIntervals;
    juce::String scaleName { "12-TET Standard" };
    // "Custom", ready to be swapped in on the audio thread without allocating; the name it
    // receives in exchange is released later on the message thread.
    juce::String spareCustomName { "Custom" };
    bool spareNameIsCustom = true;
    KeyboardMapping keyboardMapping;

    std::atomic<std::uint64_t> requestedGeneration { 1 };
    std::atomic<std::uint64_t> builtGeneration { 0 };
    std::atomic<std::uint64_t> scaleGeneration { 0 };
};

} // namespace kvelisto
