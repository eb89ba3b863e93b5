// Helpers shared by the tests: temporary folders, polling with a deadline, free loopback ports
// and child processes started from an argument vector.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kivtest {

// Polls `done` every few milliseconds until it holds or `timeout` passes; true when it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh folder below this test process's own folder under the system's temporary folder
// ($TMPDIR or /tmp), removed with its contents on destruction. What a test that aborted left
// behind is removed by the next test process that makes one.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreeLoopbackPort();

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& data);

// The result of a child that ran to its end.
struct RunResult {
    int exitCode = -1;      // -1 when it could not start or was killed
    bool timedOut = false;
    std::string output;     // stdout and stderr together
};

// Runs argv[0] (searched on PATH) with the arguments, collects its output, kills it after the
// timeout. Like Process, the child dies with the thread that started it.
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A child process that runs in the background until Stop or destruction (SIGTERM, then SIGKILL,
// to its whole process group). The child is killed when the thread that started it ends (a death
// signal set in the child), so a test that aborts or is killed leaves no peer running: start a
// peer from the thread that outlives its use, usually the test's own.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Output goes to `logPath` when given, else is discarded.
    bool Start(const std::vector<std::string>& argv, const std::string& logPath = "");
    bool Running();
    // Waits for the child to end by itself; its exit code, or -1 on timeout or signal.
    int Wait(std::chrono::milliseconds timeout);
    void Stop();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_status = 0;
    bool m_reaped = false;
};

// Number of threads of this process (entries of /proc/self/task).
int ThreadCount();
// The thread count to compare with later: taken after one thread was started and joined, so
// that helper threads a sanitizer starts with the first thread are counted already.
int ThreadBaseline();
// Success once the thread count is back at `baseline` (polled with a deadline); the failure
// says how many threads were left behind.
::testing::AssertionResult ThreadCountReturnsTo(int baseline);

// Path of a program on PATH, or "" when there is none.
std::string FindProgram(const std::string& name);

// printf into a string, of whatever length.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kivtest
