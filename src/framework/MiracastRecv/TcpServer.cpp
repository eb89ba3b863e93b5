/*
 * Accepts TCP connections, runs their framed JSON commands on one poll thread and lets a single
 * connection at a time hold the publisher role. A pad sends command 1, gets the UDP ports in the
 * answer and takes the role with command 17; retransmitted packets then come over TCP into the
 * caches of m_udp. m_conns, m_publisher and m_bStarted each have their own mutex, and other
 * threads send through SndCmd. Removing a connection shuts its socket down, and the descriptor
 * closes with the last shared pointer. A handler's non-zero result makes the poll thread drop the
 * connection.
 */
#include "framework/MiracastRecv/TcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/KIVDataBuffer.h"
#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/CallbackEventMgr.h"
#include "framework/MiracastRecv/DataTranspondMgr.h"
#include "framework/MiracastRecv/MiracastCommands.h"
#include "framework/MiracastRecv/NetworkMonitor.h"
#include "framework/MiracastRecv/MiracastQos.h"
#include "framework/MiracastRecv/MiracastSettings.h"

using namespace miracast;

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kMaxReadPerEvent = 4 * kReadChunk;  // then the other connections get their turn

void PostEvent(int code, std::string text = std::string()) {
    KIV_PUSH_EVENT(kMiracastCbPtrType, -1, 0, code, std::move(text));
}

unsigned Tick() { return KIVUtility::GetTickCountMs(); }

}  // namespace

// One accepted connection. Its socket is closed once, when the last holder lets the object go:
// the loop's snapshot and a sender in SndCmd keep the number from being reused under them.
struct CTcpServer::Conn {
    ConnId id = ConnId::kNone;
    int fd = kNoSocket;
    sockaddr_in peer{};
    CMiracastFrameReader reader;  // server thread only
    std::mutex writeMutex;        // one frame at a time on the wire
    std::atomic<bool> closed{false};
    std::atomic<bool> writeFailed{false};  // a write found the connection broken (reported once)
    // Server thread only.
    bool bPublishRequested = false;  // its command 1 was answered with 2
    std::string requestUsrId;
    unsigned frameStart = 0;         // when the unfinished frame's first bytes came
    int stallVideoCount = 0;

    ~Conn() {
        if (fd >= 0) close(fd);
    }
    // The exchange lets one caller through, whichever thread it is on. Unlike close, shutdown
    // leaves the descriptor number taken, and it makes a poll or recv on the socket return in the
    // thread that uses it.
    void Shutdown() {
        if (!closed.exchange(true)) shutdown(fd, SHUT_RDWR);
    }
};

std::shared_ptr<CTcpServer> CTcpServer::GetInstance() { return KIVInstance<CTcpServer>::Get(); }

void CTcpServer::ResetForTest() {
    if (std::shared_ptr<CTcpServer> server = KIVInstance<CTcpServer>::Peek()) server->StopTCPServer();
    KIVInstance<CTcpServer>::Release();
}

CTcpServer::CTcpServer() {
    // The host learns the network state once when the receiver comes up, then on every change.
    NetworkMonitor::GetInstance().ShowNetworkStatus();
}

// StopTCPServer returns early when the server is not started, so the thread and the UDP side are
// stopped here in either case.
CTcpServer::~CTcpServer() {
    StopTCPServer();
    StopWait();
    m_udp.Stop();
}

// ---- state ------------------------------------------------------------------------------------

bool CTcpServer::IsStarted() {
    std::lock_guard<std::mutex> lock(m_startMutex);
    return m_bStarted;
}

bool CTcpServer::HasPublishRole() {
    std::lock_guard<std::mutex> lock(m_publishMutex);
    return m_publisher.conn != nullptr;
}

ConnId CTcpServer::GetPublishConn() {
    std::lock_guard<std::mutex> lock(m_publishMutex);
    return m_publisher.conn ? m_publisher.conn->id : ConnId::kNone;
}

// The number does not keep the socket open: once the lock is released another thread may drop the
// connection, and the system may reuse the number. Commands are therefore addressed by ConnId,
// which is counted up for each accepted connection.
int CTcpServer::GetPublishSocket() {
    std::lock_guard<std::mutex> lock(m_publishMutex);
    return m_publisher.conn ? m_publisher.conn->fd : kNoSocket;
}

// EndRegistration clears the connection but leaves usrId, so this answers the last publisher's id
// after the role has ended. SendCommand depends on that: it posts its failure event after removing
// the connection.
std::string CTcpServer::GetPublishUsrId() {
    std::lock_guard<std::mutex> lock(m_publishMutex);
    return m_publisher.usrId;
}

int CTcpServer::GetSampleRate() { return m_iSampleRate; }
int CTcpServer::GetChannel() { return m_iChannel; }
int CTcpServer::GetVideoUdpPort() { return m_udp.Port(true); }
int CTcpServer::GetAudioUdpPort() { return m_udp.Port(false); }
int CTcpServer::GetVideoRecvFrameNum() { return m_udp.VideoDatagramCount(); }

size_t CTcpServer::GetConnectionCount() {
    std::lock_guard<std::mutex> lock(m_fdMutex);
    return m_conns.size();
}

bool CTcpServer::IsPublisher(const std::shared_ptr<Conn>& conn) {
    std::lock_guard<std::mutex> lock(m_publishMutex);
    // Compares the connection itself, not the usrId, so a second connection claiming the same
    // usrId has no publisher rights. The first test keeps a null argument from matching an empty
    // role.
    return m_publisher.conn && m_publisher.conn == conn;
}

void CTcpServer::SetAudioQos(std::shared_ptr<CMiracastQos> qos) { m_udp.SetQos(false, std::move(qos)); }
void CTcpServer::SetVideoQos(std::shared_ptr<CMiracastQos> qos) { m_udp.SetQos(true, std::move(qos)); }

