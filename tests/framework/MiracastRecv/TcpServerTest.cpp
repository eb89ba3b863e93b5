#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ByteWriter.h"
#include "common/KIVDataBuffer.h"
#include "common/KIVUtility.h"
#include "framework/CallbackEventMgr.h"
#include "framework/MiracastRecv/MiracastCommands.h"
#include "framework/MiracastRecv/MiracastFrame.h"
#include "framework/MiracastRecv/MiracastQos.h"
#include "framework/MiracastRecv/MiracastSettings.h"
#include "framework/MiracastRecv/TcpServer.h"
#include "peers/MirrorPad.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using kivtest::WaitUntil;
using mirrorpad::CMirrorPad;

// A raw TCP connection to the server, for frames the pad would never send.
class RawConn {
public:
    explicit RawConn(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = mirrorpad::Loopback(port);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // A connection the server accepts on descriptor `serverFd` (see mirrorpad::ConnectOnto).
    RawConn(int port, int serverFd) {
        m_fd = mirrorpad::ConnectOnto(port, serverFd, 5s);
        m_connected = m_fd >= 0;
    }
    ~RawConn() {
        if (m_fd >= 0) close(m_fd);
    }
    bool connected() const { return m_connected; }
    // What arrives within `timeout`; `closed` tells whether the server closed the connection.
    std::string ReadFor(std::chrono::milliseconds timeout, bool& closed) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string got;
        char buf[4096];
        closed = false;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                closed = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    void Send(const std::string& bytes) { send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // True once the server closed the connection (EOF or reset), waiting up to `timeout`.
    bool ClosedWithin(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) return true;
            }
        }
        return false;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

std::string JsonFrame(const std::string& json) {
    std::string f(12, '\0');
    CByteWriter(f.data(), f.size())
        .put_bytes("vuza", 4)
        .put_uint32(static_cast<uint32_t>(json.size() + 4))
        .put_uint32(static_cast<uint32_t>(json.size()));
    return f + json;
}

// The server's owner; Hold(true) keeps the server thread inside the next pause it reports.
struct Owner : IMiracastServerOwner {
    std::atomic<int> paused{0};
    void OnPadPaused() override {
        ++paused;
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
        inside = false;
    }
    void Hold(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        hold = on;
        changed.notify_all();
    }
    bool WaitInside() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return inside; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false, inside = false;
};

// Receives the packets a stage hands on; asks the pad for the gaps like a receiver does.
struct RecordingSink : IMiracastPacketSink {
    std::mutex mutex;
    std::vector<int> seqs;
    std::vector<std::string> bytes;
    std::vector<std::pair<int, int>> gaps;
    std::atomic<int> failed{0};
    bool askForGaps = false;
    int PushData(std::shared_ptr<CKIVDataBuffer> packet) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!seqs.empty() && packet->m_iSeq > seqs.back() + 1) {
            gaps.emplace_back(seqs.back() + 1, packet->m_iSeq - 1);
            if (askForGaps) {
                Json::Value req = miracast::MakeCommand(108, CTcpServer::GetInstance()->GetPublishUsrId());
                req["iMT"] = 9;
                req["iStartSeq"] = seqs.back() + 1;
                req["iEndSeq"] = packet->m_iSeq - 1;
                CTcpServer::GetInstance()->SndCmd(CTcpServer::GetInstance()->GetPublishConn(), req);
            }
        }
        seqs.push_back(packet->m_iSeq);
        bytes.emplace_back(reinterpret_cast<char*>(packet->m_pData), static_cast<size_t>(packet->m_iSize));
        return 0;
    }
    void NotifyRetransmitFailed(int) override { ++failed; }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seqs.size();
    }
};

std::vector<mirrorpad::Packet> MakePackets(int first, int count, size_t size = 1100) {
    std::vector<mirrorpad::Packet> out;
    for (int i = 0; i < count; ++i) {
        mirrorpad::Packet p;
        p.seq = first + i;
        p.bytes.assign(size - static_cast<size_t>(i % 50), static_cast<char>('a' + i % 26));
        p.bytes[0] = static_cast<char>(i);
        p.bytes[1] = static_cast<char>(i >> 8);
        p.pos = i % 3;
        p.packetNum = 3;
        p.ts = i;
        out.push_back(std::move(p));
    }
    return out;
}

