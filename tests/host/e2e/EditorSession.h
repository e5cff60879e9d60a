#pragma once

// The fixture of the end-to-end editor tests: the built bundle loaded by the test host,
// processing in real time on an audio thread, its editor opened in a window, and a test script
// run inside the real web view that reports back through the editor's test hook (one line per
// report, in a file this fixture reads).

#include "EditorHost.h"
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace kvelisto
{

namespace kvtest
{

/** How much longer than on an idle machine things take now: the one-minute load average per
    core this process may run on (a run pinned to two cores of a busy machine competes there),
    at least 1. */
inline double machineSlowdown()
{
    auto cores = std::max (1, juce::SystemStats::getNumCpus());
    cpu_set_t allowed;
    CPU_ZERO (&allowed);
    if (sched_getaffinity (0, sizeof (allowed), &allowed) == 0)
        cores = std::clamp (CPU_COUNT (&allowed), 1, cores);
    double load[1] {};
    return getloadavg (load, 1) == 1 ? std::max (1.0, load[0] / cores) : 1.0;
}

/** Pumps the message loop until `done`, allowing `quietMs` as an idle machine needs, stretched
    by the machine's load while waiting (re-read as the wait goes on). */
inline bool pumpUntilScaled (const std::function<bool()>& done, int quietMs)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (;;)
    {
        if (kvhost::pumpUntil (done, 250))
            return true;
        if (juce::Time::getMillisecondCounterHiRes() - start > quietMs * machineSlowdown())
            return done();
    }
}

class EditorSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! kvhost::desktopTestsPossible())
            GTEST_SKIP() << "needs an X display with XTEST (run under xvfb-run and scripts/with-openbox.sh)";

        work = juce::File::createTempFile ("kv-editor-e2e");
        ASSERT_TRUE (work.createDirectory());
        scriptFile = work.getChildFile ("script.js");
        reportFile = work.getChildFile ("report.txt");

        plugin = loadPlugin (48000.0, 512, 2);
        ASSERT_NE (plugin, nullptr);
        log = std::make_unique<kvhost::ParameterLog> (plugin->instance());
        audio = std::make_unique<kvhost::AudioRunner> (*plugin);
        audio->start();
    }

    void TearDown() override
    {
        if (HasFailure())
            for (auto& line : reportLines())
                std::cout << "  page: " << line << "\n";
        closeEditor();
        if (audio != nullptr)
            audio->stop();
        log.reset();
        audio.reset();
        plugin.reset();
        unsetenv ("KVELISTO_EDITOR_TEST_SCRIPT");
        unsetenv ("KVELISTO_EDITOR_TEST_REPORT");
        if (work.isDirectory())
            work.deleteRecursively();
    }

    /** Opens the editor; with a script, the page runs it once it has started. */
    kvhost::EditorWindow& openEditor (const juce::String& script = {},
                                      kvhost::EditorWindow::Frame frame = kvhost::EditorWindow::Frame::none)
    {
        closeEditor();
        reportFile.deleteFile();
        linesSeen = 0;
        if (script.isNotEmpty())
        {
            scriptFile.replaceWithText (script);
            setenv ("KVELISTO_EDITOR_TEST_SCRIPT", scriptFile.getFullPathName().toRawUTF8(), 1);
            setenv ("KVELISTO_EDITOR_TEST_REPORT", reportFile.getFullPathName().toRawUTF8(), 1);
        }
        else
        {
            unsetenv ("KVELISTO_EDITOR_TEST_SCRIPT");
            unsetenv ("KVELISTO_EDITOR_TEST_REPORT");
        }
        window = std::make_unique<kvhost::EditorWindow> (*plugin, juce::Point<int> { 40, 40 }, frame);
        EXPECT_TRUE (window->isOpen()) << "the plug-in made no editor";
        return *window;
    }

    void closeEditor()
    {
        window.reset();
    }

    std::vector<std::string> reportLines() const
    {
        juce::StringArray lines;
        lines.addLines (reportFile.loadFileAsString());
        lines.removeEmptyStrings();
        std::vector<std::string> out;
        for (auto& l : lines)
            out.push_back (l.toStdString());
        return out;
    }

    /** Waits (pumping the message loop) for the next report line starting with `prefix`, after
        the ones already taken; returns the text after the prefix, or nullopt on time-out, or
        as soon as `hopeless` says no report can come any more. A line starting with "error"
        ends the wait at once and fails the test. */
    std::optional<std::string> waitForReport (const std::string& prefix, int timeoutMs = 20000,
                                              const std::function<bool()>& hopeless = {})
    {
        std::optional<std::string> found;
        pumpUntilScaled ([&]
                         {
            const auto lines = reportLines();
            for (; linesSeen < lines.size(); ++linesSeen)
            {
                const auto& line = lines[linesSeen];
                if (line.rfind ("error", 0) == 0)
                {
                    ADD_FAILURE() << "the page script reported: " << line;
                    found = std::string();
                    ++linesSeen;
                    return true;
                }
                if (line.rfind (prefix, 0) == 0)
                {
                    found = line.substr (prefix.size());
                    ++linesSeen;
                    return true;
                }
            }
            return hopeless != nullptr && hopeless(); },
                         timeoutMs);
        return found;
    }

    /** An element's rectangle in the page ("x y w h" as reported), as editor coordinates. */
    static juce::Rectangle<int> parseRect (const std::string& text)
    {
        auto t = juce::StringArray::fromTokens (juce::String (text).trim(), " ", "");
        if (t.size() < 4)
            return {};
        return juce::Rectangle<double> (t[0].getDoubleValue(), t[1].getDoubleValue(),
                                        t[2].getDoubleValue(), t[3].getDoubleValue())
            .toNearestInt();
    }

    int parameterIndex (const juce::String& id) const
    {
        auto* p = plugin->findParameter (id);
        return p != nullptr ? p->getParameterIndex() : -1;
    }

    static juce::File artifactsDir()
    {
        const auto env = juce::SystemStats::getEnvironmentVariable ("KVELISTO_ARTIFACTS_DIR", {});
        return env.isNotEmpty() ? juce::File (env)
                                : juce::File::getCurrentWorkingDirectory().getChildFile ("artifacts");
    }

    juce::File work, scriptFile, reportFile;
    std::unique_ptr<kvhost::HostedPlugin> plugin;
    std::unique_ptr<kvhost::ParameterLog> log;
    std::unique_ptr<kvhost::AudioRunner> audio;
    std::unique_ptr<kvhost::EditorWindow> window;
    size_t linesSeen = 0;
};