std::shared_ptr<CKIVDataBuffer> CTcpServer::GetRetransmitPacket(int mediaType, int seq) {
    if (mediaType == kMediaTypeAudio) return m_udp.Cache(false).Take(seq);
    if (mediaType == kMediaTypeVideo) return m_udp.Cache(true).Take(seq);
    return nullptr;
}

void CTcpServer::Pause(kiv::emPAUSE_STATUS status) {
    KIV_LOG(1, "CTcpServer::Pause status:%d", static_cast<int>(status));
    // The pad's own pause command with status 0 sets the same flag in OnPause, so the later of
    // host and pad decides. Status values other than 0, 3 and 4 change nothing here.
    if (status == 0) m_bPauseHost = true;
    else if (status == 3) m_bPause3 = true;
    else if (status == 4) m_bPause4 = true;
}

void CTcpServer::Resume(kiv::emPAUSE_STATUS status) {
    KIV_LOG(1, "CTcpServer::Resume status:%d", static_cast<int>(status));
    if (status == 0) m_bPauseHost = false;
    else if (status == 3) m_bPause3 = false;
    else if (status == 4) m_bPause4 = false;
}

void CTcpServer::ResetOwnerCalls() {
    m_onPadPaused.Reset();
    m_videoLostRatio.Reset();
    m_refreshAudioLostRatio.Reset();
}

void CTcpServer::PostPublisherEvent(int code) { PostEvent(code, UsrIdText(GetPublishUsrId())); }

// ---- start and stop ---------------------------------------------------------------------------

int CTcpServer::_setSocketAttribute(int socket) {
    int one = 1;
    int result = 0;
    // A failure of these options or of the buffer sizes is remembered in the result and the setup
    // goes on; only a socket that cannot be made non-blocking ends it early.
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) result = -1;
    if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) result = -1;
    // AcceptAll relies on this for the listening socket: it accepts until the call fails, and a
    // blocking socket would hold the server thread there.
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        KIV_LOG(0, "ioctlsocket() failed with error %d", errno);
        return -1;
    }
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
        int size = 0;
        socklen_t len = sizeof size;
        if (getsockopt(socket, SOL_SOCKET, option, &size, &len) != 0) {
            KIV_LOG(0, "###Exception: getsockopt %s failed.", option == SO_RCVBUF ? "SO_RCVBUF" : "SO_SNDBUF");
            // Buffers are only enlarged; one that already has kSocketBufferSize or more is left as
            // it is.
            result = -1;
        } else if (size < kSocketBufferSize) {
            int want = kSocketBufferSize;
            if (setsockopt(socket, SOL_SOCKET, option, &want, sizeof want) != 0) {
                KIV_LOG(0, "###Exception: setsockopt %s failed.", option == SO_RCVBUF ? "SO_RCVBUF" : "SO_SNDBUF");
                result = -1;
            }
        }
    }
    return result;
}

// Binds the first free port from the configured one on, prepares what the server thread reads,
// starts the thread and last hands the links to the transpond manager. On success `port` holds the
// port really bound, which may be higher than the configured one.
int CTcpServer::StartTCPServer(int& port, IMiracastServerOwner* owner) {
    if (IsStarted()) {
        KIV_LOG(1, "TCPServer has been started!");
        return -1;
    }
    KIV_LOG(1, "##StartTCPServer begin...###");
    const MiracastNetTimings settings = MiracastNetTimings::Get();
    m_iListenPort = settings.firstListenPort;
    {
        std::lock_guard<std::mutex> lock(m_publishMutex);
        m_publisher.conn.reset();
    }
    m_bPauseHost = m_bPauseRelay = m_bPause3 = m_bPause4 = false;

    int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        KIV_LOG(0, "Create socket failed:%d", errno);
        return -1;
    }
    // Before bind, because SO_REUSEADDR has no effect on a bind already done.
    _setSocketAttribute(listenFd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!settings.bindAddress.empty()) inet_pton(AF_INET, settings.bindAddress.c_str(), &addr.sin_addr);
    bool bound = false;
    // If the first port were 5000, with 5000 and 5001 in use, the third try would bind 5002. The
    // upper bound keeps the cast to uint16_t from wrapping round to a low port.
    for (int i = 0; i < kPortTries && m_iListenPort <= 65535; ++i) {
        addr.sin_port = htons(static_cast<uint16_t>(m_iListenPort));
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            KIV_LOG(1, "TCP socket:%d bind succeed!!!", listenFd);
            bound = true;
            break;
        }
        if (errno == EADDRINUSE) KIV_LOG(1, "Port:%d is in use, change another port!", m_iListenPort);
        else KIV_LOG(1, "Socket:%d bind failed:%d, change another port!", listenFd, errno);
        ++m_iListenPort;
    }
    // An unbound socket would listen on a port the system picks, which nobody was told.
    if (!bound || listen(listenFd, 10) != 0) {
        KIV_LOG(0, "Listen failed:%d", bound ? errno : EADDRINUSE);
        close(listenFd);
        return -1;
    }
    port = m_iListenPort;
    KIV_LOG(1, "Listen port:%d", m_iListenPort);
    KIVUtility::AllowFirewallPort("TCP", m_iListenPort);

    // StopTCPServer writes to this descriptor to end a poll at once, without waiting for its
    // timeout.
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_listenSocket = listenFd;
    {
        std::lock_guard<std::mutex> lock(m_fdMutex);
        m_conns.clear();
    }
    if (owner) {
        m_onPadPaused.Set([owner] { owner->OnPadPaused(); });
        m_videoLostRatio.Set([owner](int& ratio) { return owner->VideoLostRatio(ratio); });
        m_refreshAudioLostRatio.Set([owner] { owner->RefreshAudioLostRatio(); });
    } else {
        ResetOwnerCalls();
    }
    m_windowStart = Tick();
    m_iSlowReads = 0;
    {
        std::lock_guard<std::mutex> lock(m_startMutex);
        m_bStarted = true;
    }
    // The thread starts last of these: run leaves its loop at once if m_bStarted is still false,
    // and it reads the listening socket, the wake descriptor and the owner's calls without waiting
    // for them.
    Start();
    CDataTranspondMgr::Links links;
    // The links capture this, so StopTCPServer stops the manager before it drops the connections
    // and the owner's calls.
    links.hasPublisher = [this] { return HasPublishRole(); };
    links.publisherUsrId = [this] { return GetPublishUsrId(); };
    links.publisherConn = [this] { return GetPublishConn(); };
    links.send = [this](ConnId conn, const Json::Value& json) { return SndCmd(conn, json); };
    // Without an owner both answer as an unset link would: no ratio, nothing refreshed.
    links.videoLostRatio = [this](int& ratio) { return m_videoLostRatio(ratio); };
    links.refreshAudioLostRatio = [this] { m_refreshAudioLostRatio(); };
    if (CDataTranspondMgr::GetInstance()->Init(std::move(links)) != 0) {
        KIV_LOG(0, "CDataTranspondMgr::GetInstance()->Init() failed!");
        return -1;
    }
    KIV_LOG(1, "StartTCPServer succeed!");
    return 0;
}