// A UDP sender on a loopback address of the test's choosing (127.0.0.2 stands for another host).
class UdpSender {
public:
    UdpSender(const char* address, int port) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = mirrorpad::Loopback(port);
        inet_pton(AF_INET, address, &at.sin_addr);
        m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~UdpSender() { close(m_fd); }
    bool bound() const { return m_bound; }
    void Send(int port, const std::vector<std::string>& datagrams) {
        sockaddr_in to = mirrorpad::Loopback(port);
        for (const std::string& d : datagrams)
            sendto(m_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

// The video datagrams of whole groups of packets.
std::vector<std::string> EncodeVideo(const std::vector<mirrorpad::Packet>& packets, int datagramSeq = 1000) {
    std::vector<std::string> out;
    for (size_t i = 0; i + 3 <= packets.size(); i += 3) {
        auto group = mirrorpad::EncodeGroup(true, &packets[i], 3, datagramSeq);
        datagramSeq += 3;
        out.insert(out.end(), group.begin(), group.end());
    }
    return out;
}

class MirrorServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        MiracastNetTimings t;
        t.firstListenPort = kivtest::FreeLoopbackPort();
        t.commandTryMs = 5;
        t.frameStallMs = 400;
        t.videoTimeoutMs = 60000;
        t.udpWaitMs = 20;
        t.pollTickMs = 20;
        t.bindAddress = "127.0.0.1";
        Adjust(t);
        MiracastNetTimings::SetForTest(t);
        DrainEvents();
        m_baseline = kivtest::ThreadBaseline();
        ASSERT_EQ(Server()->StartTCPServer(m_port, &m_owner), 0);
        ASSERT_GE(m_port, t.firstListenPort);
    }
    void TearDown() override {
        CTcpServer::ResetForTest();
        EXPECT_TRUE(kivtest::ThreadCountReturnsTo(m_baseline));
        MiracastNetTimings::SetForTest(MiracastNetTimings{});
    }
    virtual void Adjust(MiracastNetTimings&) {}

    static CTcpServer* Server() { return CTcpServer::GetInstance().get(); }

    void DrainEvents() {
        KIVEvent e;
        while (CCallbackEventMgr::GetInstance()->PopEvent(e) == 0) {
        }
    }
    // Waits for a mirroring event with this code; its text, or nullopt.
    std::optional<std::string> WaitEvent(int code, std::chrono::milliseconds timeout = 5s) {
        std::optional<std::string> text;
        WaitUntil(
            [&] {
                KIVEvent e;
                while (CCallbackEventMgr::GetInstance()->PopEvent(e) == 0) {
                    m_events.push_back(e.m_iEventId);
                    if (e.m_iType == kMiracastCbPtrType && e.m_iEventId == code && !text) text = e.m_strText;
                }
                return text.has_value();
            },
            timeout);
        return text;
    }
    bool SawEvent(int code) {
        WaitEvent(-1, 1ms);
        for (int e : m_events)
            if (e == code) return true;
        return false;
    }

    // Everything `conn` sent so far was read: a command 1 of some other pad behind it is refused
    // (which also closes the connection).
    static bool AllRead(CMirrorPad& conn) {
        Json::Value request = miracast::MakeCommand(1, "someone-else");
        request["iSampleRate"] = 44100;
        request["iChannel"] = 2;
        return conn.SendCommand(request) && conn.WaitCommand(14, 5s).has_value();
    }

    bool RegisterPad(CMirrorPad& pad) {
        if (!pad.Connect(m_port) || !pad.Register()) return false;
        return WaitUntil([] { return Server()->HasPublishRole(); }, 5s);
    }

    int m_port = 0;
    int m_baseline = 0;
    Owner m_owner;
    std::vector<int> m_events;
};

TEST_F(MirrorServerTest, PadRegistersAndGetsBoundPorts) {
    EXPECT_EQ(Server()->StartTCPServer(m_port, nullptr), -1);  // already running
    CMirrorPad pad("pad-A");
    ASSERT_TRUE(pad.Connect(m_port));
    auto reply = pad.RequestPublish(48000, 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["iCmdValue"].asInt(), 2);
    EXPECT_EQ((*reply)["usrId"].asString(), "pad-A");
    EXPECT_GT(pad.VideoPort(), m_port);
    EXPECT_GT(pad.AudioPort(), pad.VideoPort());
    EXPECT_TRUE(CMiracastUdpMedia::isUdpPortInUse(pad.VideoPort()));
    EXPECT_TRUE(CMiracastUdpMedia::isUdpPortInUse(pad.AudioPort()));
    EXPECT_FALSE(Server()->HasPublishRole());  // not before command 17
    EXPECT_EQ(Server()->GetSampleRate(), 48000);
    EXPECT_EQ(Server()->GetChannel(), 1);

    Json::Value reg = pad.Command(17);
    reg["userName"] = "Tablet";
    ASSERT_TRUE(pad.SendCommand(reg));
    auto text = WaitEvent(miracast::kSTATUS_MIRACAST_PUBLISH_START);
    ASSERT_TRUE(text);
    Json::Value ev;
    ASSERT_TRUE(miracast::ParseJsonObject(text->data(), text->size(), ev));
    EXPECT_EQ(ev["usrId"].asString(), "pad-A");
    EXPECT_EQ(ev["usrName"].asString(), "Tablet");
    EXPECT_EQ(ev["serverIp"].asString(), "");
    EXPECT_TRUE(Server()->HasPublishRole());
    EXPECT_EQ(Server()->GetPublishUsrId(), "pad-A");
    EXPECT_GE(Server()->GetPublishSocket(), 0);
}

// A taken UDP port is skipped; datagrams sent between the reply and command 17 wait in the
// socket and are read once the pad registers.
// Voluntary context switches of every thread of the process over one second.
long WakesInOneSecond() {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1s);  // the window measured, not a wait for an outcome
    getrusage(RUSAGE_SELF, &after);
    return after.ru_nvcsw - before.ru_nvcsw;
}

// With nothing to receive from (no registration yet, then a registration whose sockets are
// gone) the UDP threads wait for a hand-over, a registration or the stop. Every loop here is
// bounded at 20 ms (about 50 wakes a second each); a thread polling each millisecond would add
// about a thousand.
TEST_F(MirrorServerTest, UdpThreadsDoNotSpinWhileIdle) {
    CMirrorPad first("idle"), second("idle");
    ASSERT_TRUE(first.Connect(m_port));
    ASSERT_TRUE(first.RequestPublish());
    const long unregistered = WakesInOneSecond();
    ASSERT_TRUE(RegisterPad(second));
    ASSERT_TRUE(second.SendCommand(second.Command(4)));
    ASSERT_TRUE(WaitUntil([] { return !Server()->HasPublishRole(); }));
    ASSERT_TRUE(first.SendCommand(first.Command(17)));
    ASSERT_TRUE(WaitUntil([] { return Server()->HasPublishRole(); }));
    const long withoutSockets = WakesInOneSecond();
    std::printf("voluntary switches a second: unregistered %ld, registered without sockets %ld\n", unregistered,
                withoutSockets);
    EXPECT_LT(unregistered, 800);
    EXPECT_LT(withoutSockets, 800);
}

