#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kivtest {

using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat), or
// "" when there is no such process.
std::string StartTimeOf(const std::string& pid) {
    std::string stat = ReadFile("/proc/" + pid + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return "";
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) return field;
    }
    return "";
}

// Removes the roots of test processes that have ended ("kivtest-<pid>-<start time>" whose
// process is gone, or is another process under a reused pid).
void RemoveStaleRoots(const std::string& base) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("kivtest-", 0) != 0) continue;
        const std::string rest = name.substr(8);
        const size_t dash = rest.find('-');
        if (dash == std::string::npos || dash == 0 ||
            rest.find_first_not_of("0123456789-") != std::string::npos) {
            continue;  // not a run root
        }
        if (StartTimeOf(rest.substr(0, dash)) == rest.substr(dash + 1)) continue;  // still running
        std::error_code removeError;
        std::filesystem::remove_all(entry.path(), removeError);
    }
}

// This process's folder for its temporary folders: <tmp>/kivtest-<pid>-<start time>. A test that
// aborts leaves it behind; the first test process of a later run removes it.
const std::string& RunRoot() {
    // Never destroyed, so that the exit handler below can still read it.
    static const std::string* const root = [] {
        const char* tmp = getenv("TMPDIR");
        const std::string base = tmp && *tmp ? tmp : "/tmp";
        RemoveStaleRoots(base);
        const std::string pid = std::to_string(getpid());
        auto* path = new std::string(base + "/kivtest-" + pid + "-" + StartTimeOf(pid));
        if (mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) *path = base;
        return path;
    }();
    static const bool removedAtExit = [] {
        // Empty by then when every TempDir is gone; what an abort leaves goes with the next run.
        return atexit([] { rmdir(root->c_str()); }) == 0;
    }();
    (void)removedAtExit;
    return *root;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = RunRoot() + "/XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) m_path = buf.data();
}

TempDir::~TempDir() {
    if (!m_path.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
}

int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = -1;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    dirs += ":/usr/sbin:/sbin";
    std::stringstream ss(dirs);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

namespace {

std::vector<char*> Argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts `program` in a process group of its own, reading /dev/null, writing its output and
// errors to `outFd` or else appending them to `outPath`. The child is killed when the thread that
// started it ends, so a test that aborts (or is killed) leaves no peer running. Returns the pid,
// or -1.
pid_t Spawn(const std::string& program, const std::vector<std::string>& argv, int outFd, const char* outPath) {
    std::vector<char*> args = Argv(argv);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0) setpgid(pid, pid);  // also here, so that Stop finds the group at once
        return pid;
    }
    // The child: async-signal-safe calls only, up to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent ended before the death signal was armed
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    const int out = outFd >= 0 ? outFd : open(outPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(out, STDERR_FILENO) < 0) {
        _exit(127);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), args.data(), environ);
    _exit(127);
}

// Signals the child's process group, or the child alone when it has none yet.
void SignalGroup(pid_t pid, int signal) {
    if (kill(-pid, signal) != 0) kill(pid, signal);
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    RunResult result;
    if (argv.empty()) return result;
    std::string program = FindProgram(argv[0]);
    if (program.empty()) {
        result.output = "program not found: " + argv[0];
        return result;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    const pid_t pid = Spawn(program, argv, fds[1], nullptr);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return result;
    }
    auto deadline = Clock::now() + timeout;
    char buf[65536];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timedOut = true;
            SignalGroup(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
        if (n > 0) {
            ssize_t got = read(fds[0], buf, sizeof(buf));
            if (got > 0) {
                result.output.append(buf, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0) break;  // end of output
            if (errno != EINTR) break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

Process::~Process() { Stop(); }

bool Process::Start(const std::vector<std::string>& argv, const std::string& logPath) {
    if (argv.empty()) return false;
    std::string program = FindProgram(argv[0]);
    if (program.empty()) return false;
    m_pid = Spawn(program, argv, -1, logPath.empty() ? "/dev/null" : logPath.c_str());
    if (m_pid < 0) return false;
    m_reaped = false;
    return true;
}

bool Process::Running() {
    if (m_pid <= 0 || m_reaped) return false;
    pid_t r = waitpid(m_pid, &m_status, WNOHANG);
    if (r == m_pid) {
        m_reaped = true;
        return false;
    }
    return true;
}

int Process::Wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) return -1;
    if (!WaitUntil([this] { return !Running(); }, timeout)) return -1;
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

void Process::Stop() {
    if (m_pid <= 0) return;
    if (Running()) {
        SignalGroup(m_pid, SIGTERM);  // the whole group: whatever the child started goes too
        if (!WaitUntil([this] { return !Running(); }, std::chrono::seconds(5))) {
            SignalGroup(m_pid, SIGKILL);
            WaitUntil([this] { return !Running(); }, std::chrono::seconds(5));
        }
    }
    m_pid = -1;
}

int ThreadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (struct dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

::testing::AssertionResult ThreadCountReturnsTo(int baseline) {
    if (WaitUntil([&] { return ThreadCount() == baseline; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "threads left behind: " << ThreadCount() - baseline;
}

int ThreadBaseline() {
    // A joined thread can still be listed for a moment after the join returns: wait until the
    // count has dropped below what it was while the thread ran.
    int whileRunning = 0;
    std::thread([&whileRunning] { whileRunning = ThreadCount(); }).join();
    WaitUntil([&] { return ThreadCount() < whileRunning; }, std::chrono::seconds(5));
    return ThreadCount();
}

std::string Fmt(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

}  // namespace kivtest