// The order matters. The publisher is told first, the server thread is then woken and waited for,
// and the descriptors it polls are closed only after that. A second call finds the server stopped
// and returns 0.
int CTcpServer::StopTCPServer() {
    if (!IsStarted()) {
        KIV_LOG(1, "TCPServer has been stopped!");
        return 0;
    }
    KIV_LOG(1, "StopTCPServer begin...");
    // Sent while m_bStarted is still true and the connection still listed: WriteFrame sends
    // nothing for a stopped server, and SndCmd finds its target through m_conns.
    if (HasPublishRole()) SndCmd(GetPublishConn(), MakeCommand(kSTATUS_MIRACAST_PUBLISH_STOP, GetPublishUsrId()));
    {
        std::lock_guard<std::mutex> lock(m_startMutex);
        m_bStarted = false;
    }
    EndRegistration();
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        (void)!write(m_wakeFd, &one, sizeof one);
    }
    // Past this point run no longer uses m_listenSocket or m_wakeFd, so closing them cannot leave
    // it polling a number that has been reused.
    StopWait();
    CDataTranspondMgr::GetInstance()->Stop();
    // Every connection goes, not only the publisher's.
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lock(m_fdMutex);
        // Swapped out so that the shutdowns, and the closing of sockets when the last pointer
        // goes, happen without m_fdMutex held.
        conns.swap(m_conns);
    }
    for (auto& conn : conns) conn->Shutdown();
    conns.clear();
    if (m_listenSocket >= 0) {
        shutdown(m_listenSocket, SHUT_RDWR);
        close(m_listenSocket);
        m_listenSocket = kNoSocket;
    }
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
        m_wakeFd = kNoSocket;
    }
    m_udp.Stop();
    ResetOwnerCalls();
    KIV_LOG(1, "StopTCPServer success!");
    return 0;
}

// ---- connections ------------------------------------------------------------------------------

std::shared_ptr<CTcpServer::Conn> CTcpServer::FindConn(ConnId id) {
    // The returned pointer keeps the connection and its descriptor alive for the caller, even if
    // another thread removes it from the list meanwhile.
    if (id == ConnId::kNone) return nullptr;
    std::lock_guard<std::mutex> lock(m_fdMutex);
    for (auto& conn : m_conns)
        if (conn->id == id) return conn;
    return nullptr;
}

// May be called twice for one connection: Shutdown acts once, and a connection no longer in the
// list is simply not found. It leaves m_publisher alone, so a publisher goes through
// EndRegistration.
void CTcpServer::RemoveConn(const std::shared_ptr<Conn>& conn) {
    conn->Shutdown();
    std::lock_guard<std::mutex> lock(m_fdMutex);
    for (auto it = m_conns.begin(); it != m_conns.end(); ++it) {
        if (*it == conn) {
            m_conns.erase(it);  // the others keep their order
            return;
        }
    }
}

// Takes the role away, drops its connection and releases the UDP side. The pointer is moved out
// under the lock, so of two threads ending the role at once only one gets the connection to
// remove, and RemoveConn runs without m_publishMutex held.
void CTcpServer::EndRegistration() {
    std::shared_ptr<Conn> publisher;
    {
        std::lock_guard<std::mutex> lock(m_publishMutex);
        publisher = std::move(m_publisher.conn);
        // Counted up here and at each registration, so a holder of an older Registration can tell
        // that the role changed, even if the same pad came back.
        ++m_publisher.generation;
    }
    m_udp.ResetVideoDatagramCount();
    if (publisher) RemoveConn(publisher);
    m_udp.Release();
}

void CTcpServer::RemoveConnection(const std::shared_ptr<Conn>& conn) {
    bool publisher = false;
    {
        std::lock_guard<std::mutex> lock(m_publishMutex);
        publisher = m_publisher.conn == conn;
    }
    // Removing just the connection of a publisher would leave the role taken and the UDP side in
    // use.
    if (publisher) EndRegistration();
    else RemoveConn(conn);
}

