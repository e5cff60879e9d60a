/*
 * Keeps a hosted plug-in processing and on screen the way a DAW does around an open editor.
 * AudioRunner calls HostedPlugin::processBlock on its own thread at the pace of the sample rate.
 * It takes MIDI that sendMidi queued under one lock and writes a mono mix into a fixed buffer
 * under another. ParameterLog records the change and gesture callbacks the processor reports.
 * EditorWindow creates the editor, shows it in a titled DocumentWindow or a bare Holder on the
 * desktop, and drives it with X pointer events and X screen grabs placed by the window's position
 * as X reports it. pumpUntil lets callers wait while the editor's timers and web view run, and the
 * /proc scans find the web view's helper processes.
 */
#include "EditorHost.h"

#include "X11Desktop.h"

#include <chrono>
#include <cmath>

#if JUCE_LINUX
# include <dirent.h>
# include <unistd.h>
#endif

namespace kvhost
{

//============================================================================== audio

AudioRunner::AudioRunner (HostedPlugin& p, double recordSeconds)
    : plugin (p)
{
    // The buffer holds recordSeconds of audio at the plug-in's rate, at least one sample, and a
    // rate below 1 counts as 1. For example, 20 s at 48000 Hz gives 960000 floats; run() never
    // grows it, so later samples are dropped once it is full.
    record.resize ((size_t) std::max (1.0, recordSeconds * std::max (1.0, p.sampleRate())));
    // Reserves room up front so that queuing a few messages in sendMidi does not have to grow the
    // buffer.
    pendingMidi.ensureSize (4096);
}

AudioRunner::~AudioRunner()
{
    // Joining here makes sure the audio thread has finished before the buffers and locks it uses
    // are destroyed.
    stop();
}

void AudioRunner::start()
{
    // exchange returns the old flag, so a second start() while running is a no-op and there is
    // never more than one audio thread.
    if (running.exchange (true))
        return;
    thread = std::thread ([this]
                          { run(); });
}

void AudioRunner::stop()
{
    // Only the call that flips running from true to false joins; run() sees the flag at its next
    // loop and returns, so the join waits about one block plus its sleep.
    if (! running.exchange (false))
        return;
    if (thread.joinable())
        thread.join();
}

void AudioRunner::sendMidi (const juce::MidiMessage& message)
{
    std::lock_guard<std::mutex> g (midiLock);
    // Resets the stamp so lastMidiDeliveredAtMs() reads 0 until the audio thread takes this
    // message; offset 0 puts it at the start of that block.
    midiDeliveredAt = 0;
    pendingMidi.addEvent (message, 0);
}

void AudioRunner::clearRecording()
{
    std::lock_guard<std::mutex> g (recordLock);
    // Only the write index goes back to 0; the old samples stay in record, but recording() copies
    // just the first `recorded` of them.
    recorded = 0;
}

std::vector<float> AudioRunner::recording() const
{
    std::lock_guard<std::mutex> g (recordLock);
    // The copy is taken under the lock, so the audio thread can go on writing while the caller
    // reads it.
    return std::vector<float> (record.begin(), record.begin() + (std::ptrdiff_t) recorded);
}

void AudioRunner::run()
{
    using clock = std::chrono::steady_clock;
    const int blockSize = std::max (1, plugin.maxBlockSize());
    // Real time per block, e.g. 512 samples at 48000 Hz is about 10.67 ms, the step each deadline
    // moves by.
    const auto blockDuration = std::chrono::duration_cast<clock::duration> (
        std::chrono::duration<double> ((double) blockSize / plugin.sampleRate()));

    // At least two channels, so even a plug-in reporting fewer outputs gets a usable buffer; the
    // mono mix divides by this count.
    juce::AudioBuffer<float> buffer (std::max (2, plugin.instance().getTotalNumOutputChannels()), blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    auto deadline = clock::now();

    while (running.load())
    {
        bool hadMidi = false;
        {
            std::lock_guard<std::mutex> g (midiLock);
            if (! pendingMidi.isEmpty())
            {
                // The swap keeps the locked section short; the block itself is processed outside
                // midiLock, so sendMidi never waits for the plug-in.
                midi.swapWith (pendingMidi);
                pendingMidi.clear();
                hadMidi = true;
            }
        }

        // The stamp is taken just before the block that carries the messages, which is what
        // lastMidiDeliveredAtMs() reports.
        if (hadMidi)
            midiDeliveredAt = juce::Time::currentTimeMillis();

        // The buffer is reused for every block, so it is zeroed first; otherwise a plug-in that
        // writes only some channels would leave the previous block's samples in the rest.
        buffer.clear();
        plugin.processBlock (buffer, midi);
        midi.clear();
        ++blocks;

        {
            std::lock_guard<std::mutex> g (recordLock);
            const int channels = buffer.getNumChannels();
            // Each frame is the average of all channels; a non-finite sum clears allFinite, and
            // nothing here ever sets it back.
            for (int i = 0; i < blockSize; ++i)
            {
                float sum = 0.0f;
                for (int ch = 0; ch < channels; ++ch)
                    sum += buffer.getSample (ch, i);
                if (! std::isfinite (sum))
                    allFinite = false;
                // Past the end of record the samples are dropped, but the finiteness check above
                // still runs for every frame.
                if (recorded < record.size())
                    record[recorded++] = sum / (float) channels;
            }
        }

        // Deadlines are absolute, so sleep jitter does not add up over many blocks; a lag of more
        // than 200 ms resets the schedule instead of running blocks back to back.
        deadline += blockDuration;
        const auto now = clock::now();
        if (deadline > now)
            std::this_thread::sleep_until (deadline);
        else if (now - deadline > std::chrono::milliseconds (200))
            deadline = now; // fell far behind (a loaded machine): don't race to catch up
    }
}

//============================================================================== parameters

ParameterLog::ParameterLog (juce::AudioProcessor& p) : processor (p)
{
    // The listener is registered for exactly the log's lifetime, so the processor never calls into
    // a destroyed log.
    processor.addListener (this);
}

ParameterLog::~ParameterLog()
{
    processor.removeListener (this);
}

std::vector<ParameterLog::Event> ParameterLog::events() const
{
    std::lock_guard<std::mutex> g (lock);
    // Callbacks may arrive from any thread that changes a parameter, so readers get a copy taken
    // under the lock.
    return log;
}

std::vector<ParameterLog::Event> ParameterLog::eventsFor (int index) const
{
    std::vector<Event> out;
    // One snapshot is taken through events() and filtered outside the lock.
    for (auto& e : events())
        if (e.index == index)
            out.push_back (e);
    return out;
}

void ParameterLog::clear()
{
    std::lock_guard<std::mutex> g (lock);
    log.clear();
}

void ParameterLog::add (Event e)
{
    std::lock_guard<std::mutex> g (lock);
    log.push_back (e);
}

void ParameterLog::audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value)
{
    add ({ Kind::change, index, value });
}

void ParameterLog::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index)
{
    // Gesture events carry no value; 0 fills the field.
    add ({ Kind::gestureBegin, index, 0.0f });
}