TEST_F(MirrorServerTest, TakenPortIsSkippedAndEarlyDatagramsWait) {
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = mirrorpad::Loopback(m_port + 1);
    const bool held = bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    CMirrorPad pad("early");
    ASSERT_TRUE(pad.Connect(m_port));
    ASSERT_TRUE(pad.RequestPublish());
    if (held) {
        EXPECT_NE(pad.VideoPort(), m_port + 1);
    }
    EXPECT_GT(pad.VideoPort(), m_port);
    EXPECT_GT(pad.AudioPort(), pad.VideoPort());
    close(holder);

    pad.SendPackets(true, MakePackets(1, 30), {}, 32);
    EXPECT_FALSE(WaitUntil([] { return Server()->GetVideoRecvFrameNum() > 0; }, 100ms));
    ASSERT_TRUE(pad.SendCommand(pad.Command(17)));
    EXPECT_TRUE(WaitUntil([] { return Server()->GetVideoRecvFrameNum() == 30; }));
}

// A command that cannot be written fails after three tries with event 102; heartbeats and
// retransmission requests fail quietly.
TEST_F(MirrorServerTest, UndeliverableCommands) {
    EXPECT_EQ(Server()->SndCmd(miracast::ConnId::kNone, miracast::MakeCommand(9, "x")), 0);
    EXPECT_EQ(Server()->SndCmd(miracast::ConnId::kNone, miracast::MakeCommand(108, "x")), 0);
    EXPECT_FALSE(SawEvent(miracast::kSTATUS_MIRACAST_SEND_FAILED));
    EXPECT_EQ(Server()->SndCmd(miracast::ConnId::kNone, miracast::MakeCommand(13, "x")), -1);
    EXPECT_TRUE(WaitEvent(miracast::kSTATUS_MIRACAST_SEND_FAILED));
}

TEST_F(MirrorServerTest, CommandsBothWaysAndStop) {
    CMirrorPad pad;
    ASSERT_TRUE(RegisterPad(pad));
    Json::Value heartbeat = miracast::MakeCommand(9, pad.Command(9)["usrId"].asString());
    heartbeat["iLPRatio"] = 3;
    EXPECT_EQ(Server()->SndCmd(Server()->GetPublishConn(), heartbeat), 0);
    auto got = pad.WaitCommand(9, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["iLPRatio"].asInt(), 3);

    // 12 and 13 received are relayed to the publisher.
    ASSERT_TRUE(pad.SendCommand(pad.Command(12)));
    EXPECT_TRUE(pad.WaitCommand(12, 5s));
    ASSERT_TRUE(pad.SendCommand(pad.Command(9)));  // heartbeat from the pad: nothing happens

    // Pause and resume from the publisher.
    Json::Value pause = pad.Command(5);
    pause["para"] = "{\"status\":0}";
    ASSERT_TRUE(pad.SendCommand(pause));
    EXPECT_TRUE(WaitEvent(5));
    EXPECT_EQ(m_owner.paused.load(), 1);
    Json::Value resume = pad.Command(6);
    resume["para"] = "{\"status\":0}";
    ASSERT_TRUE(pad.SendCommand(resume));
    EXPECT_TRUE(WaitEvent(6));
    EXPECT_EQ(m_owner.paused.load(), 1);

    // Stop tells the publisher and closes every connection.
    RawConn other(m_port);
    ASSERT_TRUE(WaitUntil([] { return Server()->GetConnectionCount() == 2; }));
    EXPECT_EQ(Server()->StopTCPServer(), 0);
    EXPECT_TRUE(pad.WaitCommand(4, 5s));
    EXPECT_TRUE(pad.WaitClosed(5s));
    EXPECT_TRUE(other.ClosedWithin(5s));
    EXPECT_FALSE(Server()->IsStarted());
    EXPECT_EQ(Server()->StopTCPServer(), 0);
    // And it starts again.
    ASSERT_EQ(Server()->StartTCPServer(m_port, &m_owner), 0);
    CMirrorPad again;
    EXPECT_TRUE(RegisterPad(again));
}

TEST_F(MirrorServerTest, SecondPadIsRefusedAndForeignCommandsAreIgnored) {
    CMirrorPad pad("owner");
    ASSERT_TRUE(RegisterPad(pad));
    const miracast::ConnId publisher = Server()->GetPublishConn();

    CMirrorPad second("intruder");
    ASSERT_TRUE(second.Connect(m_port));
    auto reply = second.RequestPublish();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["iCmdValue"].asInt(), 14);
    EXPECT_TRUE(second.WaitClosed(5s));

    // A connection that never registered: its 4, 5, 6, 10, 12, 13 and 17 change nothing, and
    // nothing of it reaches the pad.
    CMirrorPad foreign("intruder");
    ASSERT_TRUE(foreign.Connect(m_port));
    Json::Value pause = foreign.Command(5);
    pause["para"] = "{\"status\":0}";
    Json::Value data = foreign.Command(10);
    data["iMT"] = 9;
    data["iStartSeq"] = 1;
    data["iPacketNum"] = 1;
    data["iRawlen"] = 0;
    for (const Json::Value& cmd : {foreign.Command(4), pause, foreign.Command(6), data, foreign.Command(17),
                                   foreign.Command(12), foreign.Command(13)})
        ASSERT_TRUE(foreign.SendCommand(cmd));
    ASSERT_TRUE(AllRead(foreign));
    // The publisher's own 12 comes back to it; anything relayed for the stranger would be ahead.
    ASSERT_TRUE(pad.SendCommand(pad.Command(12)));
    auto relayed = pad.WaitCommand(12, 5s);
    ASSERT_TRUE(relayed);
    EXPECT_EQ((*relayed)["usrId"].asString(), "owner");
    EXPECT_FALSE(pad.WaitCommand(13, 50ms));
    EXPECT_TRUE(Server()->HasPublishRole());
    EXPECT_EQ(Server()->GetPublishConn(), publisher);
    EXPECT_EQ(Server()->GetPublishUsrId(), "owner");
    EXPECT_FALSE(SawEvent(4));
    EXPECT_FALSE(SawEvent(5));
    EXPECT_EQ(m_owner.paused.load(), 0);

    // Command 4 naming the publisher from another connection does not end it; its own does.
    CMirrorPad sameId("owner");
    ASSERT_TRUE(sameId.Connect(m_port));
    ASSERT_TRUE(sameId.SendCommand(sameId.Command(4)));
    ASSERT_TRUE(AllRead(sameId));
    EXPECT_FALSE(SawEvent(4));
    EXPECT_TRUE(Server()->HasPublishRole());
    EXPECT_FALSE(pad.WaitClosed(50ms));
    ASSERT_TRUE(pad.SendCommand(pad.Command(4)));
    EXPECT_TRUE(WaitEvent(4));
    EXPECT_TRUE(pad.WaitClosed(5s));
    EXPECT_FALSE(Server()->HasPublishRole());
}