void CTcpServer::rmMiracasConnectInfoByKey(ConnId id) {
    if (id == ConnId::kNone) return;
    std::shared_ptr<Conn> conn = FindConn(id);
    // A connection may have left m_conns while m_publisher still holds it, so the role is searched
    // as well before giving up.
    if (!conn) {
        std::lock_guard<std::mutex> lock(m_publishMutex);
        if (m_publisher.conn && m_publisher.conn->id == id) conn = m_publisher.conn;
    }
    const int socket = conn ? conn->fd : kNoSocket;
    if (conn) RemoveConnection(conn);
    else KIV_LOG(1, "Socket:%d is not in the m_publish_fdSocket", socket);
    KIV_LOG(1, "rmMiracasConnectInfoByKey socket:%d finished!", socket);
}

void CTcpServer::DropConnection(const std::shared_ptr<Conn>& conn, int result) {
    KIV_LOG(1, "HandleRecvData error:%d, close socket:%d!!!", result, conn->fd);
    if (IsPublisher(conn)) {
        // Only this path reports a connection error. A pad that stops with command 4 is closed by
        // its handler, and run does not call here for a connection already closed.
        PostPublisherEvent(kSTATUS_MIRACAST_PUBLISH_CONN_ERROR);
        EndRegistration();
    } else {
        RemoveConn(conn);
    }
}

// Empties the accept queue. A connection accepted here is not in the snapshot of the current
// round; run polls it from the next round on.
void CTcpServer::AcceptAll() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(m_listenSocket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) return;
        auto conn = std::make_shared<Conn>();
        // Numbers are counted up, not taken from the descriptor, so an old id held by another
        // thread does not come to mean a newer connection.
        conn->id = static_cast<ConnId>(m_nextConnId++);
        conn->fd = fd;
        conn->peer = peer;
        bool admitted = false;
        {
            std::lock_guard<std::mutex> lock(m_fdMutex);
            // Keeps the list at kMaxSockets - 1 connections at most: with a limit of 64, the 63rd
            // is admitted and the 64th is closed.
            if (m_conns.size() + 1 < kMaxSockets) {
                m_conns.push_back(conn);
                admitted = true;
            }
        }
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        if (!admitted) {
            // An unwatched connection would only hold a socket: it goes at once.
            KIV_LOG(0, "Too many connections, close ip:%s, port:%d, socket:%d", ip, ntohs(peer.sin_port), fd);
            conn->Shutdown();
            continue;
        }
        if (_setSocketAttribute(fd) != 0) KIV_LOG(0, "sNewClient:%d _setSocketAttribute failed.", fd);
        else KIV_LOG(1, "Accept connection from ip:%s, port:%d, socket:%d", ip, ntohs(peer.sin_port), fd);
    }
}

// Each round polls a snapshot of the connections, so m_fdMutex is not held during the wait or the
// handlers, and a connection removed by another thread keeps its descriptor until the round is
// over.
void CTcpServer::run() {
    KIV_LOG(1, "Enter CTcpServer::run() thread!!!");
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Conn>> snapshot;
    while (!IsStop() && IsStarted()) {
        {
            std::lock_guard<std::mutex> lock(m_fdMutex);
            snapshot = m_conns;
        }
        fds.clear();
        fds.push_back({m_wakeFd, POLLIN, 0});
        fds.push_back({m_listenSocket, POLLIN, 0});
        // Slots 0 and 1 are the wake descriptor and the listening socket, so snapshot[i] matches
        // fds[i + 2]; the read loop below depends on this order.
        for (auto& conn : snapshot) fds.push_back({conn->fd, POLLIN, 0});
        // The timeout is needed even when nothing arrives, as CheckStalledFrames runs once a
        // round. An interrupted poll counts as a round without events.
        int ready = poll(fds.data(), fds.size(), MiracastNetTimings::Get().pollTickMs);
        if (ready < 0 && errno != EINTR) {
            KIV_LOG(0, "select() returned with error %d", errno);
            PostEvent(kSTATUS_MIRACAST_SELECT_ERROR);
            break;
        }
        if (!IsStarted() || IsStop()) break;
        if (ready > 0) {
            if (fds[0].revents) {
                // Reading resets the eventfd's counter; left unread, it would make each later poll
                // return at once.
                uint64_t count;
                (void)!read(m_wakeFd, &count, sizeof count);
            }
            if (fds[1].revents & POLLIN) AcceptAll();
            for (size_t i = 0; i < snapshot.size(); ++i) {
                const auto& conn = snapshot[i];
                // Any event counts, since poll also reports hang-ups and errors that were not
                // asked for, and recv then finds out which it is. A handler earlier in the round
                // may have closed this connection, for example when the same pad registers on a
                // new one.
                if (!fds[i + 2].revents || conn->closed) continue;
                int result = handleRecvData(conn);
                if (result != 0 && !conn->closed) DropConnection(conn, result);
                if (!IsStarted()) break;
            }
        }
        CheckStalledFrames();
        snapshot.clear();
    }
    KIV_LOG(1, "CTcpServer::run() thread Leave !!!");
}

// Counts frames that took longer than slowReadMs to arrive and tells the host when a window holds
// at least five of them.
void CTcpServer::CountSlowRead(const std::shared_ptr<Conn>& conn, unsigned elapsedMs) {
    const MiracastNetTimings settings = MiracastNetTimings::Get();
    if (elapsedMs > static_cast<unsigned>(settings.slowReadMs)) {
        KIV_LOG(1, "-------------------------------------CTcpServer::Publish socket:%d read spend ts:%u", conn->fd,
                elapsedMs);
        ++m_iSlowReads;
    }
    const unsigned now = Tick();
    // Looked at only when a frame completes, so a quiet spell makes the window longer. Both
    // outcomes restart it: four slow reads are forgotten, five post the event once. The unsigned
    // subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
    if (now - m_windowStart > static_cast<unsigned>(settings.congestionWindowMs)) {
        if (m_iSlowReads > 4) {
            KIV_LOG(1, "网络拥塞，请保证足够带宽进行投屏!");
            PostEvent(kSTATUS_MIRACAST_NETWORK_CONGESTED);
        }
        m_iSlowReads = 0;
        m_windowStart = now;
    }
}

