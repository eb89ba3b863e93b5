#include "framework/MiracastRecv/MiracastUdpMedia.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/CharBuffer.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "common/WakeSignal.h"
#include "framework/MiracastRecv/MiracastQos.h"
#include "framework/MiracastRecv/MiracastSettings.h"
#include "framework/MiracastRecv/UdpHelper.h"

namespace {

unsigned Tick() { return KIVUtility::GetTickCountMs(); }

}  // namespace

// One medium's socket, thread and cache. A new socket (or none) is handed over through
// `pending` and taken up by the thread at its next pass.
struct CMiracastUdpMedia::Medium {
    explicit Medium(bool v) : video(v) {}
    const bool video;
    std::mutex mutex;  // guards pending, changed, qos
    std::unique_ptr<CUdpServer> pending;
    bool changed = false;
    std::shared_ptr<CMiracastQos> qos;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<int> port{0};
    CMiracastRetransmitCache cache;
    WakeSignal wake;  // rung by a hand-over, a registration and the stop
    // Datagrams from senders other than the publisher, over every run of the server: only the
    // medium's thread touches it, and a restart joins the old thread before starting the new.
    uint64_t foreign = 0;

    void Hand(std::unique_ptr<CUdpServer> server) {
        std::unique_ptr<CUdpServer> old;
        {
            std::lock_guard<std::mutex> lock(mutex);
            old = std::move(pending);
            pending = std::move(server);
            changed = true;
        }
        if (old) old->Close();
        wake.Notify();
    }
};

CMiracastUdpMedia::CMiracastUdpMedia(IMiracastUdpOwner& owner)
    : m_owner(owner), m_video(std::make_unique<Medium>(true)), m_audio(std::make_unique<Medium>(false)) {}

CMiracastUdpMedia::~CMiracastUdpMedia() { Stop(); }

int CMiracastUdpMedia::Port(bool video) { return Of(video).port; }

void CMiracastUdpMedia::SetQos(bool video, std::shared_ptr<CMiracastQos> qos) {
    Medium& medium = Of(video);
    std::lock_guard<std::mutex> lock(medium.mutex);
    medium.qos = std::move(qos);
}

std::shared_ptr<CMiracastQos> CMiracastUdpMedia::Qos(bool video) {
    Medium& medium = Of(video);
    std::lock_guard<std::mutex> lock(medium.mutex);
    return medium.qos;
}

CMiracastRetransmitCache& CMiracastUdpMedia::Cache(bool video) { return Of(video).cache; }

int CMiracastUdpMedia::VideoDatagramCount() { return m_iVideoRecvFrameNum; }

void CMiracastUdpMedia::ResetVideoDatagramCount() { m_iVideoRecvFrameNum = 0; }

void CMiracastUdpMedia::Release() {
    m_video->Hand(nullptr);
    m_audio->Hand(nullptr);
    m_video->cache.Clear();
    m_audio->cache.Clear();
}

void CMiracastUdpMedia::Wake() {
    m_video->wake.Notify();
    m_audio->wake.Notify();
}

// ---- ports ------------------------------------------------------------------------------------

std::vector<int> CMiracastUdpMedia::ParseUdpTable(const std::string& text) {
    std::vector<int> ports;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        if (!(fields >> slot >> local)) continue;
        size_t colon = local.rfind(':');
        if (colon == std::string::npos || colon + 1 >= local.size()) continue;
        char* end = nullptr;
        long port = std::strtol(local.c_str() + colon + 1, &end, 16);
        if (end && *end == '\0' && port > 0 && port <= 65535) ports.push_back(static_cast<int>(port));
    }
    return ports;
}

bool CMiracastUdpMedia::isUdpPortInUse(int port) {
    for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream file(path);
        if (!file) continue;
        std::stringstream text;
        text << file.rdbuf();
        for (int p : ParseUdpTable(text.str()))
            if (p == port) return true;
    }
    return false;
}

// The first port from `firstPort` up that no socket holds and that binds; 0 when none did.
int CMiracastUdpMedia::BindMediumPort(Medium& medium, int firstPort) {
    const char* name = medium.video ? "Video" : "Audio";
    const std::string address = MiracastNetTimings::Get().bindAddress;
    for (int port = firstPort, i = 0; i < kPortTries && port <= 65535; ++i, ++port) {
        if (isUdpPortInUse(port) || KIVUtility::isPortInUse(port)) {
            KIV_LOG(1, "%s UDP Port:%d is in use, change another port!", name, port);
            continue;
        }
        auto server = std::make_unique<CUdpServer>();
        if (server->Bind(static_cast<unsigned>(port), address.empty() ? nullptr : address.c_str()) != 0) continue;
        KIV_LOG(1, "%s UDP Port:%d bind succeed!!!", name, port);
        KIVUtility::AllowFirewallPort("UDP", port);
        medium.port = port;
        medium.Hand(std::move(server));
        StartThread(medium);
        return port;
    }
    medium.port = 0;
    return 0;
}

bool CMiracastUdpMedia::Bind(int firstPort) {
    int video = BindMediumPort(*m_video, firstPort);
    if (!video) return false;
    return BindMediumPort(*m_audio, video + 1) != 0;
}

// ---- threads ----------------------------------------------------------------------------------