// A publisher's connection, named after it is gone, reaches nothing: not the stranger that the
// system gave the same socket number to.
TEST_F(MirrorServerTest, AGoneConnectionsNameReachesNoOneElse) {
    CMirrorPad pad("leaving");
    ASSERT_TRUE(RegisterPad(pad));
    const miracast::ConnId gone = Server()->GetPublishConn();
    const int number = Server()->GetPublishSocket();
    pad.Disconnect();
    ASSERT_TRUE(WaitUntil([] { return !Server()->HasPublishRole(); }));
    RawConn stranger(m_port, number);
    ASSERT_TRUE(stranger.connected());

    Json::Value heartbeat = miracast::MakeCommand(9, "leaving");
    heartbeat["iLPRatio"] = 0;
    EXPECT_EQ(Server()->SndCmd(gone, heartbeat), 0);  // a heartbeat fails quietly
    EXPECT_EQ(Server()->SndCmd(gone, miracast::MakeCommand(12, "leaving")), -1);
    Server()->rmMiracasConnectInfoByKey(gone);
    bool closed = false;
    EXPECT_EQ(stranger.ReadFor(100ms, closed), "");
    EXPECT_FALSE(closed);
    EXPECT_EQ(Server()->GetConnectionCount(), 1u);
}

// A write that finds the publisher's connection broken tells the host (event 101), also while
// the server thread is busy and has not read the reset yet.
TEST_F(MirrorServerTest, BrokenWriteToThePublisherIsReported) {
    CMirrorPad pad("reset");
    ASSERT_TRUE(RegisterPad(pad));
    const miracast::ConnId publisher = Server()->GetPublishConn();
    const int number = Server()->GetPublishSocket();
    m_owner.Hold(true);
    Json::Value pause = pad.Command(5);
    pause["para"] = "{\"status\":0}";
    ASSERT_TRUE(pad.SendCommand(pause));
    ASSERT_TRUE(m_owner.WaitInside());
    pad.Abort();
    EXPECT_TRUE(WaitUntil([&] {
        pollfd p{number, POLLOUT, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
    }));
    EXPECT_EQ(Server()->SndCmd(publisher, miracast::MakeCommand(12, "reset")), -1);
    auto text = WaitEvent(miracast::kSTATUS_MIRACAST_PUBLISH_CONN_ERROR, 2s);
    m_owner.Hold(false);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("reset"), std::string::npos);
    EXPECT_FALSE(Server()->HasPublishRole());
}

// Command 17 registers only the usrId that the connection's own command 1 asked for.
TEST_F(MirrorServerTest, RegistrationNamesTheRequestersOwnUsrId) {
    CMirrorPad pad("asked");
    ASSERT_TRUE(pad.Connect(m_port));
    ASSERT_TRUE(pad.RequestPublish());
    ASSERT_TRUE(pad.SendCommand(miracast::MakeCommand(17, "another")));
    EXPECT_TRUE(pad.WaitCommand(14, 5s));
    EXPECT_TRUE(pad.WaitClosed(5s));
    EXPECT_FALSE(Server()->HasPublishRole());
    EXPECT_FALSE(SawEvent(miracast::kSTATUS_MIRACAST_PUBLISH_START));
}

TEST_F(MirrorServerTest, CommandOneOnThePublishersConnectionKeepsIt) {
    CMirrorPad pad;
    ASSERT_TRUE(RegisterPad(pad));
    // A heartbeat the pad passed over while it waited for another command stays held, in order,
    // and does not hide the reply to its command 1.
    const std::string usrId = pad.Command(9)["usrId"].asString();
    ASSERT_EQ(Server()->SndCmd(Server()->GetPublishConn(), miracast::MakeCommand(9, usrId)), 0);
    ASSERT_EQ(Server()->SndCmd(Server()->GetPublishConn(), miracast::MakeCommand(13, usrId)), 0);
    ASSERT_TRUE(pad.WaitCommand(13, 5s));
    auto reply = pad.RequestPublish(44100, 2, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["iCmdValue"].asInt(), 2);
    EXPECT_TRUE(pad.WaitCommand(9, 1s));
    EXPECT_FALSE(pad.WaitClosed(200ms));
    ASSERT_TRUE(pad.SendCommand(pad.Command(17)));
    EXPECT_TRUE(WaitUntil([] { return Server()->HasPublishRole(); }));

    // The same pad on a new connection replaces the old one.
    CMirrorPad back;
    ASSERT_TRUE(RegisterPad(back));
    EXPECT_TRUE(pad.WaitClosed(5s));
    EXPECT_TRUE(WaitUntil([] { return Server()->HasPublishRole(); }));
}