// A frame that stops arriving half-way: another connection is dropped; the publisher is kept
// while its video datagrams still come (only its TCP is quiet), else dropped.
void CTcpServer::CheckStalledFrames() {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lock(m_fdMutex);
        // A copy, because DropConnection takes m_fdMutex itself and changes the list.
        conns = m_conns;
    }
    const unsigned stallMs = static_cast<unsigned>(MiracastNetTimings::Get().frameStallMs);
    const unsigned now = Tick();
    for (auto& conn : conns) {
        // Only an unfinished frame can stall; a connection that is idle between frames may stay
        // quiet for as long as it likes.
        if (conn->closed || !conn->reader.HasPartial() || now - conn->frameStart <= stallMs) continue;
        if (IsPublisher(conn)) {
            int count = GetVideoRecvFrameNum();
            // If 100 datagrams were counted when the frame began and 130 are now, the publisher is
            // kept and its time starts again with 130. If the count is still 130 after another
            // stallMs, it is dropped.
            if (count != conn->stallVideoCount) {
                KIV_LOG(0, "Normal! Read role:0, socket:%d, errno:%d, iWaitCount:%u", conn->fd, EAGAIN, now - conn->frameStart);
                conn->stallVideoCount = count;
                conn->frameStart = now;
                continue;
            }
            KIV_LOG(0, "Exception! No data coming! Read role:0, socket:%d, errno:%d, iWaitCount:%u", conn->fd, EAGAIN,
                    now - conn->frameStart);
        } else {
            KIV_LOG(1, "---Error---socket:%d is not in the map!", conn->fd);
        }
        DropConnection(conn, -1);
    }
}

