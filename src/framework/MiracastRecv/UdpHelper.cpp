/*
 * Wraps an IPv4 datagram socket: creation with its options, binding, timed receive, send and
 * close. Bind runs SetParameter, which leaves the local address in m_addr, and then binds to it.
 * ReceiveFrom and SendTo share the address GetPeerAddress returns, so on a CUdpServer a send goes
 * to whoever sent the last datagram, and needs one received first.
 */
#include "framework/MiracastRecv/UdpHelper.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/KIVLog.h"
#include "framework/MiracastRecv/MiracastSettings.h"

CUdpObject::CUdpObject() = default;

void CUdpObject::SetParameter(unsigned port, const char* address) {
    Close();
    m_sktUdpObject = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_sktUdpObject < 0) {
        KIV_LOG(0, "###Exception: socket failed:%d", errno);
        m_sktUdpObject = kNoSocket;
        return;
    }
    int one = 1;
    if (setsockopt(m_sktUdpObject, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        KIV_LOG(0, "###Exception: setsockopt SO_REUSEADDR fail:%d", errno);
        return;
    }
    // A smaller buffer than asked for is only logged, and the socket stays in use. With a system
    // limit of 212992, Linux grants 425984, which is below 10485760 and gets logged.
    int size = kReceiveBufferSize;
    if (setsockopt(m_sktUdpObject, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        KIV_LOG(0, "###Exception: setsockopt SO_RCVBUF failed.\n");
    int granted = 0;
    socklen_t len = sizeof granted;
    if (getsockopt(m_sktUdpObject, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) {
        KIV_LOG(0, "###Exception: getsockopt SO_RCVBUF failed.\n");
    } else if (granted < kReceiveBufferSize) {
        // Linux reports twice the size it was asked for, up to the system's limit.
        KIV_LOG(0, "###Exception: setsockopt SO_RCVBUF failed.\n");
    }
    m_iPort = static_cast<int>(port);
    std::memset(&m_addr, 0, sizeof m_addr);
    m_addr.sin_family = AF_INET;
    m_addr.sin_port = htons(static_cast<uint16_t>(port));
    m_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    std::memset(m_szAddress, 0, sizeof m_szAddress);
    if (address && *address) {
        std::strncpy(m_szAddress, address, sizeof m_szAddress - 1);
        in_addr parsed{};
        if (inet_pton(AF_INET, m_szAddress, &parsed) == 1) m_addr.sin_addr = parsed;
        else m_addr.sin_addr.s_addr = htonl(INADDR_NONE);
    }
    KIV_LOG(1, "CUdpObject::SetParameter() m_sktUdpObject:%d succeed!", m_sktUdpObject);
}

int CUdpObject::SendTo(const void* data, int length) {
    if (m_sktUdpObject < 0 || !data || length <= 0) return -1;
    // The virtual call picks the target: the remembered sender in CUdpServer, m_addr in the base
    // class.
    sockaddr_in& to = GetPeerAddress();
    return static_cast<int>(sendto(m_sktUdpObject, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                   reinterpret_cast<sockaddr*>(&to), sizeof to));
}

int CUdpObject::ReceiveFrom(void* buffer, int size) {
    if (m_sktUdpObject < 0) {
        KIV_LOG(0, "###Exception:m_sktUdpObject <= 0");
        return 0;
    }
    if (!buffer || size <= 0) return 0;
    pollfd pfd{m_sktUdpObject, POLLIN, 0};
    // The wait is bounded, so a receiving thread gets control back even when nothing arrives.
    int ready = poll(&pfd, 1, MiracastNetTimings::Get().udpWaitMs);
    if (ready < 0) {
        if (errno == EINTR) return 0;
        KIV_LOG(0, "###Exception: Socket errno:%d\n", errno);
        return -1;
    }
    if (ready == 0) return 0;
    if (pfd.revents & POLLNVAL) {
        KIV_LOG(0, "###Exception: Socket errno:%d\n", EBADF);
        return -1;
    }
    // recvfrom overwrites this address with the sender's, even for a datagram refused below for
    // its size.
    sockaddr_in& from = GetPeerAddress();
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC makes the kernel report the datagram's real size, so a cut one can be refused.
    ssize_t n = recvfrom(m_sktUdpObject, buffer, static_cast<size_t>(size), MSG_TRUNC | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fromLen);
    // A 2000-byte datagram read into a 1500-byte buffer gives n = 2000, so it is refused.
    if (n > size) {
        KIV_LOG(0, "###Exception: Udp socket:%d recv:%zd, errno:%d", m_sktUdpObject, n, EMSGSIZE);
        return 0;
    }
    if (n <= 0) {
        // poll can report data that is gone by the time of the read; MSG_DONTWAIT then yields
        // EAGAIN instead of blocking, which counts as nothing received.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        KIV_LOG(0, "###Exception: Udp socket:%d recv:%zd, errno:%d", m_sktUdpObject, n, errno);
        return 0;
    }
    return static_cast<int>(n);
}

int CUdpObject::Close() {
    // Resetting the descriptor makes a repeated Close do nothing, so a number the system has since
    // reused is not closed by mistake.
    if (m_sktUdpObject >= 0) {
        shutdown(m_sktUdpObject, SHUT_RD);
        close(m_sktUdpObject);
        m_sktUdpObject = kNoSocket;
        KIV_LOG(1, "CUdpObject::Close() succeed!");
    }
    return 0;
}

// Asks the kernel instead of using m_iPort, so a bind to port 0 reports the port actually chosen.
int CUdpObject::BoundPort() const {
    if (m_sktUdpObject < 0) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(m_sktUdpObject, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

int CUdpServer::Bind(unsigned port, const char* address) {
    SetParameter(port, address);
    if (m_sktUdpObject < 0) return -1;
    // Binds to m_addr, since GetPeerAddress is the remote side here.
    if (bind(m_sktUdpObject, reinterpret_cast<sockaddr*>(&m_addr), sizeof m_addr) != 0) {
        KIV_LOG(0, "CUdpServer::Bind port:%u failed, errno:%d", port, errno);
        Close();
        return -1;
    }
    return 0;
}