// Malformed frames from anywhere: each is dropped (its connection closed) or skipped, and the
// server goes on serving.
TEST_F(MirrorServerTest, MalformedFramesNeverStopTheServer) {
    CMirrorPad pad;
    ASSERT_TRUE(RegisterPad(pad));
    std::string tooLong(12, '\0');
    CByteWriter(tooLong.data(), 12).put_bytes("vuza", 4).put_uint32(1048577).put_uint32(5);
    std::string jsonPastEnd(12, '\0');
    CByteWriter(jsonPastEnd.data(), 12).put_bytes("vuza", 4).put_uint32(8).put_uint32(100);
    jsonPastEnd += "abcd";
    struct Case {
        const char* name;
        std::string bytes;
        bool closes;
    } cases[] = {
        {"length above the limit", tooLong, true},
        {"JSON past the frame", jsonPastEnd, true},
        {"not JSON", JsonFrame("{{{{"), true},
        {"no usrId", JsonFrame(R"({"iCmdValue":1})"), true},
        {"usrId array", JsonFrame(R"({"usrId":[1],"iCmdValue":1})"), true},
        {"iCmdValue string", JsonFrame(R"({"usrId":"x","iCmdValue":"1"})"), true},
        {"command 1 with a string rate", JsonFrame(R"({"usrId":"owner","iCmdValue":1,"iSampleRate":"x","iChannel":2})"),
         true},
        {"command 1 with 9 channels", JsonFrame(R"({"usrId":"zz","iCmdValue":1,"iSampleRate":44100,"iChannel":9})"),
         true},
        {"command 5 para not a string", JsonFrame(R"({"usrId":"x","iCmdValue":5,"para":[]})"), false},
        {"command 7", JsonFrame(R"({"usrId":"x","iCmdValue":7})"), true},
        {"garbage magic", "zzzzzzzzzzzz", false},
        {"unknown command", JsonFrame(R"({"usrId":"x","iCmdValue":12345})"), false},
        {"command 10 audio from a stranger",
         JsonFrame(R"({"usrId":"x","iCmdValue":10,"iMT":8,"iStartSeq":1,"iPacketNum":99999,"iRawlen":5})"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConn conn(m_port);
        ASSERT_TRUE(conn.connected());
        conn.Send(c.bytes);
        if (c.closes) {
            EXPECT_TRUE(conn.ClosedWithin(5s));
        } else {
            EXPECT_FALSE(conn.ClosedWithin(150ms));
        }
    }
    // The registered pad was disturbed by none of it ("owner" named in a bad command 1 is not
    // the usrId of this pad).
    EXPECT_TRUE(Server()->HasPublishRole());
    CMirrorPad late("late");
    ASSERT_TRUE(late.Connect(m_port));
    auto reply = late.RequestPublish();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["iCmdValue"].asInt(), 14);
}

TEST_F(MirrorServerTest, PublisherThatClosesIsNoticedAtOnce) {
    MiracastNetTimings t = MiracastNetTimings::Get();
    t.frameStallMs = 60000;  // the close must not wait for a stall
    MiracastNetTimings::SetForTest(t);
    CMirrorPad pad("gone");
    ASSERT_TRUE(RegisterPad(pad));
    pad.Disconnect();
    auto text = WaitEvent(miracast::kSTATUS_MIRACAST_PUBLISH_CONN_ERROR, 3s);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("gone"), std::string::npos);
    EXPECT_FALSE(Server()->HasPublishRole());
}

TEST_F(MirrorServerTest, HalfAFrameIsBufferedThenStallsOut) {
    RawConn conn(m_port);
    const std::string frame = JsonFrame(R"({"usrId":"x","iCmdValue":9})");
    conn.Send(frame.substr(0, 10));
    EXPECT_FALSE(conn.ClosedWithin(100ms));
    conn.Send(frame.substr(10));  // the rest completes it
    conn.Send(frame.substr(0, 5));
    EXPECT_TRUE(conn.ClosedWithin(5s));  // never finished: dropped after the stall time
}

TEST_F(MirrorServerTest, ConnectionsBeyondTheCapAreClosed) {
    std::vector<std::unique_ptr<RawConn>> conns;
    for (size_t i = 0; i + 1 < CTcpServer::kMaxSockets; ++i) conns.push_back(std::make_unique<RawConn>(m_port));
    ASSERT_TRUE(WaitUntil([] { return Server()->GetConnectionCount() == CTcpServer::kMaxSockets - 1; }));
    RawConn extra(m_port);
    EXPECT_TRUE(extra.ClosedWithin(5s));
    EXPECT_FALSE(conns.front()->ClosedWithin(50ms));
}

TEST_F(MirrorServerTest, RetransmittedPacketsAreKeptOnlyWhenAskedFor) {
    CMirrorPad pad("rt");
    ASSERT_TRUE(RegisterPad(pad));
    auto packets = MakePackets(100, 30);
    pad.SetAnswerRetransmit(true);
    // The packets go out with every datagram lost, so the pad holds them in its history only.
    pad.SendPackets(true, packets, mirrorpad::Impairment{1.0, 0.0, 1});
    pad.SendPackets(false, packets, mirrorpad::Impairment{1.0, 0.0, 1});

    Json::Value req = miracast::MakeCommand(108, "rt");
    req["iMT"] = 9;
    req["iStartSeq"] = 105;
    req["iEndSeq"] = 107;
    EXPECT_EQ(Server()->SndCmd(Server()->GetPublishConn(), req), 0);
    req["iMT"] = 8;
    req["iStartSeq"] = 110;
    req["iEndSeq"] = 111;
    EXPECT_EQ(Server()->SndCmd(Server()->GetPublishConn(), req), 0);
    std::shared_ptr<CKIVDataBuffer> video, audio;
    ASSERT_TRUE(WaitUntil([&] { return (video = Server()->GetRetransmitPacket(9, 107)) != nullptr; }));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(video->m_pData), static_cast<size_t>(video->m_iSize)),
              packets[7].bytes);
    EXPECT_EQ(video->m_iPacketPos, packets[7].pos);
    EXPECT_FALSE(Server()->GetRetransmitPacket(9, 107));  // once
    ASSERT_TRUE(WaitUntil([&] { return (audio = Server()->GetRetransmitPacket(8, 111)) != nullptr; }));
    EXPECT_EQ(audio->m_iSize, static_cast<int>(packets[11].bytes.size()));

    // A packet nobody asked for is not kept.
    Json::Value v = pad.Command(10);
    v["iMT"] = 9;
    v["iStartSeq"] = 500;
    v["iPacketNum"] = 1;
    v["iRawlen"] = 3;
    v["iFT"] = 1;
    v["iPos"] = 0;
    v["ts"] = 0;
    ASSERT_TRUE(pad.SendRaw(mirrorpad::BuildFrameWithPayload(v, "abc")));
    ASSERT_TRUE(pad.SendCommand(pad.Command(12)));
    ASSERT_TRUE(pad.WaitCommand(12, 5s));
    EXPECT_FALSE(Server()->GetRetransmitPacket(9, 500));
}