// Reads what has arrived, cuts it into frames and runs each command in order. The result is 0 to
// keep the connection and non-zero to have run drop it; a closed peer, a broken stream and a
// refusing handler all end that way.
int CTcpServer::handleRecvData(const std::shared_ptr<Conn>& conn) {
    if (!conn || conn->fd < 0) {
        KIV_LOG(1, "handleRecvPlayData socket <= 0");
        return 0;
    }
    char chunk[kReadChunk];
    size_t total = 0;
    // At most four chunks of 65536 bytes, 262144 in all, are read in one go. What is left stays in
    // the socket, and the next poll reports it again.
    while (total < kMaxReadPerEvent) {
        ssize_t n = recv(conn->fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) {
            KIV_LOG(1, "Read role:%d, socket:%d close!", IsPublisher(conn) ? 0 : 1, conn->fd);
            return -1;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            KIV_LOG(0, "---Error---Read role:%d, socket:%d, errno:%d exception!", IsPublisher(conn) ? 0 : 1, conn->fd,
                    errno);
            return -1;
        }
        // The first bytes of a new frame start its clock and note the video datagram count;
        // CountSlowRead and CheckStalledFrames measure from these.
        if (!conn->reader.HasPartial()) {
            conn->frameStart = Tick();
            conn->stallVideoCount = GetVideoRecvFrameNum();
        }
        conn->reader.Append(chunk, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
        // One read may complete several frames, or none. Skipped bytes are no reason to stop, as a
        // whole frame may follow them in the buffer.
        for (;;) {
            MiracastCommand cmd;
            const bool hadPartial = conn->reader.HasPartial();
            FrameResult result = conn->reader.Next(cmd);
            if (result == FrameResult::kNeedMore) break;
            if (IsFatal(result)) return -1;
            if (result == FrameResult::kSkippedMagic) continue;
            if (hadPartial) CountSlowRead(conn, Tick() - conn->frameStart);
            // Bytes left over belong to the next frame, so its time begins now; without this it
            // would inherit the age of the frame just finished.
            if (conn->reader.HasPartial()) {
                conn->frameStart = Tick();
                conn->stallVideoCount = GetVideoRecvFrameNum();
            }
            int executed = Execute(conn, cmd);
            if (executed != 0) return executed;
            // The command may have ended this very connection, as command 4 does. Frames still in
            // the buffer are then not run, and 0 keeps it from being reported as an error.
            if (conn->closed || !IsStarted()) return 0;
        }
    }
    return 0;
}

// ---- commands ---------------------------------------------------------------------------------

int CTcpServer::Execute(const std::shared_ptr<Conn>& conn, MiracastCommand& cmd) {
    // Runs on the server thread. Commands that act on the stream are taken only from the
    // publisher's connection; from others they are logged and ignored without dropping the sender.
    // Direct replies here pass pace = false, so no retry sleeps between the other connections'
    // turns.
    if (cmd.iCmdValue != kSTATUS_MIRACAST_RETRANSMIT_DATA) KIV_LOG(1, "iCmdValue:%d", cmd.iCmdValue);
    switch (cmd.iCmdValue) {
        case kSTATUS_MIRACAST_PUBLISH_REQUEST:
            return OnPublishRequest(conn, cmd);
        case kSTATUS_MIRACAST_PUBLISH_STOP: {
            // Only the publisher's own connection ends it: its usrId is no secret on the LAN.
            if (!IsPublisher(conn)) {
                KIV_LOG(1, "Cmd 4 from socket:%d that does not publish, ignored", conn->fd);
                return 0;
            }
            KIV_LOG(1, "Begin rmMiracasConnectInfoByKey");
            // The role ends before the event is posted, so a host that answers the event by asking
            // for the publisher finds none.
            EndRegistration();
            m_bPauseHost = false;
            m_bPauseRelay = false;
            PostEvent(kSTATUS_MIRACAST_PUBLISH_STOP, UsrIdText(cmd.usrId));
            return 0;
        }
        case kSTATUS_MIRACAST_PAUSE:
        case kSTATUS_MIRACAST_RESUME:
            return OnPause(conn, cmd);
        case kSTATUS_MIRACAST_STUDENT_ROLE:
            KIV_LOG(1, "This is student role, return!");
            return -1;
        case kSTATUS_MIRACAST_HEARTBEAT:
            KIV_LOG(1, "Recv kSTATUS_MIRACAST_HEARTBEAT from socket:%d", conn->fd);
            return 0;
        case kSTATUS_MIRACAST_RETRANSMIT_DATA:
            if (!IsPublisher(conn)) {
                KIV_LOG(1, "Cmd 10 from socket:%d that does not publish, ignored", conn->fd);
                return 0;
            }
            OnRetransmitData(cmd);
            return 0;
        case kSTATUS_MIRACAST_PLAYER_START:
        case kSTATUS_MIRACAST_PLAYER_STOP:
            // No relay connection is ever registered here, so only the publisher itself may have
            // its stream started or stopped this way.
            if (!IsPublisher(conn)) {
                KIV_LOG(1, "Cmd %d from socket:%d that does not publish, dropped", cmd.iCmdValue, conn->fd);
                return 0;
            }
            // The command goes back to the connection it came from, under the same number.
            SendCommand(conn, MakeCommand(cmd.iCmdValue, cmd.usrId), false);
            return 0;
        case kSTATUS_MIRACAST_PUBLISH_REGISTER:
            return OnPublishRegister(conn, cmd);
        default:
            return 0;
    }
}

// Answers command 1 without giving out the role: it checks who publishes now, takes over the audio
// format, binds the UDP ports and names them in the reply. The role changes hands in
// OnPublishRegister.
int CTcpServer::OnPublishRequest(const std::shared_ptr<Conn>& conn, MiracastCommand& cmd) {
    std::shared_ptr<Conn> publisher;
    std::string publishUsrId;
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(m_publishMutex);
        publisher = m_publisher.conn;
        publishUsrId = m_publisher.usrId;
        registered = m_publisher.conn != nullptr;
    }
    // While pad A publishes, a request with the usrId of pad B is refused, and the -1 has run
    // close B's connection after the refusal is written.
    if (registered && publishUsrId != cmd.usrId) {
        KIV_LOG(1, "PublishRole has exited, close this socket:%d", conn->fd);
        SendCommand(conn, MakeCommand(kSTATUS_MIRACAST_PUBLISH_REFUSED, cmd.usrId), false);
        return -1;
    }
    // The same pad on a new connection replaces its old one; on its own connection it keeps it.
    if (publisher && publisher != conn) {
        KIV_LOG(1, "Begin rmMiracasConnectInfoByKey m_publishSocket:%d, current socket:%d", publisher->fd, conn->fd);
        EndRegistration();
    }
    PublishRequest request;
    switch (ParsePublishRequest(cmd.json, request)) {
        case PublishRequestResult::kOldPad:
            KIV_LOG(0, "--Exception---Old pad version, please update pad to newest version!");
            PostEvent(kSTATUS_MIRACAST_OLD_PAD);
            return -1;
        case PublishRequestResult::kMissingAudio:
            KIV_LOG(1, "Json hasn't member:iSampleRate or iChannel");
            return -1;
        case PublishRequestResult::kBadAudio:
            KIV_LOG(1, "m_iSampleRate <=0 || m_iChannel <= 0");
            return -1;
        case PublishRequestResult::kOk:
            break;
    }
    if (request.bHasPadGeneration) {
        std::lock_guard<std::mutex> lock(m_padGenerationMutex);
        m_iPadGeneration = request.iPadGeneration;
        KIV_LOG(1, "iPadGeneration:%d", m_iPadGeneration);
    }
    // Stored before the reply, so the format is in place by the time the pad can register and
    // start sending.
    m_iSampleRate = request.iSampleRate;
    m_iChannel = request.iChannel;
    // The ports have to be bound before the reply is built because it carries their numbers, read
    // back from m_udp.
    if (!m_udp.Bind(m_iListenPort + 1)) {
        KIV_LOG(0, "No UDP port could be bound, refuse socket:%d", conn->fd);
        return -1;
    }
    Json::Value reply = MakeCommand(kSTATUS_MIRACAST_PUBLISH_ACCEPT, cmd.usrId);
    reply["videoUdpPort"] = GetVideoUdpPort();
    reply["audioUdpPort"] = GetAudioUdpPort();
    if (SendCommand(conn, reply, false) != 0) return -1;
    // Set only once the reply is written; command 17 is ignored on a connection without this mark,
    // and it must name the same usrId.
    conn->bPublishRequested = true;
    conn->requestUsrId = cmd.usrId;
    return 0;
}