void ParameterLog::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index)
{
    add ({ Kind::gestureEnd, index, 0.0f });
}

//============================================================================== window

EditorWindow::EditorWindow (HostedPlugin& plugin, juce::Point<int> topLeft, Frame frame)
{
    // The window owns the editor from here on; close() deletes it. With no editor the constructor
    // stops here and isOpen() stays false.
    editor.reset (plugin.instance().createEditorIfNeeded());
    if (editor == nullptr)
        return;

    if (frame == Frame::titled)
    {
        // No title-bar buttons; setContentNonOwned with resize-to-fit sizes the window to the
        // editor while the editor stays owned by this object.
        titled = std::make_unique<juce::DocumentWindow> ("K-Velisto", juce::Colours::black, 0, true);
        titled->setUsingNativeTitleBar (true);
        titled->setContentNonOwned (editor.get(), true);
        titled->setTopLeftPosition (topLeft);
        titled->setVisible (true);
        titled->toFront (true);
        return;
    }

    // With no frame the Holder itself becomes the top-level window; its childBoundsChanged keeps
    // it as large as the editor.
    holder.setOpaque (true);
    holder.addAndMakeVisible (*editor);
    holder.setBounds (topLeft.x, topLeft.y, editor->getWidth(), editor->getHeight());
    holder.addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
    holder.setVisible (true);
    holder.toFront (true);
}

EditorWindow::~EditorWindow()
{
    close();
}

void EditorWindow::close()
{
    // The content is detached before the editor is deleted, and the window goes last, so neither
    // window refers to a deleted editor.
    if (titled != nullptr)
        titled->clearContentComponent();
    if (editor != nullptr)
    {
        holder.removeChildComponent (editor.get());
        editor.reset();
    }
    titled.reset();
    if (holder.isOnDesktop())
        holder.removeFromDesktop();
}

juce::Component& EditorWindow::top()
{
    // The component that owns the native window: the DocumentWindow when titled, else the Holder.
    return titled != nullptr ? static_cast<juce::Component&> (*titled) : holder;
}

const juce::Component& EditorWindow::top() const
{
    return titled != nullptr ? static_cast<const juce::Component&> (*titled) : holder;
}

juce::Rectangle<int> EditorWindow::screenBounds() const
{
    if (editor == nullptr)
        return {};
    int x = 0, y = 0;
    // The window's origin comes from X, because the window manager can move the window without
    // JUCE's bounds following. The editor's area inside the top component is offset by that
    // origin; if X gives no origin, JUCE's own screen bounds are used.
    if (const auto window = nativeWindow())
        if (x11::windowOrigin (window, x, y))
            return top().getLocalArea (editor.get(), editor->getLocalBounds()) + juce::Point<int> { x, y };
    return editor->getScreenBounds();
}