// The pad streams with random loss; the stage hands packets on in order, the sink asks for the
// gaps, and the pad's answers fill the cache: every packet arrives once, in order or as a
// retransmission.
TEST_F(MirrorServerTest, StreamWithLossIsHandedOnInOrderOrRetransmitted) {
    auto qos = std::make_shared<CMiracastQos>(true);
    auto sink = std::make_shared<RecordingSink>();
    sink->askForGaps = true;
    qos->SetVideoDecode(sink);
    ASSERT_EQ(qos->Start(), 0);
    Server()->SetVideoQos(qos);
    CMirrorPad pad("stream");
    ASSERT_TRUE(RegisterPad(pad));
    const int kCount = 3000;
    auto packets = MakePackets(1, kCount);
    auto tail = MakePackets(1 + kCount, 60);  // moves the cursor past the last packets
    // The first group goes whole: a receiver only notices gaps behind a packet it has.
    pad.SendPackets(true, std::vector<mirrorpad::Packet>(packets.begin(), packets.begin() + 3), {}, 32);
    pad.SendPackets(true, std::vector<mirrorpad::Packet>(packets.begin() + 3, packets.end()),
                    mirrorpad::Impairment{0.05, 0.05, 9}, 32);
    pad.SendPackets(true, tail, {}, 32);
    ASSERT_TRUE(WaitUntil([&] { return Server()->GetVideoRecvFrameNum() > 0; }));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(sink->mutex);
        return !sink->seqs.empty() && sink->seqs.back() >= kCount;
    }, 20s));
    // Let the answers to the last requests come in.
    ASSERT_TRUE(pad.SendCommand(pad.Command(12)));
    ASSERT_TRUE(pad.WaitCommand(12, 5s));
    Server()->SetVideoQos(nullptr);
    qos->Stop();

    std::lock_guard<std::mutex> lock(sink->mutex);
    std::set<int> seen;
    for (size_t i = 0; i < sink->seqs.size(); ++i) {
        if (i) {
            ASSERT_GT(sink->seqs[i], sink->seqs[i - 1]);
        }
        const int seq = sink->seqs[i];
        if (seq <= kCount) {
            EXPECT_EQ(sink->bytes[i], packets[static_cast<size_t>(seq - 1)].bytes);
            seen.insert(seq);
        }
    }
    EXPECT_GT(seen.size(), static_cast<size_t>(kCount) * 8 / 10);
    int retransmitted = 0;
    for (int seq = 1; seq <= kCount; ++seq) {
        if (seen.count(seq)) continue;
        auto packet = Server()->GetRetransmitPacket(9, seq);
        ASSERT_TRUE(packet) << "seq " << seq << " neither handed on nor retransmitted";
        EXPECT_EQ(std::string(reinterpret_cast<char*>(packet->m_pData), static_cast<size_t>(packet->m_iSize)),
                  packets[static_cast<size_t>(seq - 1)].bytes);
        ++retransmitted;
    }
    EXPECT_GT(retransmitted, 0);
    EXPECT_GT(pad.RetransmitRequests(), 0);
}

// Media from any sender but the registered pad (another port of its host, or another host at its
// port) reaches no stage, and the pad's own stream goes on untouched.
TEST_F(MirrorServerTest, DatagramsFromOtherSendersReachNoStage) {
    struct Case {
        const char* name;
        const char* address;
        bool padsPort;
    } cases[] = {
        {"another port of the pad's host", "127.0.0.1", false},
        {"another host at the pad's port", "127.0.0.2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto qos = std::make_shared<CMiracastQos>(true);
        auto sink = std::make_shared<RecordingSink>();
        qos->SetVideoDecode(sink);
        ASSERT_EQ(qos->Start(), 0);
        Server()->SetVideoQos(qos);
        auto pad = std::make_unique<CMirrorPad>("genuine");
        ASSERT_TRUE(RegisterPad(*pad));
        auto packets = MakePackets(1, 150);
        pad->SendPackets(true, std::vector<mirrorpad::Packet>(packets.begin(), packets.begin() + 30), {}, 32);
        ASSERT_TRUE(WaitUntil([] { return Server()->GetVideoRecvFrameNum() == 30; }));

        // Well-formed datagrams for numbers the pad skips (61 to 90), then the pad goes on.
        UdpSender forger(c.address, c.padsPort ? pad->UdpSourcePort() : 0);
        ASSERT_TRUE(forger.bound());
        auto forged = MakePackets(61, 30, 700);
        forger.Send(pad->VideoPort(), EncodeVideo(forged));
        pad->SendPackets(true, std::vector<mirrorpad::Packet>(packets.begin() + 30, packets.begin() + 60), {}, 32);
        pad->SendPackets(true, std::vector<mirrorpad::Packet>(packets.begin() + 90, packets.end()), {}, 32);
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(sink->mutex);
            return !sink->seqs.empty() && sink->seqs.back() >= 120;
        }));
        EXPECT_EQ(Server()->GetVideoRecvFrameNum(), pad->DatagramsSent());
        {
            std::lock_guard<std::mutex> lock(sink->mutex);
            for (size_t i = 0; i < sink->seqs.size(); ++i) {
                const int seq = sink->seqs[i];
                EXPECT_TRUE(seq <= 60 || seq > 90) << "forged packet " << seq << " was handed on";
                if (seq <= 150) {
                    EXPECT_EQ(sink->bytes[i], packets[static_cast<size_t>(seq - 1)].bytes) << seq;
                }
            }
        }
        Server()->SetVideoQos(nullptr);
        qos->Stop();
        pad.reset();
        ASSERT_TRUE(WaitUntil([] { return !Server()->HasPublishRole(); }));
    }
}

