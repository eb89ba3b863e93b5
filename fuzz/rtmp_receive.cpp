// Feeds arbitrary bytes from a server to the RTMP client's receive path: after a well-formed
// handshake, connect result, createStream result and play status, the input follows as the
// stream's chunks, through the reader thread, the control answers, the command parser and the
// stream's queue, until the server closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "common/CharBuffer.h"
#include "common/KIVUtility.h"
#include "rtmp/RtmpHelper.h"
#include "rtmp/RtmpTimings.h"

namespace {

std::string Be(uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
    return s;
}
std::string Str(const std::string& s) { return "\x02" + Be(s.size(), 2) + s; }
std::string Num(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return std::string(1, '\0') + Be(bits, 8);
}
// A command in one type-0 chunk (bodies here stay under 128 bytes).
std::string Command(uint32_t streamId, const std::string& body) {
    return std::string("\x03", 1) + Be(0, 3) + Be(body.size(), 3) + "\x14" + std::string(1, static_cast<char>(streamId)) +
           std::string(3, '\0') + body;
}

const std::string& Prefix() {
    static const std::string prefix =
        std::string("\x03", 1) + std::string(1536 * 2, '\x01') +  // S0, S1, S2
        Command(0, Str("_result") + Num(1) + "\x05\x05") + Command(0, Str("_result") + Num(2) + "\x05" + Num(1)) +
        Command(1, Str("onStatus") + Num(0) + "\x05\x03" + Be(5, 2) + "level" + Str("status") + std::string("\0\0\x09", 3));
    return prefix;
}

int ListenPort(int& fd) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool ReadExactly(int fd, size_t n) {
    char buf[4096];
    while (n > 0) {
        ssize_t got = recv(fd, buf, std::min(n, sizeof buf), 0);
        if (got <= 0) return false;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void WriteAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void OnEvent(int, void* user) { static_cast<std::atomic<bool>*>(user)->store(true); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int listenFd = -1;
    static const int port = [] {
        RtmpTimings t;
        t.ioTimeoutMs = 1000;
        t.pullWaitMs = 1;
        t.closeSettleMs = 0;
        t.socketCloseSettleMs = 0;
        t.readerStopTimeoutMs = 5000;
        RtmpTimings::SetForTest(t);
        return ListenPort(listenFd);
    }();
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::thread server([&] {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (ReadExactly(fd, 1537)) {
            WriteAll(fd, Prefix());
            ReadExactly(fd, 1536);
            WriteAll(fd, input);
        }
        shutdown(fd, SHUT_WR);
        char buf[4096];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
    });
    std::atomic<bool> ended{false};
    {
        CRtmpHelper helper(&OnEvent, &ended);
        RtmpParam param;
        KIVUtility::parse_rtmp_url("rtmp://127.0.0.1:" + std::to_string(port) + "/live/x", &param);
        helper.SetParam(param);
        if (helper.StartPullRtmp() == 0) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!ended && std::chrono::steady_clock::now() < deadline) {
                std::shared_ptr<CCharBuffer> b;
                helper.RecvData(b);
            }
        }
        helper.Stop();
    }
    server.join();
    return 0;
}