// Makes the connection the publisher if its command 1 was accepted for the same usrId and no other
// pad took the role in between. The host is told last, when the registration is complete.
int CTcpServer::OnPublishRegister(const std::shared_ptr<Conn>& conn, MiracastCommand& cmd) {
    std::string userName, serverIp;
    if (JsonGetString(cmd.json, "userName", userName)) KIV_LOG(1, "Pad usrName:%s", userName.c_str());
    if (JsonGetString(cmd.json, "serverIp", serverIp)) KIV_LOG(1, "ServerIp:%s", serverIp.c_str());
    if (!conn->bPublishRequested) {
        KIV_LOG(0, "Cmd 17 on socket:%d before its cmd 1, ignored", conn->fd);
        return 0;
    }
    std::shared_ptr<Conn> old;
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(m_publishMutex);
        // Two pads may both have command 1 accepted while the role is free. If A registers first,
        // B's command 17 finds another connection with another usrId here and is refused. Test and
        // assignment share one lock, so the role cannot change between them.
        const bool otherPad = m_publisher.conn && m_publisher.conn != conn && m_publisher.usrId != cmd.usrId;
        if (cmd.usrId == conn->requestUsrId && !otherPad) {
            // One pad may have command 1 accepted on two connections before either registers. The
            // second to register takes the role, and the first is removed below.
            if (m_publisher.conn != conn) old = m_publisher.conn;
            m_publisher.conn = conn;
            m_publisher.usrId = cmd.usrId;
            m_publisher.addr = conn->peer.sin_addr;
            ++m_publisher.generation;
            accepted = true;
        }
    }
    if (!accepted) {
        KIV_LOG(0, "Cmd 17 of usrId:%s on socket:%d refused", cmd.usrId.c_str(), conn->fd);
        SendCommand(conn, MakeCommand(kSTATUS_MIRACAST_PUBLISH_REFUSED, cmd.usrId), false);
        return -1;
    }
    // EndRegistration would be wrong here: it would take back the role just given.
    if (old) RemoveConn(old);  // the same pad's earlier connection; the UDP sockets stay
    m_udp.ResetVideoDatagramCount();
    m_udp.Wake();  // the UDP threads take up the new registration at once
    KIV_LOG(1, "Callback kSTATUS_MIRACAST_PUBLISH_START!");
    Json::Value text(Json::objectValue);
    text["serverIp"] = serverIp;
    text["usrId"] = cmd.usrId;
    text["usrName"] = userName;
    PostEvent(kSTATUS_MIRACAST_PUBLISH_START, JsonToString(text));
    return 0;
}

// Malformed parameters give -1, which costs the publisher its connection. Status 0 reaches the
// host as an event, and on a pause also the owner; status 1 only sets the relay flag, and other
// values change nothing.
int CTcpServer::OnPause(const std::shared_ptr<Conn>& conn, MiracastCommand& cmd) {
    if (!IsPublisher(conn)) {
        KIV_LOG(1, "Cmd %d from socket:%d that does not publish, ignored", cmd.iCmdValue, conn->fd);
        return 0;
    }
    int status = 0;
    switch (ParsePauseStatus(cmd.json, status)) {
        case PauseResult::kNoPara:
            KIV_LOG(0, "Cmd %d:Json hasn't member para", cmd.iCmdValue);
            return -1;
        case PauseResult::kEmptyPara:
            KIV_LOG(0, "Cmd %d: para is empty!", cmd.iCmdValue);
            return -1;
        case PauseResult::kNoStatus:
            KIV_LOG(0, "Cmd %d:Json hasn't member status", cmd.iCmdValue);
            return -1;
        case PauseResult::kOk:
            break;
    }
    const bool pause = cmd.iCmdValue == kSTATUS_MIRACAST_PAUSE;
    if (status == 0) {
        m_bPauseHost = pause;
        PostEvent(cmd.iCmdValue, UsrIdText(cmd.usrId));
        if (pause) m_onPadPaused();
    } else if (status == 1) {
        m_bPauseRelay = pause;
    }
    return 0;
}

// Stores retransmitted packets, or passes on the pad's word that it cannot supply them. Nothing is
// returned, so a malformed message loses only its own content and the connection stays.
void CTcpServer::OnRetransmitData(MiracastCommand& cmd) {
    RetransmitData data;
    RetransmitResult result = ParseRetransmitData(cmd.json, reinterpret_cast<const uint8_t*>(cmd.payload.data()),
                                                  cmd.payload.size(), data);
    switch (result) {
        case RetransmitResult::kMissingKeys:
            KIV_LOG(1, "Json hasn't member:iMT or iSeq or iRawlen!");
            return;
        case RetransmitResult::kMissingVideoKeys:
            KIV_LOG(1, "Json hasn't member:iFT or iPacketNum or iPos!");
            return;
        case RetransmitResult::kBadMediaType:
            KIV_LOG(1, "Error iMT:%d", data.iMT);
            return;
        case RetransmitResult::kBadPayload:
            KIV_LOG(0, "--Error--retransmit iMT:%d iStartSeq:%d, payload of %zu bytes refused", data.iMT, data.iStartSeq,
                    cmd.payload.size());
            return;
        case RetransmitResult::kOk:
            break;
    }
    const bool video = data.iMT == kMediaTypeVideo;
    CMiracastRetransmitCache& cache = m_udp.Cache(video);
    if (data.bFailed) {
        // Only a number that was asked for may reach the receiver as failed, so a stray message
        // does not make it give up on a packet.
        if (!cache.IsExpected(data.iStartSeq)) {
            KIV_LOG(1, "Retransmit failure for seq:%d that was not asked for, ignored", data.iStartSeq);
            return;
        }
        if (std::shared_ptr<CMiracastQos> qos = m_udp.Qos(video)) qos->NotifyRetransmitFailed(data.iStartSeq);
        return;
    }
    size_t stored = 0;
    for (auto& packet : data.packets)
        if (cache.Store(packet)) ++stored;
    const int first = data.iStartSeq;
    // Packets are numbered in a row: a start of 40 with 3 packets gives 40 to 42.
    const int last = data.iStartSeq + static_cast<int>(data.packets.size()) - 1;
    if (data.iMT == kMediaTypeAudio) KIV_LOG(1, "Recv audio retransmit packet seq:%d-%d(%zu)", first, last, stored);
    else KIV_LOG(1, "Recv video retransmit packet iSeqNum:%d, size:%zu", first, cmd.payload.size());
}

// ---- sending ----------------------------------------------------------------------------------