// Commands paced as in production (200 ms after every write).
class MirrorServerPacedTest : public MirrorServerTest {
    void Adjust(MiracastNetTimings& t) override { t.commandTryMs = 200; }
};

// Other connections' commands that the server answers or relays never hold up the publisher's
// own: its command 6 reaches the host at once.
TEST_F(MirrorServerPacedTest, StrangersDoNotHoldUpThePublisher) {
    auto frames = [](int count, int cmd, const std::string& usrId) {
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            Json::Value json = miracast::MakeCommand(cmd, usrId + (cmd == 1 ? std::to_string(i) : ""));
            json["iSampleRate"] = 44100;
            json["iChannel"] = 2;
            bytes += miracast::BuildMiracastFrame(json);
        }
        return bytes;
    };
    struct Case {
        const char* name;
        int connections;
        std::string burst;  // what each of them sends in one write
        bool refused;       // each is answered with 14 and closed
    } cases[] = {
        {"25 commands 12 in one write", 1, frames(25, 12, "stranger"), false},
        {"25 commands 13 in one write", 1, frames(25, 13, "stranger"), false},
        {"command 1 of another pad on 10 connections", 10, frames(1, 1, "other-"), true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The strangers come first, so the server reads them ahead of the pad.
        std::vector<std::unique_ptr<RawConn>> strangers;
        for (int i = 0; i < c.connections; ++i) strangers.push_back(std::make_unique<RawConn>(m_port));
        ASSERT_TRUE(WaitUntil([&] { return Server()->GetConnectionCount() == static_cast<size_t>(c.connections); }));
        CMirrorPad pad("pad-" + std::to_string(++round));
        ASSERT_TRUE(RegisterPad(pad));
        DrainEvents();
        for (auto& stranger : strangers) stranger->Send(c.burst);
        Json::Value resume = pad.Command(6);
        resume["para"] = "{\"status\":0}";
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(pad.SendCommand(resume));
        ASSERT_TRUE(WaitEvent(6, 10s));
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
        EXPECT_FALSE(pad.WaitCommand(12, 50ms));
        EXPECT_FALSE(pad.WaitCommand(13, 1ms));
        for (auto& stranger : strangers) {
            if (c.refused) {
                EXPECT_TRUE(stranger->ClosedWithin(5s));
            } else {
                EXPECT_FALSE(stranger->ClosedWithin(1ms));
            }
        }
        strangers.clear();
        pad.Disconnect();
        ASSERT_TRUE(WaitUntil([] { return !Server()->HasPublishRole() && Server()->GetConnectionCount() == 0; }));
    }
}

class MirrorServerTimeoutTest : public MirrorServerTest {
    void Adjust(MiracastNetTimings& t) override { t.videoTimeoutMs = 300; }
};

// The pad's first command 1 was answered, then a second connection of the same pad took new UDP
// ports and left again, closing them: the first connection registers without a socket, and its
// silence must still end the registration.
TEST_F(MirrorServerTimeoutTest, PadRegisteredWithoutSocketsTimesOut) {
    CMirrorPad first("again"), second("again");
    ASSERT_TRUE(first.Connect(m_port));
    ASSERT_TRUE(first.RequestPublish());
    ASSERT_TRUE(RegisterPad(second));
    ASSERT_TRUE(second.SendCommand(second.Command(4)));
    ASSERT_TRUE(WaitUntil([] { return !Server()->HasPublishRole(); }));
    ASSERT_TRUE(first.SendCommand(first.Command(17)));
    ASSERT_TRUE(WaitUntil([] { return Server()->HasPublishRole(); }));
    auto text = WaitEvent(miracast::kSTATUS_MIRACAST_VIDEO_TIMEOUT, 5s);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("again"), std::string::npos);
    EXPECT_TRUE(first.WaitClosed(5s));
    EXPECT_FALSE(Server()->HasPublishRole());
}

// A pad that falls silent while other senders flood its video port is let go all the same.
TEST_F(MirrorServerTimeoutTest, SilentPadTimesOutUnderAFlood) {
    CMirrorPad pad("flooded");
    ASSERT_TRUE(RegisterPad(pad));
    pad.SendPackets(true, MakePackets(1, 3), {}, 32);
    ASSERT_TRUE(WaitUntil([] { return Server()->GetVideoRecvFrameNum() == 3; }));
    UdpSender otherHost("127.0.0.2", 0), otherPort("127.0.0.1", 0);
    ASSERT_TRUE(otherHost.bound());
    ASSERT_TRUE(otherPort.bound());
    const auto flood = EncodeVideo(MakePackets(4, 3));
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        while (!stop) {
            otherHost.Send(pad.VideoPort(), flood);
            otherPort.Send(pad.VideoPort(), flood);
            std::this_thread::sleep_for(1ms);  // the flood's pace, well inside one receive wait
        }
    });
    auto text = WaitEvent(miracast::kSTATUS_MIRACAST_VIDEO_TIMEOUT, 5s);
    stop = true;
    flooder.join();
    ASSERT_TRUE(text);
    EXPECT_TRUE(pad.WaitClosed(5s));
    EXPECT_EQ(Server()->GetVideoRecvFrameNum(), 0);  // the registration ended; nothing was counted
}

