// A simulated tablet for the mirroring receiver's tests: it registers over TCP (1 -> 2 -> 17),
// sends and answers commands, cuts packets into FEC-coded datagrams (groups of three numbers,
// masks 3, 5 and 7), drops and reorders datagrams on request, and answers retransmission requests
// (108) from its history with command 10. Loopback only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>
#include <netinet/in.h>

#include "common/BlockingQueue.h"
#include "framework/MiracastRecv/MiracastFrame.h"

namespace mirrorpad {

// 127.0.0.1:port.
sockaddr_in Loopback(int port);

// A client connection to 127.0.0.1:port that the server of this same process accepts on
// descriptor `serverFd`, once that number is free (every lower free number is held meanwhile, so
// the system hands out `serverFd` next). The client's descriptor, or -1 when it did not work out.
int ConnectOnto(int port, int serverFd, std::chrono::milliseconds timeout);

// One packet before coding.
struct Packet {
    int seq = 0;
    std::string bytes;
    int frameType = 1;  // video only
    int packetNum = 1;
    int pos = 0;
    int ts = 0;
};

// The datagrams of one group: the packets s, s+1, s+2 (fewer at the stream's end are padded
// with empty packets) coded with each mask of `masks`.
std::vector<std::string> EncodeGroup(bool video, const Packet* packets, size_t count, int datagramSeq,
                                     const std::vector<int>& masks = {3, 5, 7});
// A raw datagram with every header field given (for malformed-datagram tables).
std::string EncodeDatagram(bool video, int startSeq, int datagramSeq, int mask, const std::vector<const Packet*>& infos,
                           const std::string& payload);
// The XOR of the packets' bytes, each zero-filled to the longest.
std::string XorPackets(const std::vector<const Packet*>& packets);
// A frame with a payload, as the pad sends command 10.
std::string BuildFrameWithPayload(const Json::Value& json, const std::string& payload);

// Loss and reorder of the datagrams the pad sends.
struct Impairment {
    double loss = 0.0;     // probability of dropping a datagram
    double reorder = 0.0;  // probability of swapping a datagram with the next
    unsigned seed = 1;
};

class CMirrorPad {
public:
    // Packets per medium kept for retransmission.
    static constexpr size_t kHistory = 8192;

    explicit CMirrorPad(std::string usrId = "pad-1");
    ~CMirrorPad();
    CMirrorPad(const CMirrorPad&) = delete;
    CMirrorPad& operator=(const CMirrorPad&) = delete;

    bool Connect(int tcpPort);
    void Disconnect();
    // Drops the connection with a reset instead of an orderly close.
    void Abort();
    bool Connected() const { return m_fd >= 0; }

    // Raw bytes on the TCP connection.
    bool SendRaw(const std::string& bytes);
    bool SendCommand(const Json::Value& json);
    Json::Value Command(int cmd) const;  // {usrId, iCmdValue}

    // Command 1; waits for the reply (2 or 14). The reply, or null on timeout or close.
    std::optional<Json::Value> RequestPublish(int sampleRate = 44100, int channels = 2,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Command 1, then 17 once 2 came. True when the ports were announced.
    bool Register(int sampleRate = 44100, int channels = 2);

    // Commands received from the receiver, oldest first; waits up to `timeout`.
    std::optional<Json::Value> NextCommand(std::chrono::milliseconds timeout);
    // The next received command with this number (others are kept in order).
    std::optional<Json::Value> WaitCommand(int cmd, std::chrono::milliseconds timeout);
    // The connection was closed by the receiver.
    bool WaitClosed(std::chrono::milliseconds timeout);

    int VideoPort() const { return m_videoPort; }
    int AudioPort() const { return m_audioPort; }
    // The local port the pad's datagrams leave from (0 when not connected).
    int UdpSourcePort() const;

    // Codes and sends packets [first, first + count) of a medium (stored in the history for
    // retransmission). Sends paced: at most `burst` datagrams, then a short pause.
    void SendPackets(bool video, const std::vector<Packet>& packets, const Impairment& impairment = {},
                     int burst = 64);
    // Sends already coded datagrams as they are.
    void SendDatagrams(bool video, const std::vector<std::string>& datagrams);

    // Answering 108 from the history (on by default); how many packets were retransmitted.
    void SetAnswerRetransmit(bool on) { m_bAnswer = on; }
    int RetransmitRequests() const { return m_iRequests; }
    int RetransmittedPackets() const { return m_iRetransmitted; }
    int DatagramsSent() const { return m_iDatagrams; }

private:
    void ReadLoop();
    void Answer(const Json::Value& request);
    std::optional<Json::Value> TakeCommand(std::initializer_list<int> cmds, std::chrono::milliseconds timeout);

    std::string m_usrId;
    int m_fd = -1;
    int m_udp = -1;
    int m_videoPort = 0, m_audioPort = 0;
    std::thread m_reader;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bClosed{false};
    std::mutex m_writeMutex;
    BlockingQueue<Json::Value> m_received{4096};
    std::vector<Json::Value> m_held;  // taken from the queue while looking for another command
    std::mutex m_historyMutex;
    std::map<int, Packet> m_videoHistory, m_audioHistory;
    std::atomic<bool> m_bAnswer{true};
    std::atomic<int> m_iRequests{0}, m_iRetransmitted{0}, m_iDatagrams{0};
    int m_iDatagramSeq = 0;
};

}  // namespace mirrorpad
