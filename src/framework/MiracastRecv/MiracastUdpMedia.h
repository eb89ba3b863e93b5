// The mirroring receiver's UDP side: for each medium (video, audio) a socket bound to a port the
// pad is told, a thread that receives the publisher's datagrams and hands them to the medium's
// FEC stage, and the cache of the packets the pad retransmits. A port is chosen only when no
// socket of the system holds it (the UDP table in /proc/net/udp and /proc/net/udp6) and it binds.
//
// Only datagrams of the registered publisher are media: from its host, at the port its first
// datagram of the registration came from. The owner (the TCP server) answers the registration;
// a socket that fails and a publisher whose video stays silent for
// MiracastNetTimings::videoTimeoutMs are reported back to it.
//
// Each thread alone touches the socket it receives on; a new socket (or none) is handed over and
// taken up at the thread's next pass. While there is nothing to receive from (no registration,
// or no socket) the thread waits on its medium's WakeSignal, rung by a hand-over, by the owner's
// Wake after a registration, and by Stop; the wait is bounded by one datagram wait
// (MiracastNetTimings::udpWaitMs), and for video also by the silence time-out.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/MiracastRecv/MiracastRetransmitCache.h"

class CMiracastQos;

// What the UDP side asks of its owner. Called on the UDP threads.
class IMiracastUdpOwner {
public:
    struct Registration {
        bool registered = false;
        uint64_t generation = 0;  // changes with every registration and every end of one
        in_addr publisherAddr{};
    };

    virtual ~IMiracastUdpOwner() = default;
    virtual Registration CurrentRegistration() = 0;
    // The publisher's socket number, for logs only (-1 when none).
    virtual int PublisherSocket() = 0;
    // A UDP socket failed, or the publisher's video stayed silent (already logged here): the
    // registration ends; for the silence the host is told first.
    virtual void OnUdpSocketError() = 0;
    virtual void OnVideoTimeout() = 0;
};

class CMiracastUdpMedia {
public:
    static constexpr int kPortTries = 1000;
    static constexpr int kUdpBufferSize = 102400;  // the largest datagram a thread hands on

    // `owner` must outlive this object (or its Stop).
    explicit CMiracastUdpMedia(IMiracastUdpOwner& owner);
    ~CMiracastUdpMedia();
    CMiracastUdpMedia(const CMiracastUdpMedia&) = delete;
    CMiracastUdpMedia& operator=(const CMiracastUdpMedia&) = delete;

    // Binds the video port from `firstPort` up and the audio port above it, handing each socket
    // to its thread (started at the first bind); false when either found no port.
    bool Bind(int firstPort);
    int Port(bool video);
    // Both threads let their sockets go, and both caches are emptied (the registration ended).
    void Release();
    // Rings both threads: the registration changed.
    void Wake();
    // Stops and joins both threads and closes their sockets.
    void Stop();

    void SetQos(bool video, std::shared_ptr<CMiracastQos> qos);
    std::shared_ptr<CMiracastQos> Qos(bool video);
    CMiracastRetransmitCache& Cache(bool video);

    // Video datagrams of the publisher taken since the count was reset.
    int VideoDatagramCount();
    void ResetVideoDatagramCount();

    // Whether some UDP socket of the system (IPv4 or IPv6) is bound to `port`.
    static bool isUdpPortInUse(int port);
    // The local ports of /proc/net/udp-style text.
    static std::vector<int> ParseUdpTable(const std::string& text);

private:
    struct Medium;

    Medium& Of(bool video) { return video ? *m_video : *m_audio; }
    int BindMediumPort(Medium& medium, int firstPort);
    void StartThread(Medium& medium);
    void ThreadProc(Medium& medium);
    // The wait of a pass with nothing to receive from.
    int IdleWaitMs(const Medium& medium, bool registered, unsigned lastData) const;

    IMiracastUdpOwner& m_owner;
    std::unique_ptr<Medium> m_video, m_audio;
    std::atomic<int> m_iVideoRecvFrameNum{0};
};
