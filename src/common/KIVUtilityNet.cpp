// The network functions of KIVUtility: RTMP URL parsing, the RTMP address cache, the port test
// and hidden child processes (the firewall rule among them).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"

extern char** environ;

namespace {

std::map<std::string, std::string> g_mapRtmpIPofDNS;
std::mutex g_mutexRtmpIPofDNS;
constexpr std::size_t kMaxRtmpIPofDNS = 20;  // more than this many entries empties the cache

constexpr int kMaxPort = 65535;

// A port text as the URL carries it: leading digits, up to the first non-digit; none give 0.
// False when the digits name no TCP port (rather than wrapping onto another one).
bool ParsePort(const std::string& text, int* port) {
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > kMaxPort) return false;
    }
    *port = static_cast<int>(value);
    return true;
}

}  // namespace

namespace KIVUtility {

std::string UrlForLog(const std::string& url) {
    std::size_t query = url.find('?');
    if (query == std::string::npos) return url;
    return url.substr(0, query) + "?***";
}

int parse_rtmp_url(std::string url, RtmpParam* param) {
    if (url.empty() || !param) return -1;
    param->strUrl = url;
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return -1;
    param->strProtocol = url.substr(0, scheme);
    std::string rest = url.substr(scheme + 3);

    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        std::size_t slash = rest.find('/', start);
        if (slash == std::string::npos) {
            parts.push_back(rest.substr(start));
            break;
        }
        parts.push_back(rest.substr(start, slash - start));
        start = slash + 1;
    }
    if (parts.size() < 3) return -1;
    if (!parts[1].empty()) param->strApp = parts[1];
    param->strStream = parts.back();

    const std::string& hostPort = parts[0];
    std::size_t colon = hostPort.find(':');
    if (colon == std::string::npos) {
        param->strHost = hostPort;
    } else {
        param->strHost = hostPort.substr(0, colon);
        std::string portText = hostPort.substr(colon + 1);
        if (!portText.empty() && !ParsePort(portText, &param->iPort)) return -1;
    }
    return 0;
}

void SetRtmpIPofDNS(std::string url, std::string ip) {
    std::lock_guard<std::mutex> lock(g_mutexRtmpIPofDNS);
    if (g_mapRtmpIPofDNS.size() > kMaxRtmpIPofDNS) {
        g_mapRtmpIPofDNS.clear();
        KIV_LOG(0, "Clear g_mapRtmpIPofDNS!");
    }
    g_mapRtmpIPofDNS[std::move(url)] = std::move(ip);
}

std::string GetRtmpIPofDNS(const std::string& url) {
    std::string ip;
    std::size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutexRtmpIPofDNS);
        auto it = g_mapRtmpIPofDNS.find(url);
        if (it != g_mapRtmpIPofDNS.end()) {
            ip = std::move(it->second);
            g_mapRtmpIPofDNS.erase(it);
        }
        left = g_mapRtmpIPofDNS.size();
    }
    KIV_LOG(0, "GetRtmpIPofDNS rtmpUrl:%s, IPofDNS:%s, g_mapRtmpIPofDNS size:%d", UrlForLog(url).c_str(), ip.c_str(),
            static_cast<int>(left));
    return ip;
}

void ClearRtmpIPofDNS() {
    std::lock_guard<std::mutex> lock(g_mutexRtmpIPofDNS);
    g_mapRtmpIPofDNS.clear();
}

bool isPortInUse(int port) {
    // A number outside the port range would silently test another port.
    if (port < 0 || port > kMaxPort) return true;
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int error = 0;
    if (sock < 0) {
        error = errno;
    } else if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        error = errno;
    }
    if (sock >= 0) close(sock);
    if (error == 0) return false;
    if (error != EADDRINUSE) KIV_LOG(1, "Socket:%d iPort:%d bind failed, errno:%d!", sock, port, error);
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRunCommandPollMs = 20;

// Sends `sig` to the child's process group (it leads its own), so that the programs it started
// go with it.
void SignalGroup(pid_t pid, int sig) {
    if (kill(-pid, sig) != 0) kill(pid, sig);
}

int ExitResult(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kRunCommandTimedOut;
}

// Spawns argv with stdin from /dev/null and stdout+stderr on `writeFd`. 0 or an error number.
int Spawn(const std::vector<std::string>& argv, int writeFd, pid_t* pid) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeFd, STDERR_FILENO);
    // Its own process group, so a deadline kill reaches its children too; default signal
    // handling and mask whatever this process set.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawnp(pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

int RunChild(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout) {
    if (argv.empty() || argv[0].empty()) return EINVAL;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    pid_t pid = -1;
    int rc = Spawn(argv, fds[1], &pid);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rc;
    }

    const auto deadline = Clock::now() + timeout;
    bool exited = false;
    bool eof = false;
    bool lostStatus = false;
    int status = 0;
    char piece[4096];
    // Read to the end of the output, not only what was there when the child ended; the output
    // may also end before the process does (it closed its descriptors).
    while (!(exited && eof) && Clock::now() < deadline) {
        if (!eof) {
            pollfd p{fds[0], POLLIN, 0};
            int ready = poll(&p, 1, kRunCommandPollMs);
            if (ready > 0) {
                ssize_t n = read(fds[0], piece, sizeof(piece));
                if (n > 0) {
                    if (output) output->append(piece, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0 || errno != EINTR) eof = true;
            } else if (ready < 0 && errno != EINTR) {
                eof = true;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(kRunCommandPollMs));
        }
        if (!exited) {
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) exited = true;
            // A host that ignores SIGCHLD has its children reaped for it: the code is lost.
            if (done < 0 && errno == ECHILD) {
                exited = true;
                lostStatus = true;
            }
        }
    }
    close(fds[0]);
    if (exited) {
        // Whatever it started and left holding the output goes now.
        if (!eof) kill(-pid, SIGKILL);
        return lostStatus ? -1 : ExitResult(status);
    }
    SignalGroup(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return kRunCommandTimedOut;
}

}  // namespace

int RunHiddenCommand(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout) {
    try {
        return RunChild(argv, output, timeout);
    } catch (...) {
        return kRunCommandTimedOut;
    }
}

int AllowFirewallPort(const std::string& protocol, int port) {
    if ((protocol != "TCP" && protocol != "UDP") || port < 1 || port > kMaxPort) {
        KIV_LOG(0, "AllowFirewallPort refused protocol:%s port:%d", protocol.c_str(), port);
        return -1;
    }
    const char* adder = getenv(kFirewallRuleAdderEnv);
    if (!adder || !*adder) {
        KIV_LOG(0, "AllowFirewallPort %s port:%d not added: %s names no rule-adder program", protocol.c_str(), port,
                kFirewallRuleAdderEnv);
        return 0;
    }
    std::string exe = UnicodeToAnsi(GetExePath());
    std::string ruleName = "kiv " + exe.substr(exe.rfind('/') + 1) + " " + protocol + " " + std::to_string(port);
    std::string output;
    int code = RunHiddenCommand({adder, protocol, std::to_string(port), ruleName}, &output);
    if (code != 0) {
        KIV_LOG(0, "AllowFirewallPort %s port:%d failed, exit code:%d, output:%s", protocol.c_str(), port, code,
                output.c_str());
    } else {
        KIV_LOG(0, "AllowFirewallPort %s port:%d succeeded", protocol.c_str(), port);
    }
    return code;
}

}  // namespace KIVUtility