unsigned long EditorWindow::nativeWindow() const
{
    // On Linux the peer's native handle is the X window id, converted through an integer of
    // pointer size.
    if (auto* peer = top().getPeer())
        return (unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle();
    return 0;
}

void EditorWindow::hide()
{
    // Only the top-level window is hidden; the editor stays in it until close().
    top().setVisible (false);
}

juce::Point<int> EditorWindow::toScreen (juce::Point<int> local) const
{
    return screenBounds().getPosition() + local;
}

void EditorWindow::click (juce::Point<int> local, int holdMs)
{
    // The pauses let the pointer move arrive before the press, and holdMs separates press from
    // release.
    const auto p = toScreen (local);
    x11::movePointer (p.x, p.y);
    pumpMessages (30);
    x11::pressButton();
    pumpMessages (holdMs);
    x11::releaseButton();
    pumpMessages (30);
}

void EditorWindow::drag (juce::Point<int> from, juce::Point<int> to, int steps, int stepMs)
{
    const auto a = toScreen (from);
    const auto b = toScreen (to);
    x11::movePointer (a.x, a.y);
    pumpMessages (40);
    x11::pressButton();
    pumpMessages (stepMs);
    for (int i = 1; i <= steps; ++i)
    {
        // Linear steps from a to b. From (0,0) to (120,60) in 12 steps, step i lands on (10i, 5i);
        // with steps at 0 the loop is skipped and the drag presses and releases at `from`.
        const auto t = (float) i / (float) steps;
        x11::movePointer (juce::roundToInt ((float) a.x + (float) (b.x - a.x) * t),
                          juce::roundToInt ((float) a.y + (float) (b.y - a.y) * t));
        pumpMessages (stepMs);
    }
    x11::releaseButton();
    pumpMessages (40);
}

juce::Image EditorWindow::capture() const
{
    const auto area = screenBounds();
    // One 32-bit value per pixel, row by row, each read as a juce::Colour; an empty grab gives a
    // null image.
    const auto pixels = x11::grab (area.getX(), area.getY(), area.getWidth(), area.getHeight());
    if (pixels.empty())
        return {};

    juce::Image image (juce::Image::ARGB, area.getWidth(), area.getHeight(), false);
    juce::Image::BitmapData data (image, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
            data.setPixelColour (x, y, juce::Colour ((juce::uint32) pixels[(size_t) (y * area.getWidth() + x)]));
    return image;
}

//============================================================================== helpers

void pumpMessages (int milliseconds)
{
    // `done` is never true, so the loop runs the whole time and its result is always false.
    pumpUntil ([]
               { return false; },
               milliseconds);
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    // Each slice runs the dispatch loop for 1 to 10 ms, so `done` is checked at least that often.
    // Once time is up, `done` is asked once more, so a condition met during the last slice still
    // counts.
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    for (;;)
    {
        if (done())
            return true;
        const auto left = end - juce::Time::getMillisecondCounterHiRes();
        if (left <= 0)
            return done();
        juce::MessageManager::getInstance()->runDispatchLoopUntil ((int) std::min (10.0, std::max (1.0, left)));
    }
}

bool desktopTestsPossible()
{
    // All three must hold: a DISPLAY to connect to, a display JUCE can see, and X input and
    // capture support.
    return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty()
        && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr
        && x11::available();
}

std::vector<int> childProcesses (int parent)
{
    std::vector<int> children;
#if JUCE_LINUX
    // A parent of 0 means this process.
    const auto self = parent != 0 ? parent : (int) getpid();
    if (auto* dir = opendir ("/proc"))
    {
        while (auto* entry = readdir (dir))
        {
            const juce::String name (entry->d_name);
            // Only the numeric entries of /proc are processes.
            if (! name.containsOnly ("0123456789") || name.isEmpty())
                continue;
            const auto stat = juce::File ("/proc/" + name + "/stat").loadFileAsString();
            // "pid (comm) state ppid ...": the command may hold spaces, so read after the ')'.
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");
            // The text after ')' starts with a space, which yields an empty first token, so
            // fields[1] is the state and fields[2] is the parent pid.
            if (fields.size() > 2 && fields[2].getIntValue() == self)
                children.push_back (name.getIntValue());
        }
        closedir (dir);
    }
#endif
    return children;
}

std::vector<int> runningWebViewHelpers (int parent)
{
    std::vector<int> helpers;
#if JUCE_LINUX
    for (const auto pid : childProcesses (parent))
    {
        const juce::File proc ("/proc/" + juce::String (pid));
        const auto stat = proc.getChildFile ("stat").loadFileAsString();
        // The first character after the command name is the process state.
        const auto state = stat.fromLastOccurrenceOf (")", false, false).trim().substring (0, 1);
        // The arguments are separated by NULs, which a text read would stop at.
        juce::MemoryBlock args;
        proc.getChildFile ("cmdline").loadFileAsData (args);
        for (size_t i = 0; i < args.getSize(); ++i)
            if (args[i] == 0)
                args[i] = ' ';
        const auto commandLine = args.toString();
        // Zombie (Z) and dead (X) processes are left out, so a helper that has exited but is not
        // yet reaped no longer counts as running.
        if (state != "Z" && state != "X" && commandLine.contains ("--juce-gtkwebkitfork-child"))
            helpers.push_back (pid);
    }
#endif
    return helpers;
}

} // namespace kvhost
