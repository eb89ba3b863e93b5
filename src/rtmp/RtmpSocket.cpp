/*
 * Wraps the descriptor in a shared Handle, which every operation copies under the mutex and then
 * uses without holding it, so a blocked call never keeps Close waiting. Open installs a Handle,
 * CountConnected adds the socket to the process-wide count, and Close detaches the Handle and
 * takes the socket out of the count again.
 */
#include "rtmp/RtmpSocket.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

std::atomic<int> CRtmpSocket::s_openCount{0};

CRtmpSocket::Handle::~Handle() {
    if (fd >= 0) ::close(fd);
}

CRtmpSocket::~CRtmpSocket() { Close(); }

std::shared_ptr<CRtmpSocket::Handle> CRtmpSocket::Get() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handle;
}

bool CRtmpSocket::Open() {
    Close();
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handle = std::make_shared<Handle>(fd);
    m_bCounted = false;
    return true;
}


int CRtmpSocket::Fd() const {
    auto h = Get();
    return h ? h->fd : -1;
}

void CRtmpSocket::SetReuseAddr(bool on) {
    if (auto h = Get()) {
        int v = on ? 1 : 0;
        ::setsockopt(h->fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v);
    }
}

void CRtmpSocket::SetNoDelay(bool on) {
    if (auto h = Get()) {
        int v = on ? 1 : 0;
        ::setsockopt(h->fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
    }
}

void CRtmpSocket::SetTimeouts(int sendMs, int recvMs) {
    auto h = Get();
    if (!h) return;
    // Splits milliseconds into whole seconds and microseconds: 8500 becomes 8 s and 500000 us.
    // Zero for both means no time-out.
    timeval snd{sendMs / 1000, static_cast<suseconds_t>((sendMs % 1000) * 1000)};
    timeval rcv{recvMs / 1000, static_cast<suseconds_t>((recvMs % 1000) * 1000)};
    ::setsockopt(h->fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    ::setsockopt(h->fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
}

int CRtmpSocket::Connect(const sockaddr_in& address) {
    auto h = Get();
    if (!h) return EBADF;
    if (::connect(h->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
    return 0;
}

void CRtmpSocket::CountConnected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag makes a second call harmless and tells Close whether there is a count to take back.
    if (m_handle && !m_bCounted) {
        m_bCounted = true;
        ++s_openCount;
    }
}

ssize_t CRtmpSocket::Recv(void* data, size_t length) {
    auto h = Get();
    if (!h) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    do {
        // A result of 0 is the peer's orderly close. An expired receive time-out comes back as -1
        // with EAGAIN or EWOULDBLOCK and is not retried.
        n = ::recv(h->fd, data, length, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t CRtmpSocket::Send(const void* data, size_t length) {
    auto h = Get();
    if (!h) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    do {
        // May accept fewer bytes than asked for, so the caller has to look at the returned count.
        n = ::send(h->fd, data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool CRtmpSocket::Close() {
    std::shared_ptr<Handle> h;
    bool counted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap lets just one of several simultaneous Close calls obtain the Handle; the others
        // find it empty and return false, so the count drops once.
        h.swap(m_handle);
        counted = m_bCounted;
        m_bCounted = false;
    }
    if (!h) return false;
    ::shutdown(h->fd, SHUT_RDWR);  // wakes a blocked recv, send or connect on another thread
    if (counted) --s_openCount;
    return true;  // the descriptor closes with the last Handle reference
}