void CMiracastUdpMedia::StartThread(Medium& medium) {
    if (medium.thread.joinable()) return;
    medium.stop = false;
    medium.thread = std::thread([this, &medium] { ThreadProc(medium); });
}

void CMiracastUdpMedia::Stop() {
    for (Medium* medium : {m_video.get(), m_audio.get()}) {
        medium->stop = true;
        medium->wake.Notify();
        if (medium->thread.joinable()) medium->thread.join();
        medium->Hand(nullptr);
        {
            std::lock_guard<std::mutex> lock(medium->mutex);
            medium->changed = false;
        }
        medium->port = 0;
    }
}

int CMiracastUdpMedia::IdleWaitMs(const Medium& medium, bool registered, unsigned lastData) const {
    const MiracastNetTimings settings = MiracastNetTimings::Get();
    int wait = settings.udpWaitMs;
    if (medium.video && registered) {
        // A registered publisher without a socket is still timed: the wait ends when its time-out is due.
        const long long left = static_cast<long long>(settings.videoTimeoutMs) - (Tick() - lastData) + 1;
        wait = static_cast<int>(std::clamp<long long>(left, 0, wait));
    }
    return std::max(wait, 0);
}

void CMiracastUdpMedia::ThreadProc(Medium& medium) {
    std::unique_ptr<CUdpServer> server;
    std::vector<char> buffer(kUdpBufferSize);
    unsigned lastData = Tick();
    const char* name = medium.video ? "VIDEO" : "AUDIO";
    // The one sender whose datagrams are media: the publisher's host, at the port its first
    // datagram of this registration came from. Anything else on the LAN is dropped here.
    uint64_t registration = 0;
    bool haveSource = false;
    in_port_t sourcePort = 0;
    bool sawError = false;  // the socket failed on the last pass
    while (!medium.stop) {
        {
            std::lock_guard<std::mutex> lock(medium.mutex);
            if (medium.changed) {
                if (server) server->Close();
                server = std::move(medium.pending);
                medium.changed = false;
            }
        }
        if (sawError) {
            sawError = false;
            KIV_LOG(0, "CTcpServer::UDP%sThreadProc isException is false, rmMiracasConnectInfoByKey:%d", name,
                    m_owner.PublisherSocket());
            m_owner.OnUdpSocketError();
            continue;
        }
        IMiracastUdpOwner::Registration reg = m_owner.CurrentRegistration();
        // Until the pad registers, its datagrams wait in the socket's buffer.
        if (!reg.registered) {
            lastData = Tick();
            medium.wake.WaitFor(std::chrono::milliseconds(IdleWaitMs(medium, false, lastData)));
            continue;
        }
        if (reg.generation != registration) {
            registration = reg.generation;
            haveSource = false;
            lastData = Tick();
        }
        int n = 0;
        if (server) n = server->ReceiveFrom(buffer.data(), kUdpBufferSize);
        // Registered without a socket: only the time-out (or a hand-over) can end this.
        else medium.wake.WaitFor(std::chrono::milliseconds(IdleWaitMs(medium, true, lastData)));
        if (n > 0) {
            // The wait may have outlasted the registration, or the stage may have been linked
            // meanwhile: both are read again for the datagram that came.
            reg = m_owner.CurrentRegistration();
            const sockaddr_in from = server->GetPeerAddress();
            bool accepted = reg.registered && reg.generation == registration &&
                            from.sin_addr.s_addr == reg.publisherAddr.s_addr;
            if (accepted && !haveSource) {
                haveSource = true;
                sourcePort = from.sin_port;
            }
            accepted = accepted && from.sin_port == sourcePort;
            if (!accepted) {
                if (medium.foreign++ % 1000 == 0)
                    KIV_LOG(0, "%s datagram from a sender that does not publish, dropped", name);
            } else {
                lastData = Tick();
                if (medium.video) {
                    const int count = m_iVideoRecvFrameNum.fetch_add(1);
                    if (count % 1500 == 0) KIV_LOG(0, "Video recv m_iVideoRecvFrameNum:%d", count + 1);
                }
                if (std::shared_ptr<CMiracastQos> qos = Qos(medium.video)) {
                    auto datagram = std::make_shared<CCharBuffer>(n);
                    if (datagram->m_pData) {
                        std::memcpy(datagram->m_pData, buffer.data(), static_cast<size_t>(n));
                        datagram->m_nSize = n;
                        qos->PushData(std::move(datagram));
                    }
                }
            }
        } else if (n < 0) {
            KIV_LOG(0, "%s iRecvLen < 0", medium.video ? "Video" : "Audio");
            sawError = true;
            continue;
        } else if (server) {
            KIVUtility::SleepMs(1);
        }
        // Every pass looks at the time-out: neither a missing socket nor a stream of datagrams
        // from other senders may keep a silent publisher registered.
        if (medium.video && reg.registered && reg.generation == registration &&
            Tick() - lastData > static_cast<unsigned>(MiracastNetTimings::Get().videoTimeoutMs)) {
            KIV_LOG(0, "----Error----Video Waiting Data timeout......");
            m_owner.OnVideoTimeout();
            lastData = Tick();
        }
    }
    if (server) server->Close();
    KIV_LOG(1, "Leave CTcpServer::UDP%sThreadProc!", name);
}