// Writes what is left of `frame` from `offset` on, waiting for room up to `waitMs`.
// 0 when all of it went, the bytes still to write, or -1 for a broken connection.
int CTcpServer::WriteFrame(const std::shared_ptr<Conn>& conn, const std::string& frame, size_t& offset, int waitMs) {
    // The caller holds writeMutex across all tries of a frame. `offset` moves with each partial
    // send, so a later try goes on in the middle of the frame; starting over would put repeated
    // bytes on the wire and break the pad's framing.
    const unsigned start = Tick();
    while (offset < frame.size() && IsStarted() && !conn->closed) {
        ssize_t n = send(conn->fd, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            offset += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The time left is worked out anew after each wait, so several short waits together
            // stay within waitMs. With waitMs 0 a full socket returns the remaining byte count at
            // once.
            int left = waitMs - static_cast<int>(Tick() - start);
            if (left <= 0) return static_cast<int>(frame.size() - offset);
            pollfd pfd{conn->fd, POLLOUT, 0};
            poll(&pfd, 1, left);
            continue;
        }
        // Saved first, because the calls before the log line could change errno.
        const int error = errno;
        const bool publisher = IsPublisher(conn);
        KIV_LOG(0, "---Error---Write role:%d, socket:%d, errno:%d exception!", publisher ? 0 : 1, conn->fd, error);
        // The host hears of the publisher's broken connection even when no read notices it first.
        if (publisher && !conn->writeFailed.exchange(true)) PostPublisherEvent(kSTATUS_MIRACAST_PUBLISH_CONN_ERROR);
        return -1;
    }
    // The connection was shut down by another thread with bytes still to go, so the frame counts
    // as failed.
    if (offset < frame.size() && conn->closed) return -1;
    return 0;
}

// For threads outside the server loop. An id that is no longer listed gives a null connection,
// which SendCommand treats as a failed send.
int CTcpServer::SndCmd(ConnId id, const Json::Value& json) { return SendCommand(FindConn(id), json, true); }

// Sends one command with up to three tries. With `pace`, each try waits up to commandTryMs for
// room and a pause of the same length follows it: at 50 ms, three failed tries take about 300 ms.
// Without it nothing is waited for between tries. Callers hold neither m_publishMutex nor
// m_fdMutex, since a failure takes both.
int CTcpServer::SendCommand(const std::shared_ptr<Conn>& conn, const Json::Value& json, bool pace) {
    int cmd = 0;
    JsonGetInt(json, "iCmdValue", cmd);
    // The numbers are noted before the request is written: the answer may arrive on the server
    // thread before the send returns, and OnRetransmitData checks failures against them.
    if (cmd == kSTATUS_MIRACAST_RETRANSMIT_REQUEST) {
        int mt = 0, first = 0, last = 0;
        if (JsonGetInt(json, "iMT", mt) && JsonGetInt(json, "iStartSeq", first) && JsonGetInt(json, "iEndSeq", last) &&
            (mt == kMediaTypeAudio || mt == kMediaTypeVideo))
            m_udp.Cache(mt == kMediaTypeVideo).Expect(first, last);
    }
    const std::string frame = BuildMiracastFrame(json);
    const int tryMs = pace ? MiracastNetTimings::Get().commandTryMs : 0;
    const int socket = conn ? conn->fd : kNoSocket;
    bool sent = false;
    {
        std::unique_lock<std::mutex> writing;
        // Held over all three tries, so another command cannot land between two parts of this
        // frame.
        if (conn) writing = std::unique_lock<std::mutex>(conn->writeMutex);
        size_t offset = 0;  // a try resumes where the one before stopped
        for (int attempt = 1; attempt <= 3; ++attempt) {
            int result = -1;
            if (!conn || frame.empty()) KIV_LOG(0, "---Error---Write socket:%d, length:%zu", socket, frame.size());
            else result = WriteFrame(conn, frame, offset, tryMs);
            if (result == 0) {
                sent = true;
                break;
            }
            KIV_LOG(0, "CTcpServer::socket:%d SndCmd:%d failed, tried %d times!", socket, cmd, attempt);
            if (tryMs > 0) KIVUtility::SleepMs(tryMs);
        }
    }
    // After the lock is released, so the pause spaces out this caller's commands without holding
    // up other senders.
    if (sent && tryMs > 0) KIVUtility::SleepMs(tryMs);
    // Heartbeats and retransmission requests count as done even when they were not sent: losing
    // one does not cost the connection.
    if (cmd == kSTATUS_MIRACAST_HEARTBEAT || cmd == kSTATUS_MIRACAST_RETRANSMIT_REQUEST) return 0;
    if (!sent) {
        KIV_LOG(0, "CTcpServer::socket:%d SndCmd:%d failed, tried three times!", socket, cmd);
        // For the publisher this ends the whole registration. The event after it still carries the
        // usrId, which outlives the role.
        if (conn) RemoveConnection(conn);
        PostPublisherEvent(kSTATUS_MIRACAST_SEND_FAILED);
        return -1;
    }
    if (HasPublishRole())
        KIV_LOG(1, "CTcpServer::role:%d, socket:%d SndCmd:%s success!", IsPublisher(conn) ? 0 : 1, socket,
                JsonToString(json).c_str());
    return 0;
}

// ---- UDP threads' owner -----------------------------------------------------------------------

IMiracastUdpOwner::Registration CTcpServer::CurrentRegistration() {
    // The three values are read under one lock, so an address is not paired with the generation of
    // another registration.
    std::lock_guard<std::mutex> lock(m_publishMutex);
    return {m_publisher.conn != nullptr, m_publisher.generation, m_publisher.addr};
}

void CTcpServer::OnVideoTimeout() {
    // Posted while the role is still held, so the event carries the id of the pad that timed out
    // and not that of one registering right after.
    PostPublisherEvent(kSTATUS_MIRACAST_VIDEO_TIMEOUT);
    EndRegistration();
}
