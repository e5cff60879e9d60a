#include "IdleCpu.h"

#include "EditorHost.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <map>
#include <set>

#if JUCE_LINUX
# include <unistd.h>
#endif

namespace juce::detail
{
// JUCE's own step of its message loop: waits for the next event (without polling) and handles
// it. MessageManager::runDispatchLoopUntil wakes every millisecond on Linux, which would be
// counted as the editor's cost; a DAW's message loop sleeps until something happens.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace kvhost
{

namespace
{

// CPU time (user and system, all threads) a process has used so far, in clock ticks; -1 when
// it is gone.
long long cpuTicksOf (int pid)
{
#if JUCE_LINUX
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    // "pid (comm) state ppid ...": the command may hold spaces, so count after the last ')';
    // utime and stime are the 14th and 15th fields, the 12th and 13th after the command.
    const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
    if (fields.size() < 13 || fields[0] == "Z")
        return -1;
    return fields[11].getLargeIntValue() + fields[12].getLargeIntValue();
#else
    juce::ignoreUnused (pid);
    return -1;
#endif
}

int ownPid()
{
#if JUCE_LINUX
    return (int) getpid();
#else
    return 0;
#endif
}

double ticksPerSecond()
{
#if JUCE_LINUX
    return (double) sysconf (_SC_CLK_TCK);
#else
    return 100.0;
#endif
}

// Every process below this one: the web view's helper and the processes it started.
std::vector<int> descendants()
{
    std::vector<int> all;
    std::vector<int> parents { ownPid() };
    while (! parents.empty())
    {
        const auto parent = parents.back();
        parents.pop_back();
        for (auto child : childProcesses (parent))
        {
            all.push_back (child);
            parents.push_back (child);
        }
    }
    return all;
}

// The page has drawn when the editor's area shows many colours, not a blank window.
bool pageDrawn (const EditorWindow& window)
{
    const auto image = window.capture();
    if (! image.isValid())
        return false;
    std::set<juce::uint32> colours;
    for (int y = 0; y < image.getHeight(); y += 7)
        for (int x = 0; x < image.getWidth(); x += 7)
            colours.insert (image.getPixelAt (x, y).getARGB());
    return colours.size() > 50;
}

// The message loop as a DAW runs it, for `seconds`.
void idleFor (double seconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    // Something to wake the loop at the end, if nothing else does.
    juce::Timer::callAfterDelay ((int) (seconds * 1000.0) + 1, [] {});
    while (juce::Time::getMillisecondCounterHiRes() < end)
        juce::detail::dispatchNextMessageOnSystemQueue (false);
}

IdleCpuFigure measure (const juce::String& tab, double seconds)
{
    std::map<int, long long> before;
    before[ownPid()] = cpuTicksOf (ownPid());
    for (auto pid : descendants())
        before[pid] = cpuTicksOf (pid);

    const auto start = std::chrono::steady_clock::now();
    idleFor (seconds);
    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();

    IdleCpuFigure figure;
    figure.tab = tab;
    const auto share = [wall] (long long ticks)
    { return 100.0 * (double) ticks / ticksPerSecond() / wall; };

    figure.hostPercent = share (cpuTicksOf (ownPid()) - before[ownPid()]);
    for (auto pid : descendants())
    {
        const auto now = cpuTicksOf (pid);
        if (now < 0)
            continue;
        const auto it = before.find (pid);
        const auto then = it != before.end() ? std::max (0ll, it->second) : 0ll;
        figure.webPercent += share (now - then);
        ++figure.webProcesses;
    }
    return figure;
}

} // namespace

double IdleCpuReport::editorShare (const IdleCpuFigure& tab) const
{
    return std::max (0.0, tab.hostPercent - withoutEditor.hostPercent) + tab.webPercent;
}

double IdleCpuReport::worstPercent() const
{
    double worst = 0.0;
    for (auto& t : tabs)
        worst = std::max (worst, t.totalPercent());
    return worst;
}

double IdleCpuReport::worstEditorShare() const
{
    double worst = 0.0;
    for (auto& t : tabs)
        worst = std::max (worst, editorShare (t));
    return worst;
}

void IdleCpuReport::print (std::ostream& out) const
{
    out << "Idle editor, CPU as a share of one core over " << seconds << " s per tab (editor "
        << editorOnScreen.getWidth() << " x " << editorOnScreen.getHeight() << " px on screen"
        << (withAudio ? ", the plug-in's audio running" : ", no audio") << "):\n";
    out << "  tab          host    web view (processes)   total   editor's share\n";
    out << "  (no editor) " << std::fixed << std::setprecision (2) << std::setw (5) << withoutEditor.hostPercent << " %\n";
    for (auto& t : tabs)
        out << "  " << std::left << std::setw (10) << t.tab.toStdString() << std::right << std::fixed << std::setprecision (2)
            << std::setw (6) << t.hostPercent << " %" << std::setw (9) << t.webPercent << " % (" << t.webProcesses << ")"
            << std::setw (13) << t.totalPercent() << " %" << std::setw (10) << editorShare (t) << " %\n";
    out << "  worst tab: " << std::fixed << std::setprecision (2) << worstPercent() << " % of one core, of which "
        << worstEditorShare() << " % the editor's (the host's and the web view's processes above the host without "
                                 "the editor)\n";
}

IdleCpuReport measureIdleCpu (HostedPlugin& plugin, const IdleCpuOptions& options,
                              const std::function<void (const juce::String&)>& progress)
{
    IdleCpuReport report;
    report.seconds = options.seconds;
    report.withAudio = options.withAudio;
    const auto say = [&progress] (const juce::String& s)
    {
        if (progress)
            progress (s);
    };

    if (! desktopTestsPossible())
    {
        report.error = "needs an X display with XTEST (run under xvfb-run and scripts/with-openbox.sh)";
        return report;
    }

    AudioRunner audio (plugin, 1.0);
    if (options.withAudio)
        audio.start();
    idleFor (options.settleSeconds);
    say ("measuring without the editor");
    report.withoutEditor = measure ("(no editor)", options.seconds);

    EditorWindow window (plugin);
    if (! window.isOpen())
    {
        report.error = "the plug-in made no editor";
        return report;
    }

    if (! pumpUntil ([&window]
                     { return pageDrawn (window); },
                     60000))
    {
        report.error = "the page never drew within 60 s";
        return report;
    }
    report.editorOnScreen = window.screenBounds();
    say ("page drawn; editor " + juce::String (report.editorOnScreen.getWidth()) + " x "
         + juce::String (report.editorOnScreen.getHeight()));

    // The tab bar lies 40 to 70 px from the page's top, four equal tabs across its width.
    const auto width = report.editorOnScreen.getWidth();
    const auto height = report.editorOnScreen.getHeight();
    const char* const names[] = { "sound", "techniques", "tuning", "effects" };
    for (int i = 0; i < 4; ++i)
    {
        if (i > 0)
            window.click ({ width * (2 * i + 1) / 8, height * 55 / 450 });
        idleFor (options.settleSeconds);
        say (juce::String ("measuring the ") + names[i] + " tab");
        report.tabs.push_back (measure (names[i], options.seconds));
    }

    window.close();
    audio.stop();
    return report;
}

} // namespace kvhost
