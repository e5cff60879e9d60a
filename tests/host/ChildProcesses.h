#pragma once

// Processes the host tests start and end themselves: an X server of their own (Xvfb, which
// picks a free display number and says when it is ready), a window manager on it, and the test
// host as a separate process, as a DAW runs. Every process is ended by its own id, never by
// name; what a test leaves running ends with its object.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kvelisto::kvtest
{

/** A process started with posix_spawn; ended (TERM, then KILL) and reaped when this goes. */
class SpawnedProcess
{
public:
    /** `extraEnvironment` ("NAME=value") is added to this process's; `output`, when given,
        receives the child's standard output and error. `keepOpen` stays open in the child. */
    SpawnedProcess (const std::vector<std::string>& arguments,
                    const std::vector<std::string>& extraEnvironment = {},
                    const std::string& output = {},
                    int keepOpen = -1)
    {
        std::vector<std::string> environment (extraEnvironment);
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            const auto name = entry.substr (0, entry.find ('=') + 1);
            if (std::none_of (extraEnvironment.begin(), extraEnvironment.end(), [&] (const std::string& x)
                              { return x.rfind (name, 0) == 0; }))
                environment.push_back (entry);
        }
        std::vector<char*> argv, envp;
        for (auto& a : arguments)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);
        for (auto& e : environment)
            envp.push_back (const_cast<char*> (e.c_str()));
        envp.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        if (! output.empty())
        {
            posix_spawn_file_actions_addopen (&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2 (&actions, 1, 2);
        }
        if (keepOpen >= 0)
            fcntl (keepOpen, F_SETFD, 0);
        if (posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy (&actions);
    }

    ~SpawnedProcess() { end(); }

    SpawnedProcess (const SpawnedProcess&) = delete;
    SpawnedProcess& operator= (const SpawnedProcess&) = delete;

    int id() const { return pid; }
    bool started() const { return pid > 0; }

    /** Whether it still runs (reaping it if it has ended). */
    bool running()
    {
        if (pid <= 0 || status.has_value())
            return false;
        int s = 0;
        if (waitpid (pid, &s, WNOHANG) == pid)
            status = s;
        return ! status.has_value();
    }

    /** Waits until it has ended (up to `timeout`); its wait status, if it has. */
    std::optional<int> wait (std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        return status;
    }

    void signal (int number)
    {
        if (running())
            ::kill (pid, number);
    }

    void end()
    {
        if (! running())
            return;
        ::kill (pid, SIGTERM);
        if (! wait (std::chrono::seconds (10)).has_value())
        {
            ::kill (pid, SIGKILL);
            wait (std::chrono::seconds (60));
        }
    }

private:
    pid_t pid = 0;
    std::optional<int> status;
};

/** An X server of the test's own (Xvfb on a display number it picks), with or without a window
    manager (openbox), so that a test decides which it gets, whatever display it runs under. */
class OwnXServer
{
public:
    enum class WindowManager
    {
        none,
        openbox
    };

    explicit OwnXServer (WindowManager wm)
    {
        if (! onPath ("Xvfb") || (wm == WindowManager::openbox && ! onPath ("openbox")))
            return;

        // Xvfb writes its display number to this pipe once it accepts connections.
        int ready[2] {};
        if (pipe2 (ready, O_CLOEXEC) != 0)
            return;
        server = std::make_unique<SpawnedProcess> (std::vector<std::string> { findOnPath ("Xvfb"), "-displayfd", std::to_string (ready[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp" },
                                                   std::vector<std::string> {}, std::string ("/dev/null"), ready[1]);
        close (ready[1]);
        std::string number;
        char c = 0;
        while (read (ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close (ready[0]);
        if (number.empty() || ! server->running())
            return;
        displayName = ":" + number;

        if (wm == WindowManager::openbox)
        {
            // openbox runs its start-up command once it manages the screen.
            const auto mark = std::filesystem::temp_directory_path() / ("kv-openbox-ready-" + std::to_string (getpid()) + "-" + number);
            std::filesystem::remove (mark);
            manager = std::make_unique<SpawnedProcess> (std::vector<std::string> { findOnPath ("openbox"), "--startup", "touch " + mark.string() },
                                                        std::vector<std::string> { "DISPLAY=" + displayName }, std::string ("/dev/null"));
            while (! std::filesystem::exists (mark) && manager->running())
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            const auto managing = std::filesystem::exists (mark);
            std::filesystem::remove (mark);
            if (! managing)
            {
                displayName.clear();
                return;
            }
        }
    }

    ~OwnXServer()
    {
        manager.reset();
        server.reset();
    }

    bool isReady() const { return ! displayName.empty(); }
    const std::string& display() const { return displayName; }

    static bool onPath (const char* program) { return ! findOnPath (program).empty(); }

    static std::string findOnPath (const char* program)
    {
        const char* path = std::getenv ("PATH");
        std::stringstream folders (path != nullptr ? path : "/usr/bin:/bin");
        for (std::string folder; std::getline (folders, folder, ':');)
        {
            const auto candidate = folder + "/" + program;
            if (access (candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        return {};
    }

private:
    std::unique_ptr<SpawnedProcess> server, manager;
    std::string displayName;
};

inline std::string readTextFile (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/** How a wait status reads: "exit 0", "signal 9". */
inline std::string describeStatus (std::optional<int> status)
{
    if (! status.has_value())
        return "still running";
    if (WIFEXITED (*status))
        return "exit " + std::to_string (WEXITSTATUS (*status));
    if (WIFSIGNALED (*status))
        return "signal " + std::to_string (WTERMSIG (*status));
    return "status " + std::to_string (*status);
}

} // namespace kvelisto::kvtest
