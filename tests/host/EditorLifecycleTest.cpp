// The editor in a host that keeps Xlib's default X error handler (an X error ends the process,
// as in Carla and many other hosts not built on JUCE), on a display with no window manager and
// on one with a window manager; and the web view's helper when its host dies. Each case runs
// the test host as a process of its own on an X server of the test's own, so that an X error
// of the plug-in, or a crash, shows as that process's end and fails the case.

#include "ChildProcesses.h"
#include "EditorHost.h"
#include "HostLib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>

namespace kvelisto
{

namespace
{
using namespace std::chrono_literals;

std::string hostProgram()
{
    return KV_VST3HOST_PATH;
}

std::string bundle()
{
    return kvhost::defaultBundle().getFullPathName().toStdString();
}

std::string logFile (const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("kv-" + std::to_string (getpid()) + "-" + name + ".log")).string();
}

// Only ends a run that hangs: every step of a run waits for events, however long a busy machine
// takes.
constexpr auto hungRun = 20min;

TEST (HostEditorLifecycle, OpensFocusesAndClosesUnderXlibsDefaultHandler)
{
    struct Case
    {
        const char* what;
        kvtest::OwnXServer::WindowManager wm;
        int cycles;
    };
    const Case cases[] = {
        // With no window manager, WM_PROTOCOLS and _NET_WM_STATE have never been made.
        { "no window manager", kvtest::OwnXServer::WindowManager::none, 6 },
        // A window manager's frames go while the editor's focus handling walks up through them.
        { "openbox", kvtest::OwnXServer::WindowManager::openbox, 9 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        kvtest::OwnXServer x (c.wm);
        if (! x.isReady())
            GTEST_SKIP() << "needs Xvfb and openbox (scripts/setup.sh installs them)";

        const auto log = logFile ("editor-cycles");
        kvtest::SpawnedProcess host ({ hostProgram(), "editor-cycles", "--cycles", std::to_string (c.cycles), "--bundle", bundle() },
                                     { "DISPLAY=" + x.display() }, log);
        ASSERT_TRUE (host.started());
        const auto status = host.wait (hungRun);
        const auto output = kvtest::readTextFile (log);
        std::filesystem::remove (log);

        EXPECT_EQ (kvtest::describeStatus (status), "exit 0") << output;
        EXPECT_EQ (output.find ("X Error"), std::string::npos) << output;
        EXPECT_NE (output.find ("editor cycles: " + std::to_string (c.cycles) + " done"), std::string::npos) << output;
    }
}

/** The state letter of a process ('Z' once it has ended), or 0 when there is none. */
char processState (int pid)
{
    const auto stat = kvtest::readTextFile ("/proc/" + std::to_string (pid) + "/stat");
    const auto close = stat.rfind (')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

std::string firstArgument (int pid)
{
    const auto arguments = kvtest::readTextFile ("/proc/" + std::to_string (pid) + "/cmdline");
    return arguments.substr (0, arguments.find ('\0'));
}

// A DAW that crashes, or that the system or the user ends, takes the web view's helper with it:
// the helper neither lives on (it spun at a full core for ever, with WebKit's processes and its
// temporary binary) nor needs anyone to clean up after it.
TEST (HostEditorLifecycle, TheWebViewHelperEndsWithItsHost)
{
    struct Case
    {
        const char* what;
        int signal;
    };
    const Case cases[] = { { "the host killed", SIGKILL }, { "the host terminated", SIGTERM } };

    // Orphans come to this process instead of the system's first, so that the test sees the
    // helper end (and reaps it) whoever else runs on the machine.
    struct Subreaper
    {
        Subreaper()
        {
            prctl (PR_GET_CHILD_SUBREAPER, &was);
            prctl (PR_SET_CHILD_SUBREAPER, 1);
        }
        ~Subreaper() { prctl (PR_SET_CHILD_SUBREAPER, was); }
        int was = 0;
    } subreaper;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        kvtest::OwnXServer x (kvtest::OwnXServer::WindowManager::none);
        if (! x.isReady())
            GTEST_SKIP() << "needs Xvfb (scripts/setup.sh installs it)";

        const auto log = logFile ("editor");
        kvtest::SpawnedProcess host ({ hostProgram(), "editor", "--seconds", "86400", "--bundle", bundle() },
                                     { "DISPLAY=" + x.display() }, log);
        ASSERT_TRUE (host.started());

        // The editor is open once its helper runs and has started WebKit's processes: however
        // long a busy machine takes (the bound only ends a run that hangs).
        std::vector<int> tree;
        const auto openUntil = std::chrono::steady_clock::now() + hungRun;
        while (tree.empty() && host.running() && std::chrono::steady_clock::now() < openUntil)
        {
            for (const auto helper : kvhost::runningWebViewHelpers (host.id()))
                if (const auto webKit = kvhost::childProcesses (helper); ! webKit.empty())
                {
                    tree = { helper };
                    tree.insert (tree.end(), webKit.begin(), webKit.end());
                }
            std::this_thread::sleep_for (20ms);
        }
        ASSERT_FALSE (tree.empty()) << "the editor's web view never started: " << kvtest::readTextFile (log);
        const auto helper = tree.front();
        const auto helperBinary = firstArgument (helper);
        EXPECT_NE (helperBinary.find ("_juce_linux_subprocess"), std::string::npos) << helperBinary;

        const auto killedAt = std::chrono::steady_clock::now();
        host.signal (c.signal);
        host.wait (hungRun);

        // Ended (and reaped here: orphans come to this process), or no longer there at all. A
        // process WebKit starts while the helper goes counts too. The helper has two seconds
        // (the system ends it with its host); WebKit's processes end when they find their
        // connection to the helper closed: two minutes after the helper they are taken to stay.
        std::vector<int> left (tree);
        std::map<int, double> endedAfterMs;
        const auto stillWaiting = [&]
        {
            const auto now = std::chrono::steady_clock::now();
            if (left.empty())
                return false;
            if (endedAfterMs.count (helper) == 0)
                return now - killedAt < 2s;
            return now - killedAt < std::chrono::duration<double, std::milli> (endedAfterMs[helper]) + 2min;
        };
        while (stillWaiting())
        {
            for (size_t i = 0; i < left.size(); ++i)
                for (const auto child : kvhost::childProcesses (left[i]))
                    if (std::find (left.begin(), left.end(), child) == left.end() && endedAfterMs.count (child) == 0)
                        left.push_back (child);
            for (auto it = left.begin(); it != left.end();)
            {
                int status = 0;
                if (waitpid (*it, &status, WNOHANG) == *it || processState (*it) == 0)
                {
                    endedAfterMs[*it] = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - killedAt).count();
                    it = left.erase (it);
                }
                else
                    ++it;
            }
            std::this_thread::sleep_for (2ms);
        }
        // What outlived its time is ended here, and reaped, and its binary removed.
        const auto overdue = left;
        for (const auto pid : overdue)
            ::kill (pid, SIGKILL);
        for (const auto pid : overdue)
            while (waitpid (pid, nullptr, WNOHANG) != pid && processState (pid) != 0)
                std::this_thread::sleep_for (2ms);
        const auto binaryStayed = std::filesystem::exists (helperBinary);
        if (binaryStayed)
            std::filesystem::remove (helperBinary);
        std::filesystem::remove (log);

        ASSERT_NE (endedAfterMs.count (helper), 0u) << "the helper outlived its host by more than two seconds";
        std::cout << "[ measured ] " << c.what << ": the helper ended " << endedAfterMs[helper] << " ms after, WebKit's "
                  << endedAfterMs.size() - 1 << " processes within "
                  << std::max_element (endedAfterMs.begin(), endedAfterMs.end(), [] (auto& a, auto& b)
                                       { return a.second < b.second; })
                         ->second
                  << " ms" << std::endl;
        EXPECT_TRUE (overdue.empty()) << overdue.size() << " of WebKit's processes outlived the helper by two minutes";
        EXPECT_FALSE (binaryStayed) << "the helper's temporary binary stayed: " << helperBinary;
    }
}

} // namespace

} // namespace kvelisto