/** A child process of this one as /proc shows it: its state letter ('Z' once it has ended
    and waits to be reaped) and its command line. */
struct ChildProcessInfo
{
    int pid = 0;
    char state = '?';
    int waitStatus = 0; // once it has ended: how (as waitpid would report it)
    juce::String command, commandLine;

    bool hasEnded() const { return state == 'Z' || state == 'X'; }
    bool isWebViewHelper() const
    {
        return commandLine.contains ("--juce-gtkwebkitfork-child") || commandLine.contains ("_juce_linux_subprocess ");
    }
    std::string describe() const
    {
        juce::String how;
        if (hasEnded())
            how = WIFSIGNALED (waitStatus) ? " (ended by signal " + juce::String (WTERMSIG (waitStatus)) + ")"
                                           : " (exited with " + juce::String (WEXITSTATUS (waitStatus)) + ")";
        return (juce::String (pid) + " (" + command + ") " + juce::String::charToString (state) + how + ": "
                + commandLine)
            .toStdString();
    }
};

/** What /proc says of `pid` if it is still a child of this process (zombies included). */
inline std::optional<ChildProcessInfo> childProcessInfo (int pid)
{
    const auto proc = juce::File ("/proc/" + juce::String (pid));
    const auto stat = proc.getChildFile ("stat").loadFileAsString();
    // "pid (comm) state ppid ...": the command may hold spaces, so read after the last ')'.
    const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
    if (fields.size() < 2 || fields[1].getIntValue() != (int) getpid())
        return std::nullopt;
    ChildProcessInfo info;
    info.pid = pid;
    info.state = fields[0][0] != 0 ? (char) fields[0][0] : '?';
    // The 52nd field, the 50th after the command: the exit status once the process has ended.
    if (fields.size() >= 50)
        info.waitStatus = fields[49].getIntValue();
    info.command = stat.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false);
    // The arguments are separated by NULs, which a text read would stop at.
    juce::MemoryBlock args;
    proc.getChildFile ("cmdline").loadFileAsData (args);
    for (size_t i = 0; i < args.getSize(); ++i)
        if (args[i] == 0)
            args[i] = ' ';
    info.commandLine = args.toString().trim();
    return info;
}

/** The web-view helper processes running for this process's editors (JUCE starts one per web
    view and ends it, waiting for it, when the view goes). */
inline std::set<int> runningWebViewHelpers()
{
    std::set<int> helpers;
    for (auto pid : kvhost::childProcesses())
        if (auto info = childProcessInfo (pid); info && info->isWebViewHelper() && ! info->hasEnded())
            helpers.insert (pid);
    return helpers;
}

/** This process's open descriptors: number -> what it refers to ("pipe:[1234]", a path...). */
inline std::map<int, std::string> openDescriptors()
{
    std::map<int, std::string> fds;
    if (auto* dir = opendir ("/proc/self/fd"))
    {
        const int own = dirfd (dir);
        while (auto* entry = readdir (dir))
        {
            const juce::String name (entry->d_name);
            if (name.isEmpty() || ! name.containsOnly ("0123456789") || name.getIntValue() == own)
                continue;
            char target[512] {};
            const auto length = readlink (("/proc/self/fd/" + name).toRawUTF8(), target, sizeof (target) - 1);
            fds[name.getIntValue()] = length > 0 ? std::string (target, (size_t) length) : std::string ("?");
        }
        closedir (dir);
    }
    return fds;
}

// The measurements the chromium page tests take too (tests/web/lib/page-probes.js), as `probes`
// in a page script.
inline juce::String pageProbes()
{
    const auto file = juce::File (KV_PAGE_TESTS_DIR).getChildFile ("lib/page-probes.js");
    return "const probes = " + file.loadFileAsString().trim() + ";\n";
}

// Page-side helpers every script starts with: waiting, and element rectangles.
inline const char* pageHelpers = R"JS(
const kv = {
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  async until(test, ms = 10000) {
    const end = Date.now() + ms;
    while (Date.now() < end) { const v = test(); if (v) return v; await kv.sleep(10); }
    throw new Error("timed out waiting for " + test);
  },
  // The page has drawn its last for now: nothing in it changed for `ms`.
  settled(ms = 500) {
    return new Promise((resolve) => {
      let timer = 0;
      const observer = new MutationObserver(() => { clearTimeout(timer); timer = setTimeout(done, ms); });
      const done = () => { observer.disconnect(); resolve(); };
      observer.observe(document.body, { attributes: true, subtree: true, childList: true, characterData: true });
      timer = setTimeout(done, ms);
    });
  },
  rect(el) { const r = el.getBoundingClientRect(); return r.left + " " + r.top + " " + r.width + " " + r.height; },
  native: (name) => window.JuceAPI.getNativeFunction(name),
  run(body) { body().catch((e) => kvTestReport("error " + e + (e && e.stack ? " at " + e.stack : ""))); }
};
)JS";

} // namespace kvtest

} // namespace kvelisto
