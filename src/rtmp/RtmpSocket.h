// The TCP socket of one RTMP connection, safe to use from several threads at once: the reader
// blocks in Recv, the senders write with Send, and any thread may Close. Close shuts the socket
// down at once (waking every blocked call) but the descriptor itself is closed only when the
// last call inside it has returned, so a number the kernel hands out again is never used by a
// late call. Writes never raise SIGPIPE.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>

class CRtmpSocket {
public:
    CRtmpSocket() = default;
    ~CRtmpSocket();
    CRtmpSocket(const CRtmpSocket&) = delete;
    CRtmpSocket& operator=(const CRtmpSocket&) = delete;

    // A new IPv4 TCP socket in place of any open one; false when none could be made.
    bool Open();
    // The descriptor number for log lines; -1 when none.
    int Fd() const;

    // Socket options; results are not needed by the callers.
    void SetReuseAddr(bool on);
    void SetNoDelay(bool on);
    void SetTimeouts(int sendMs, int recvMs);

    // 0, or the error number of the failed connect.
    int Connect(const sockaddr_in& address);
    // Counts the connected socket among the open ones (once), until it is closed.
    void CountConnected();
    // As recv and send (EINTR retried); -1 with errno EBADF once closed.
    ssize_t Recv(void* data, size_t length);
    ssize_t Send(const void* data, size_t length);

    // Shuts the socket down in both directions; the descriptor goes when no call uses it.
    // True when a socket was open.
    bool Close();

    // Connected RTMP sockets of the process, for the log lines.
    static int OpenCount() { return s_openCount.load(); }

private:
    struct Handle {
        explicit Handle(int f) : fd(f) {}
        ~Handle();
        int fd;
    };
    std::shared_ptr<Handle> Get() const;

    mutable std::mutex m_mutex;
    std::shared_ptr<Handle> m_handle;
    bool m_bCounted = false;

    static std::atomic<int> s_openCount;
};
