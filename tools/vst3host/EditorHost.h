#pragma once

// What a DAW does around an open editor, for the end-to-end editor tests and the
// `editor` command: keep the plug-in processing in real time on an audio thread, deliver MIDI,
// record the output, log the parameter changes and gestures the plug-in reports, show the
// editor in a window, and drive it with real X pointer input and screen captures.

#include "HostLib.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kvhost
{

/** Processes blocks at the pace of the sample rate on its own thread, like a DAW's audio
    callback, while the message thread runs the editor. */
class AudioRunner
{
public:
    explicit AudioRunner (HostedPlugin& plugin, double recordSeconds = 20.0);
    ~AudioRunner();

    void start();
    void stop();
    bool isRunning() const { return running.load(); }

    /** Queued for the start of the next block. */
    void sendMidi (const juce::MidiMessage& message);

    /** Wall-clock time (ms since 1970, as JavaScript's Date.now()) at which the block with the
        most recently sent MIDI began processing; 0 while it waits. */
    std::int64_t lastMidiDeliveredAtMs() const { return midiDeliveredAt.load(); }

    // clang-format off
    std::int64_t blocksProcessed() const   { return blocks.load(); }
    bool outputAllFinite() const           { return allFinite.load(); }
    // clang-format on

    /** The mono output from the last clearRecording() on (up to recordSeconds). */
    void clearRecording();
    std::vector<float> recording() const;

private:
    void run();

    HostedPlugin& plugin;
    std::thread thread;
    std::atomic<bool> running { false }, allFinite { true };
    std::atomic<std::int64_t> blocks { 0 }, midiDeliveredAt { 0 };

    mutable std::mutex midiLock, recordLock;
    juce::MidiBuffer pendingMidi;
    std::vector<float> record;
    size_t recorded = 0;
};

/** Parameter changes and gestures as the host receives them from the plug-in. */
class ParameterLog final : private juce::AudioProcessorListener
{
public:
    enum class Kind
    {
        change,
        gestureBegin,
        gestureEnd
    };
    struct Event
    {
        Kind kind;
        int index;
        float value;
    };

    explicit ParameterLog (juce::AudioProcessor& processor);
    ~ParameterLog() override;

    std::vector<Event> events() const;
    std::vector<Event> eventsFor (int parameterIndex) const;
    void clear();

private:
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override;
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override;
    void add (Event e);

    juce::AudioProcessor& processor;
    mutable std::mutex lock;
    std::vector<Event> log;
};

/** The plug-in's editor in a window of its own, the way a DAW shows it. Closing deletes the
    editor, as a DAW does when the user closes the window. */
class EditorWindow
{
public:
    enum class Frame
    {
        none,  // the editor is the whole window
        titled // a window with the desktop's title bar around the editor, as most DAWs show one
    };

    explicit EditorWindow (HostedPlugin& plugin, juce::Point<int> topLeft = { 40, 40 }, Frame frame = Frame::none);
    ~EditorWindow();

    // clang-format off
    bool isOpen() const   { return editor != nullptr; }
    juce::AudioProcessorEditor* getEditor() const   { return editor.get(); }
    // clang-format on

    /** The editor's area on the screen, read from X itself (window managers move windows). */
    juce::Rectangle<int> screenBounds() const;

    /** Real pointer input at a point of the editor (its own coordinates). */
    void click (juce::Point<int> local, int holdMs = 60);
    void drag (juce::Point<int> from, juce::Point<int> to, int steps = 12, int stepMs = 15);

    /** What the screen shows in the editor's area. */
    juce::Image capture() const;

    /** The X window of the window that holds the editor (0 when there is none). */
    unsigned long nativeWindow() const;

    /** Takes the window off the screen and leaves the editor in it, as some hosts do before
        they close an editor. */
    void hide();

    void close();

private:
    juce::Point<int> toScreen (juce::Point<int> local) const;
    juce::Component& top();
    const juce::Component& top() const;

    // The window's content: as large as the editor, whose size a scale change alters.
    struct Holder final : juce::Component
    {
        void childBoundsChanged (juce::Component* child) override
        {
            if (child != nullptr)
                setSize (child->getRight(), child->getBottom());
        }
    };

    Holder holder;
    std::unique_ptr<juce::DocumentWindow> titled;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

/** Runs the message loop for a while (the editor, its web view and timers live on it). */
void pumpMessages (int milliseconds);

/** Pumps until `done` is true or the time is up; returns `done`'s last answer. */
bool pumpUntil (const std::function<bool()>& done, int timeoutMs);

/** Whether X input and capture work on this display. */
bool desktopTestsPossible();

/** Process ids of the children of `parent` (0: this process) that are still there (zombies
    included). */
std::vector<int> childProcesses (int parent = 0);

/** The web views' helper processes that `parent` (0: this process) started and that still run
    (JUCE starts one per web view and ends it when the view goes). */
std::vector<int> runningWebViewHelpers (int parent = 0);

} // namespace kvhost