TEST_F(MirrorServerTimeoutTest, NoVideoEndsTheRegistration) {
    CMirrorPad pad("quiet");
    ASSERT_TRUE(RegisterPad(pad));
    auto text = WaitEvent(miracast::kSTATUS_MIRACAST_VIDEO_TIMEOUT, 5s);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("quiet"), std::string::npos);
    EXPECT_TRUE(pad.WaitClosed(5s));
    EXPECT_FALSE(Server()->HasPublishRole());
}

}  // namespace

namespace {

// Resident memory of this process in bytes.
long ResidentBytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// A receiver stand-in: takes packets in order, asks for each gap once and collects the answers
// from the server's cache as a receiver does while it waits.
struct GapFillingSink : IMiracastPacketSink {
    std::mutex mutex;
    int last = 0;
    long handedOn = 0;
    bool ordered = true;
    std::set<int> outstanding;  // asked for, not yet taken from the cache
    long recovered = 0;
    std::atomic<long> failed{0};

    void TakeRetransmitted() {
        for (auto it = outstanding.begin(); it != outstanding.end();) {
            if (auto p = CTcpServer::GetInstance()->GetRetransmitPacket(9, *it)) {
                ++recovered;
                it = outstanding.erase(it);
            } else {
                ++it;
            }
        }
    }
    int PushData(std::shared_ptr<CKIVDataBuffer> packet) override {
        std::lock_guard<std::mutex> lock(mutex);
        const int seq = packet->m_iSeq;
        if (seq <= last) ordered = false;
        if (last > 0 && seq > last + 1) {
            for (int s = last + 1; s < seq; ++s) outstanding.insert(s);
            Json::Value req = miracast::MakeCommand(108, CTcpServer::GetInstance()->GetPublishUsrId());
            req["iMT"] = 9;
            req["iStartSeq"] = last + 1;
            req["iEndSeq"] = seq - 1;
            CTcpServer::GetInstance()->SndCmd(CTcpServer::GetInstance()->GetPublishConn(), req);
        }
        last = seq;
        ++handedOn;
        TakeRetransmitted();
        return 0;
    }
    void NotifyRetransmitFailed(int) override { ++failed; }
};

int SoakSeconds() {
    const char* v = std::getenv("KIV_TEST_MIRROR_SOAK_SECONDS");
    return v && std::atoi(v) > 0 ? std::atoi(v) : 30;
}

class MirrorSoakTest : public MirrorServerTest {
    void Adjust(MiracastNetTimings& t) override { t.commandTryMs = 1; }
};

// 30 s at 3,000 datagrams/s with 5 % of them lost: every packet is handed on once, in order, or
// asked for and retransmitted; the stage, the caches and the process do not grow.
TEST_F(MirrorSoakTest, StreamsWithLossAndMemoryStaysFlat) {
    auto qos = std::make_shared<CMiracastQos>(true);
    auto sink = std::make_shared<GapFillingSink>();
    qos->SetVideoDecode(sink);
    ASSERT_EQ(qos->Start(), 0);
    Server()->SetVideoQos(qos);
    CMirrorPad pad("soak");
    ASSERT_TRUE(RegisterPad(pad));

    const int seconds = SoakSeconds();
    constexpr int kPacketsPerTick = 30;  // every 10 ms: 90 datagrams, 3,000 a second
    const int ticks = seconds * 100;
    int seq = 1;
    [[maybe_unused]] long rssEarly = 0;
    size_t maxQueued = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 0; tick < ticks; ++tick) {
        auto packets = MakePackets(seq, kPacketsPerTick, 1000);
        seq += kPacketsPerTick;
        const double loss = tick == 0 ? 0.0 : 0.05;  // the first group whole: gaps show behind it
        pad.SendPackets(true, packets, mirrorpad::Impairment{loss, 0.0, static_cast<unsigned>(tick + 1)}, 128);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));
        maxQueued = std::max(maxQueued, qos->Queued());
        if (tick == 500) rssEarly = ResidentBytes();
    }
    const int lastSeq = seq - 1;
    pad.SendPackets(true, MakePackets(seq, 90, 1000), {}, 128);  // moves the cursor past the end
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(sink->mutex);
        return sink->last >= lastSeq;
    }, 30s));
    // The answers to the last requests.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->TakeRetransmitted();
        return sink->outstanding.empty();
    }, 30s));
    [[maybe_unused]] const long rssLate = ResidentBytes();
    Server()->SetVideoQos(nullptr);
    qos->Stop();

    std::lock_guard<std::mutex> lock(sink->mutex);
    EXPECT_TRUE(sink->ordered);
    EXPECT_EQ(sink->failed.load(), 0);
    // Every number from 1 to the end once: handed on, or retransmitted after being asked for.
    EXPECT_GE(sink->handedOn + sink->recovered, lastSeq);
    EXPECT_GT(sink->recovered, 0);
    EXPECT_LT(maxQueued, CMiracastQos::kMaxQueued);
    EXPECT_EQ(qos->DroppedFromQueue(), 0u);
    EXPECT_EQ(Server()->GetVideoRecvFrameNum() > 0, true);
    // (AddressSanitizer keeps freed memory in quarantine, so resident memory says nothing there.)
#if !defined(__SANITIZE_ADDRESS__)
    if (rssEarly > 0) {
        EXPECT_LT(rssLate - rssEarly, 8L << 20) << "resident memory grew";
    }
#endif
}

}  // namespace
