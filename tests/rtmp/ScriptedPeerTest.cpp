// The client against our scripted server: handshake and chunk bytes, the connect wait, control
// answers, acknowledgements, and malformed input that must end the connection cleanly or be
// skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "peers/ScriptedRtmpPeer.h"
#include "rtmp/Command.h"
#include "rtmp/NetConnection.h"
#include "rtmp/NetStream.h"
#include "rtmp/RtmpTestUtil.h"
#include "support/LogCapture.h"

using namespace kivtest;
using namespace rtmptest;
using Peer = ScriptedRtmpPeer;

namespace {

// Runs the client against a server scripted step by step in the same process. Client calls such as
// Connect and StartPullRtmp block until the server answers, so the script runs on a second thread
// that is started first and joined before its results are read. ConnectedPeer stops after the
// connect result and PlaySession after the play's onStatus; from there a test sends framed
// messages or raw bytes and judges the client by pulled media, recorded events, bytes read back or
// log lines. Message fills in the framed ones.
PeerMessage Message(int csid, int type, uint32_t streamId, uint32_t timestamp, std::string body) {
    PeerMessage m;
    m.csid = csid;
    m.type = type;
    m.streamId = streamId;
    m.timestamp = timestamp;
    m.body = std::move(body);
    return m;
}

// Serves a play up to its onStatus answer.
bool ServePlay(Peer& peer) { return peer.ServePlay(); }

// A play started against the peer; the peer thread has served it when this returns.
struct PlaySession {
    Peer peer;
    EventLog events;
    // Declared last so that it is destroyed first: its callback writes into events.
    std::unique_ptr<CRtmpHelper> helper;
    bool Start() {
        helper = Helper(peer.Url(), events);
        bool served = false;
        // StartPullRtmp returns only after the peer has answered, so the peer has to be served
        // from another thread. The join also makes served readable without a lock.
        std::thread t([&] { served = ServePlay(peer); });
        int rc = helper->StartPullRtmp();
        t.join();
        return served && rc == 0;
    }
};

// A bare connection that completed connect against the peer.
struct ConnectedPeer {
    Peer peer;
    EventLog events;
    // Comes after events for the same reason as the helper above: the callback holds a pointer to
    // the log.
    std::shared_ptr<NetConnection> connection = std::make_shared<NetConnection>(events.Callback());
    bool Connect() {
        bool served = false;
        // The chain stops at the first step that fails, and served then stays false.
        std::thread t([&] { served = peer.AcceptAndHandshake() && peer.ExpectCommand("connect") && peer.SendConnectResult(); });
        int rc = connection->Connect(Param(peer.Url()));
        t.join();
        return served && rc == 0;
    }
};

}  // namespace

TEST(ScriptedPeer, HandshakeEchoesTheServerTimeAndRandomBytes) {
    ConnectedPeer c;
    ASSERT_TRUE(c.Connect());
    ASSERT_EQ(c.peer.c1().size(), 1536u);
    // The client sends zero for its own time and for the four bytes after it.
    EXPECT_EQ(c.peer.c1().substr(0, 8), std::string(8, '\0'));
    EXPECT_EQ(c.peer.c2().substr(0, 4), c.peer.s1().substr(0, 4));
    EXPECT_EQ(c.peer.c2().substr(4, 4), std::string(4, '\0'));
    // Everything from byte 8 on must come back unchanged, 1528 bytes of the 1536.
    EXPECT_EQ(c.peer.c2().substr(8), c.peer.s1().substr(8));
    // The address used is remembered once for the URL.
    EXPECT_EQ(KIVUtility::GetRtmpIPofDNS(c.peer.Url()), "127.0.0.1");
    // The first lookup took the remembered address away, so a second one finds nothing.
    EXPECT_EQ(KIVUtility::GetRtmpIPofDNS(c.peer.Url()), "");
    c.connection->Close();
}

// The connect result may come as the fifth message, not later.
TEST(ScriptedPeer, ConnectResultWithinFiveMessages) {
    ShortTimings timings;
    // With 4 messages ahead the result is the fifth and Connect returns 0; with 5 ahead it is the
    // sixth and Connect returns -1.
    for (int before : {0, 4, 5}) {
        Peer peer;
        auto connection = std::make_shared<NetConnection>(nullptr);
        std::thread t([&] {
            ASSERT_TRUE(peer.AcceptAndHandshake() && peer.ExpectCommand("connect"));
            // Window size messages are no answer to connect, yet they use up the five.
            for (int i = 0; i < before; ++i) peer.Send(Message(2, 5, 0, 0, Peer::Be(2500000, 4)));
            peer.SendConnectResult();
        });
        EXPECT_EQ(connection->Connect(Param(peer.Url())), before < 5 ? 0 : -1) << before << " messages first";
        t.join();
        connection->Close();
    }
}

// Names far beyond the fixed command sizes reach the server whole.
TEST(ScriptedPeer, LongApplicationAndStreamNames) {
    const std::string app(700, 'a');
    const std::string stream(900, 's');
    Peer peer;
    EventLog events;
    auto helper = Helper(peer.Url(stream, app), events);
    PeerMessage connect, publish;
    std::thread t([&] {
        peer.AcceptAndHandshake() && peer.ExpectCommand("connect", &connect) && peer.SendConnectResult() &&
            peer.ExpectCommand("createStream") && peer.SendCreateStreamResult(1) &&
            peer.ExpectCommand("publish", &publish) && peer.SendOnStatus(1, "status", "NetStream.Publish.Start");
    });
    EXPECT_EQ(helper->StartPushRtmp(), 0);
    t.join();
    // The tcUrl carries the port and the application but not the stream name.
    const std::string tcUrl = "rtmp://127.0.0.1:" + std::to_string(peer.port()) + "/" + app;
    EXPECT_NE(connect.body.find(Peer::AmfString(app)), std::string::npos);
    EXPECT_NE(connect.body.find(Peer::AmfString(tcUrl)), std::string::npos);
    // Comparing the whole body shows that neither name was cut and that nothing follows the
    // application name.
    EXPECT_EQ(publish.body, Peer::AmfString("publish") + Peer::AmfNumber(0) + Peer::AmfNull() +
                                Peer::AmfString(stream) + Peer::AmfString(app));
    helper->Stop();
}

// Connect tells by its code how far it got: -2 without a usable address, -3 when nothing accepts
// the TCP connection, -4 when the handshake fails. One connection object serves all four tries
// with no Close in between, so a failed Connect has to leave it ready for another.
TEST(ScriptedPeer, ConnectCodes) {
    ShortTimings timings;
    auto connection = std::make_shared<NetConnection>(nullptr);
    EXPECT_EQ(connection->Connect(Param("rtmp://no-such-host.invalid/live/x")), -2);
    EXPECT_EQ(connection->Connect(Param("rtmp://0.0.0.0/live/x")), -2);
    EXPECT_EQ(connection->Connect(Param("rtmp://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/live/x")), -3);
    Peer peer;  // accepts, then closes instead of answering the handshake
    std::thread t([&] {
        // The TCP connection must be accepted before it is closed, so that the failure falls into
        // the handshake and gives -4 instead of -3.
        peer.Accept();
        peer.CloseClient();
    });
    EXPECT_EQ(connection->Connect(Param(peer.Url())), -4);
    t.join();
    connection->Close();
}

TEST(ScriptedPeer, CloseRTMPSocketUnblocksAConnectingThread) {
    // The timings stay at their defaults on purpose of the check below: a shortened read wait
    // could end the call within 5 s without any help from CloseRTMPSocket.
    Peer peer;  // accepts and never answers: the handshake read would wait 8 s
    std::thread server([&] { peer.Accept(); });
    EventLog events;
    auto helper = Helper(peer.Url(), events);
    int rc = 0;
    std::atomic<bool> done{false};
    std::thread client([&] {
        rc = helper->StartPushRtmp();
        done = true;
    });
    // Once the peer has accepted, the client is past name lookup and TCP connect, so the close
    // hits the handshake.
    server.join();
    auto start = std::chrono::steady_clock::now();
    helper->CloseRTMPSocket();
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::seconds(5)));
    client.join();
    // The interrupted read counts as a failed handshake, and StartPushRtmp passes that code of
    // Connect on.
    EXPECT_EQ(rc, -4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    helper->Stop();
}

struct WriterCase {
    const char* name;
    int length;
    int timestamp;
    std::string expectedHeader;  // basic and message header, extended timestamp included
    // A header stands before the body byte at each offset: {128, 256} cuts 300 bytes into 128 +
    // 128 + 44.
    std::vector<size_t> continuationAt;  // body offsets where a continuation header goes
    std::string continuation;            // the bytes of each continuation header
};

TEST(ScriptedPeer, ChunkWriterBytes) {
    // The stream id 1 is little-endian, unlike the length and time in the same header. The
    // explicit length of 4 keeps the zero bytes in the string.
    const std::string sid("\x01\x00\x00\x00", 4);
    // The first byte holds the header type in its top two bits and the chunk stream below: 04 is a
    // full header on stream 4, C4 a type-3 header on the same stream. A time field of FF FF FF
    // means that the real time follows in four bytes, so 0xFFFFFE is the largest value that fits,
    // and 0xFFFFFF itself already needs the extension, repeated after each C4. The length 300
    // reads 00 01 2C.
    const std::vector<WriterCase> cases = {
        {"one chunk of 128", 128, 0, std::string("\x04\x00\x00\x00\x00\x00\x80\x09", 8) + sid, {}, ""},
        {"129 bytes", 129, 0, std::string("\x04\x00\x00\x00\x00\x00\x81\x09", 8) + sid, {128}, "\xC4"},
        {"0xFFFFFE fits", 10, 0xFFFFFE, std::string("\x04\xFF\xFF\xFE\x00\x00\x0A\x09", 8) + sid, {}, ""},
        {"0xFFFFFF is extended", 300, 0xFFFFFF,
         std::string("\x04\xFF\xFF\xFF\x00\x01\x2C\x09", 8) + sid + std::string("\x00\xFF\xFF\xFF", 4), {128, 256},
         std::string("\xC4\x00\xFF\xFF\xFF", 5)},
    };
    ConnectedPeer c;
    ASSERT_TRUE(c.Connect());
    Command command;
    for (const auto& tc : cases) {
        std::vector<uint8_t> body(static_cast<size_t>(tc.length));
        // The pattern repeats only after 256 bytes, so a chunk of 128 that is sent twice or left
        // out shows up in the comparison.
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
        RtmpPacket packet;
        ASSERT_TRUE(command.get_media(packet, tc.timestamp, body.data(), tc.length, 1, 0, 9, nullptr));
        ASSERT_TRUE(c.connection->SendPacket(packet)) << tc.name;
        // SendPacket leaves the packet without a buffer, here after success and in the
        // closed-connection test after a failure, so a packet has to be filled again before
        // another send.
        EXPECT_EQ(packet.buffer, nullptr);
        std::string expected = tc.expectedHeader;
        for (size_t pos = 0; pos < body.size(); ++pos) {
            if (std::find(tc.continuationAt.begin(), tc.continuationAt.end(), pos) != tc.continuationAt.end()) {
                expected += tc.continuation;
            }
            expected += static_cast<char>(body[pos]);
        }
        std::string got;
        // Reads exactly the expected number of bytes. Surplus bytes of one case would turn up at
        // the start of the next.
        ASSERT_TRUE(c.peer.ReadRaw(got, expected.size())) << tc.name;
        EXPECT_EQ(got, expected) << tc.name;
    }
    c.connection->Close();
}

TEST(ScriptedPeer, WritesOnAClosedConnectionFail) {
    ConnectedPeer c;
    ASSERT_TRUE(c.Connect());
    c.connection->Close();
    Command command;
    RtmpPacket packet;
    ASSERT_TRUE(command.get_ack(packet, 1));
    EXPECT_FALSE(c.connection->SendPacket(packet));
    EXPECT_EQ(packet.buffer, nullptr);
    // Neither the local Close nor the failed write is reported to the owner.
    EXPECT_TRUE(c.events.Events().empty());
}

TEST(ScriptedPeer, PingAndBandwidthAreAnsweredAndReadsAcknowledged) {
    PlaySession s;
    ASSERT_TRUE(s.Start());
    Peer& peer = s.peer;
    // User control event 6 is a ping with its time, here 1000 or 0x3E8. The answer is event 7 with
    // the same four bytes.
    ASSERT_TRUE(peer.Send(Message(2, 4, 0, 0, std::string("\x00\x06", 2) + Peer::Be(1000, 4))));
    PeerMessage m;
    ASSERT_TRUE(peer.ReadMessage(m));
    EXPECT_EQ(m.csid, 2);
    EXPECT_EQ(m.type, 4);
    EXPECT_EQ(m.body, std::string("\x00\x07\x00\x00\x03\xE8", 6));

    // A peer bandwidth of 5000 is answered with a window size of 5000, and from then on it also
    // sets when bytes read are acknowledged.
    ASSERT_TRUE(peer.Send(Message(2, 6, 0, 0, Peer::Be(5000, 4) + "\x02")));
    ASSERT_TRUE(peer.ReadMessage(m));
    EXPECT_EQ(m.type, 5);
    EXPECT_EQ(m.body, Peer::Be(5000, 4));

    // Audio until the 5000th byte of the connection (the handshake counts): then one
    // acknowledgement carrying every byte read.
    while (peer.BytesSent() < 5000) ASSERT_TRUE(peer.Send(Message(4, 8, 1, 23, std::string(1000, '\xAF'))));
    ASSERT_TRUE(peer.ReadMessage(m, std::chrono::seconds(5)));
    EXPECT_EQ(m.type, 3);
    // The handshake alone is 1 + 1536 + 1536 = 3073 bytes, so two audio messages at most carry the
    // total past 5000. The count goes out after the whole message that passes the mark, which is
    // why it equals all bytes sent and not 5000.
    EXPECT_EQ(m.body, Peer::Be(peer.BytesSent(), 4));
    s.helper->Stop();
}

// Input the client must survive: the bad message is dropped and later media still arrive.
struct SurviveCase {
    const char* name;
    std::vector<PeerMessage> messages;
    std::vector<std::string> expectedBodies;  // what the puller then receives, in order
    std::vector<int> fmts = {};               // header type of each message's first chunk (0 when absent)
};

// Each case gets a session of its own, sends its messages and then a plain audio message. Pulling
// the expected bodies plus that last one shows that the connection lives on and that nothing of a
// bad message slipped into the queue ahead of it.
TEST(ScriptedPeer, MalformedMessagesAreSkipped) {
    const std::string cmd = Peer::AmfString("onStatus");
    std::string aggregate;
    // This part is whole: 3 bytes of data and a trailing size of 11 + 3 = 14.
    aggregate += std::string("\x08", 1) + Peer::Be(3, 3) + Peer::Be(100, 3) + std::string(4, '\0') + "agg" +
                 Peer::Be(14, 4);
    // This one announces 500 bytes and brings 5, so the walk through the aggregate has to stop
    // here and keep the part before it.
    aggregate += std::string("\x09", 1) + Peer::Be(500, 3) + Peer::Be(140, 3) + std::string(4, '\0') + "short";
    // Several bodies promise more than they hold: the truncated name announces 0x40 = 64
    // characters and brings 2. Some cases are valid input at an edge and must be delivered: media
    // on stream ids 0 and 7 reaches the puller although the play runs on stream 1, and a video of
    // 1048576 bytes is just within the limit.
    const std::vector<SurviveCase> cases = {
        {"truncated command name", {Message(3, 20, 0, 0, std::string("\x02\x00\x40on", 5))}, {}},
        {"command that is not a string", {Message(3, 20, 0, 0, Peer::AmfNumber(1))}, {}},
        {"command name over 512 bytes", {Message(3, 20, 0, 0, Peer::AmfString(std::string(600, 'a')))}, {}},
        {"onStatus cut inside its object", {Message(5, 20, 1, 0, cmd + Peer::AmfNumber(0) + "\x05\x03\x00\x05le")}, {}},
        {"createStream result with no stream pending",
         {Message(3, 20, 0, 0, Peer::AmfString("_result") + Peer::AmfNumber(2) + Peer::AmfNull() + Peer::AmfNumber(9))},
         {}},
        {"_result cut after its name", {Message(3, 20, 0, 0, Peer::AmfString("_result") + "\x00\x3F")}, {}},
        {"user control too short", {Message(2, 4, 0, 0, std::string("\x00", 1))}, {}},
        {"ping without its time", {Message(2, 4, 0, 0, std::string("\x00\x06\x00", 3))}, {}},
        {"window size too short", {Message(2, 5, 0, 0, "\x01")}, {}},
        {"aggregate whose second part runs past the end", {Message(4, 22, 1, 0, aggregate)}, {"agg"}},
        {"aggregate shorter than a header", {Message(4, 22, 1, 0, "\x08\x00")}, {}},
        {"empty message", {Message(4, 8, 1, 0, "")}, {}},
        {"media on stream id 0", {Message(4, 8, 0, 0, "zero")}, {"zero"}},
        {"media on an unknown stream id", {Message(4, 9, 7, 0, "seven")}, {"seven"}},
        {"extended timestamp on every chunk", {Message(4, 9, 1, 0x1000000, std::string(300, 'e'))},
         {std::string(300, 'e')}},
        {"video of exactly 1 MiB", {Message(6, 9, 1, 0, std::string(1048576, 'v'))}, {std::string(1048576, 'v')}},
        // 320 takes the three-byte basic header, 65 the two-byte one; the short headers that
        // follow must find each stream's own length.
        {"chunk streams 320 and 65 interleaved",
         {Message(320, 9, 1, 0, std::string(200, 'A')), Message(65, 9, 1, 0, std::string(150, 'B')),
          Message(320, 9, 1, 0, std::string(200, 'C')), Message(65, 9, 1, 0, std::string(150, 'D'))},
         {std::string(200, 'A'), std::string(150, 'B'), std::string(200, 'C'), std::string(150, 'D')},
         {0, 0, 3, 3}},
    };
    ShortTimings timings;
    for (const auto& tc : cases) {
        PlaySession s;
        ASSERT_TRUE(s.Start()) << tc.name;
        for (size_t i = 0; i < tc.messages.size(); ++i) {
            // Messages without an entry in fmts go out with a full header, type 0.
            ASSERT_TRUE(s.peer.Send(tc.messages[i], i < tc.fmts.size() ? tc.fmts[i] : 0)) << tc.name;
        }
        ASSERT_TRUE(s.peer.Send(Message(4, 8, 1, 0, "after"))) << tc.name;
        std::vector<std::string> expected = tc.expectedBodies;
        expected.push_back("after");
        auto got = Pull(*s.helper, expected.size());
        std::vector<std::string> bodies;
        for (auto& r : got) bodies.push_back(r.body);
        // Compared through a bool so that a failure prints the count and not bodies of up to 1
        // MiB.
        EXPECT_TRUE(bodies == expected) << tc.name << ": " << bodies.size() << " messages";
        EXPECT_TRUE(s.events.Events().empty()) << tc.name;
        s.helper->Stop();
    }
}

// Servers send audio of one size and pace with short headers: a type-3 header repeats the
// delta of the header before it, so the summed times keep the pace.
TEST(ScriptedPeer, ShortAudioHeadersRepeatTheDelta) {
    ShortTimings timings;
    PlaySession s;
    ASSERT_TRUE(s.Start());
    // The full header's time of 500 is where the client starts counting, so this message is pulled
    // at 0.
    ASSERT_TRUE(s.peer.Send(Message(4, 8, 1, 500, "a"), 0));
    ASSERT_TRUE(s.peer.Send(Message(4, 8, 1, 23, "b"), 2));
    // A type-3 header has no time field: the 23 given here is not on the wire, and the client has
    // to reuse the delta of the type-2 header before it, giving 23 + 23 = 46.
    ASSERT_TRUE(s.peer.Send(Message(4, 8, 1, 23, "c"), 3));
    ASSERT_TRUE(s.peer.Send(Message(4, 8, 1, 23, "d"), 3));
    std::vector<int> timestamps;
    for (auto& r : Pull(*s.helper, 4)) timestamps.push_back(r.timestamp);
    EXPECT_EQ(timestamps, (std::vector<int>{0, 23, 46, 69}));
    s.helper->Stop();
}

// Input that breaks the connection: the owner hears reason 4 once, and nothing crashes.
struct FatalCase {
    const char* name;
    // Sent as they are after the play has been served, chunk headers included.
    std::string bytes;
};

TEST(ScriptedPeer, ProtocolErrorsEndTheConnectionWithReason4) {
    // Frames a body as a set chunk size message: full header on chunk stream 2, time 0, 3-byte
    // length, type 1, stream id 0. The length follows the body, so a two-byte body is well framed
    // and wrong only in its content.
    auto chunkSize = [](const std::string& body) {
        return std::string("\x02\x00\x00\x00", 4) + Peer::Be(body.size(), 3) + "\x01" + std::string(4, '\0') + body;
    };
    // The oversized message is a header without a body: the announced 1048577 bytes must be enough
    // to end the connection. In the last two cases a 200-byte message is cut after 128 bytes,
    // where just C4 may follow. C5 names chunk stream 5, and 44 is a type-1 header on stream 4.
    // Whole messages may alternate between chunk streams, but the chunks of one message must come
    // back to back.
    const std::vector<FatalCase> cases = {
        {"chunk size 0", chunkSize(Peer::Be(0, 4))},
        {"chunk size with the top bit", chunkSize(Peer::Be(0x80000000u, 4))},
        {"chunk size body of two bytes", chunkSize(std::string("\x10\x00", 2))},
        {"message over 1 MiB", std::string("\x06\x00\x00\x00", 4) + Peer::Be(1048577, 3) + "\x09" + Peer::Be(0x01000000, 4)},
        {"continuation on another chunk stream",
         std::string("\x04\x00\x00\x00", 4) + Peer::Be(200, 3) + "\x08" + Peer::Be(0x01000000, 4) + std::string(128, 'a') +
             "\xC5" + std::string(72, 'a')},
        {"continuation with a full header",
         std::string("\x04\x00\x00\x00", 4) + Peer::Be(200, 3) + "\x08" + Peer::Be(0x01000000, 4) + std::string(128, 'a') +
             "\x44" + std::string(72, 'a')},
    };
    ShortTimings timings;
    for (const auto& tc : cases) {
        PlaySession s;
        ASSERT_TRUE(s.Start()) << tc.name;
        ASSERT_TRUE(s.peer.SendRaw(tc.bytes)) << tc.name;
        EXPECT_TRUE(s.events.WaitFor(kRtmpExitProtocol)) << tc.name;
        // The exact list also rules out a second report, for instance one for the network after
        // the one for the protocol.
        EXPECT_EQ(s.events.Events(), std::vector<int>{kRtmpExitProtocol}) << tc.name;
        std::shared_ptr<CCharBuffer> none;
        s.helper->Stop();
    }
}

TEST(ScriptedPeer, ServerCloseIsReportedOnceAndLocalStopIsNot) {
    {
        PlaySession s;
        ASSERT_TRUE(s.Start());
        s.peer.CloseClient();
        EXPECT_TRUE(s.events.WaitFor(kRtmpExitNetwork));
        s.helper->Stop();
        // Checked after Stop, so it also shows that Stop adds no event of its own.
        EXPECT_EQ(s.events.Events(), std::vector<int>{kRtmpExitNetwork});
    }
    {
        PlaySession s;
        ASSERT_TRUE(s.Start());
        s.helper->Stop();
        // The peer sees the connection end, while the owner, who asked for it, hears nothing.
        EXPECT_TRUE(s.peer.WaitClosed());
        EXPECT_TRUE(s.events.Events().empty());
    }
}

// An owner may stop the connection from inside its callback, on the reader thread.
TEST(ScriptedPeer, StopFromInsideTheCallback) {
    struct Owner {
        // Set after construction, because the helper's callback needs the owner to exist first.
        CRtmpHelper* helper = nullptr;
        std::atomic<int> calls{0};
        void OnEvent() {
            ++calls;
            // This Stop runs on the reader thread, so it must not wait for that thread to end.
            helper->Stop();
        }
    } owner;
    Peer peer;
    CRtmpHelper helper([&owner](int) { owner.OnEvent(); });
    owner.helper = &helper;
    helper.SetParam(Param(peer.Url()));
    std::thread t([&] { ServePlay(peer); });
    ASSERT_EQ(helper.StartPullRtmp(), 0);
    t.join();
    peer.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return owner.calls == 1; }));
    // The counter goes up before the inner Stop is called, so this second Stop may overlap with it
    // or follow it. Both must return, and no further event may come.
    helper.Stop();
    EXPECT_EQ(owner.calls, 1);
}

TEST(ScriptedPeer, ResetStreamPlaysAgainWithTheResetArguments) {
    PlaySession s;
    ASSERT_TRUE(s.Start());
    // Nothing serves the peer at this moment, so ResetStream has to return without waiting for an
    // answer to its play.
    s.helper->ResetStream();
    PeerMessage play;
    ASSERT_TRUE(s.peer.ExpectCommand("play", &play));
    EXPECT_EQ(play.streamId, 1u);
    // The reset play adds -2, -1 and true after the stream name, and it goes out on the stream
    // already open instead of a new one.
    EXPECT_EQ(play.body, Peer::AmfString("play") + Peer::AmfNumber(0) + Peer::AmfNull() + Peer::AmfString("x") +
                             Peer::AmfNumber(-2) + Peer::AmfNumber(-1) + Peer::AmfBool(true));
    s.helper->Stop();
}

TEST(ScriptedPeer, RefusedPlayFails) {
    Peer peer;
    EventLog events;
    auto helper = Helper(peer.Url(), events);
    std::thread t([&] {
        peer.AcceptAndHandshake() && peer.ServeUntilStream(1) && peer.ExpectCommand("play") &&
            peer.SendOnStatus(1, "error", "NetStream.Play.StreamNotFound");
    });
    // The peer did answer the play, but with an error status, so this -1 is a refusal and not a
    // lost connection.
    EXPECT_EQ(helper->StartPullRtmp(), -1);
    t.join();
    helper->Stop();
}

TEST(ScriptedPeer, PublishSendsFirstMediaAtZero) {
    Peer peer;
    EventLog events;
    auto helper = Helper(peer.Url("room1"), events);
    PeerMessage publish;
    std::thread t([&] { peer.ServePublish(&publish); });
    ASSERT_EQ(helper->StartPushRtmp(), 0);
    t.join();
    EXPECT_EQ(publish.body, Peer::AmfString("publish") + Peer::AmfNumber(0) + Peer::AmfNull() +
                                Peer::AmfString("room1") + Peer::AmfString("live"));
    // The first message goes out at 0 in place of its 700. The second keeps its 740 and is not
    // made relative to the first.
    for (int ts : {700, 740}) {
        auto b = std::make_shared<CCharBuffer>(4);
        std::memcpy(b->m_pData, "abcd", 4);
        b->m_nMsgType = 8;
        b->m_nTimestamp = ts;
        ASSERT_TRUE(helper->SendData(b));
    }
    PeerMessage m;
    ASSERT_TRUE(peer.ReadMessage(m));
    EXPECT_EQ(m.type, 8);
    EXPECT_EQ(m.csid, 5);
    EXPECT_EQ(m.timestamp, 0u);
    ASSERT_TRUE(peer.ReadMessage(m));
    EXPECT_EQ(m.timestamp, 740u);
    helper->Stop();
    auto b = std::make_shared<CCharBuffer>(4);
    // After Stop a send is refused with false.
    EXPECT_FALSE(helper->SendData(b));
}

// Media from the sender's thread and ping answers from the reader reach the socket one whole
// message at a time.
TEST(ScriptedPeer, MediaAndPingAnswersDoNotInterleave) {
    Peer peer;
    EventLog events;
    auto helper = Helper(peer.Url(), events);
    std::thread t([&] { peer.ServePublish(); });
    ASSERT_EQ(helper->StartPushRtmp(), 0);
    t.join();
    // Messages larger than the socket buffers, so that their writes are cut into pieces.
    constexpr int kMedia = 40;
    constexpr size_t kSize = 200000;
    constexpr int kPings = 200;
    std::thread sender([&] {
        for (int i = 0; i < kMedia; ++i) {
            auto b = std::make_shared<CCharBuffer>(static_cast<int>(kSize));
            // A message consists of one repeated letter and its neighbour of another, so a ping
            // answer or a piece of another message inside it breaks the comparison.
            std::memset(b->m_pData, 'A' + i % 26, kSize);
            b->m_nMsgType = 9;
            b->m_nTimestamp = i;
            if (!helper->SendData(b)) break;
        }
    });
    // Pings go out while the sender is inside its long writes, a few after each message read.
    int pings = 0;
    int media = 0;
    int pongs = 0;
    PeerMessage m;
    // Reading goes on while the sender writes. Left unread, 40 messages of 200000 bytes would fill
    // the socket buffers and stall the sender.
    while (media < kMedia || pongs < kPings) {
        // Five pings per round spread the 200 over the first 40 reads.
        for (int i = 0; i < 5 && pings < kPings; ++i, ++pings) {
            ASSERT_TRUE(peer.Send(Message(2, 4, 0, 0, std::string("\x00\x06", 2) + Peer::Be(static_cast<uint32_t>(pings), 4))));
        }
        // A failed read just leaves the loop; the counts after the join then report what is
        // missing.
        if (!peer.ReadMessage(m)) break;
        if (m.type == 9) {
            ASSERT_TRUE(m.body == std::string(kSize, static_cast<char>('A' + media % 26))) << "media " << media;
            ++media;
        } else if (m.type == 4) {
            // The pings carry a running number as their time, so this also catches an answer that
            // is lost, doubled or out of order.
            EXPECT_EQ(m.body, std::string("\x00\x07", 2) + Peer::Be(static_cast<uint32_t>(pongs), 4));
            ++pongs;
        }
    }
    sender.join();
    EXPECT_EQ(media, kMedia);
    EXPECT_EQ(pongs, kPings);
    helper->Stop();
    EXPECT_TRUE(events.Events().empty());
}

// Every connect attempt starts from nothing: the chunk size and the pending stream of a failed
// attempt must not leak into the next one.
TEST(ScriptedPeer, ReconnectStartsFresh) {
    ShortTimings timings(1000);
    auto connection = std::make_shared<NetConnection>(nullptr);
    {
        Peer first;
        std::thread t([&] {
            // The chunk size is sent ahead of the connect result, so the client has taken it in by
            // the time Connect returns.
            first.AcceptAndHandshake() && first.ExpectCommand("connect") && first.SetChunkSize(4096) &&
                first.SendConnectResult() && first.ExpectCommand("createStream");
        });  // and no createStream result
        ASSERT_EQ(connection->Connect(Param(first.Url())), 0);
        EXPECT_EQ(connection->GetInChunkSize(), 4096);
        ASSERT_TRUE(connection->CreateStream());
        // No result comes, so the wait ends with false and the attempt is closed with its stream
        // still pending.
        EXPECT_FALSE(connection->WaitOnStreamCreated());
        t.join();
        connection->Close();
    }
    Peer second;
    bool served = false;
    std::thread t([&] {
        // 200 bytes in chunks of 128 before the result: read with 4096 they would break the stream.
        served = second.AcceptAndHandshake() && second.ExpectCommand("connect") &&
                 second.Send(Message(3, 20, 0, 0, Peer::AmfString("onFCPublish") + Peer::AmfString(std::string(180, 'x')))) &&
                 second.SendConnectResult() && second.ExpectCommand("createStream") && second.SendCreateStreamResult(1);
    });
    // The same connection object again: it must be back at chunks of 128 before the first message
    // of this server arrives.
    ASSERT_EQ(connection->Connect(Param(second.Url())), 0);
    EXPECT_EQ(connection->GetExitReason(), kRtmpExitNone);
    // Must succeed although the stream asked for in the first attempt was never created.
    EXPECT_TRUE(connection->CreateStream());
    EXPECT_TRUE(connection->WaitOnStreamCreated());
    t.join();
    EXPECT_TRUE(served);
    connection->Close();
}

TEST(ScriptedPeer, SecondCloseOnlyLogs) {
    LogCapture log;
    ConnectedPeer c;
    ASSERT_TRUE(c.Connect());
    c.connection->Close();
    c.connection->Close();
    // One line for two calls: the first Close does not write it.
    EXPECT_EQ(log.Count("----Error----NetConnection::Close() has been called!"), 1);
}

// The connect line counts the sockets open before this one; the close line those left after it.
TEST(ScriptedPeer, OpenSocketCountInTheLog) {
    LogCapture log;
    // Taken as a starting value because other sockets may be open in the same program.
    const int before = CRtmpSocket::OpenCount();
    ConnectedPeer c;
    ASSERT_TRUE(c.Connect());
    // The peer's own sockets are not counted, so the number rises by one for the client's alone.
    EXPECT_EQ(CRtmpSocket::OpenCount(), before + 1);
    c.connection->Close();
    EXPECT_EQ(CRtmpSocket::OpenCount(), before);
    const std::string n = std::to_string(before);
    EXPECT_EQ(log.Count("socket init ok(count = " + n + ")."), 1) << log.Text();
    EXPECT_EQ(log.Count("socket connect ok(count = " + n + "), host:127.0.0.1"), 1) << log.Text();
    EXPECT_EQ(log.Count("CloseRTMPSocket shutdown ok(count = " + n + ")!"), 1) << log.Text();
}

// Commands and data on the stream are logged by the stream as it drops them.
TEST(ScriptedPeer, StreamCommandsAndDataAreLoggedByKind) {
    LogCapture log;
    PlaySession s;
    ASSERT_TRUE(s.Start());  // the play's onStatus comes on stream 1
    ASSERT_TRUE(s.peer.Send(Message(5, 18, 1, 0, Peer::AmfString("onMetaData") + Peer::AmfNull())));
    // Messages are handled in order, so once this video has been pulled, the two before it have
    // been handled as well and their log lines can be counted.
    ASSERT_TRUE(s.peer.Send(Message(4, 9, 1, 0, "v")));
    EXPECT_EQ(Pull(*s.helper, 1).size(), 1u);
    s.helper->Stop();
    // The one command is the onStatus that answered the play; the data message is the onMetaData
    // sent above.
    EXPECT_EQ(log.Count("HandleMessage RTMP_MESSAGE_INVOKE"), 1) << log.Text();
    EXPECT_EQ(log.Count("HandleMessage RTMP_MESSAGE_INFO"), 1) << log.Text();
}

TEST(ScriptedPeer, LoggedUrlsHideTheirQuery) {
    LogCapture log;
    Peer peer;
    EventLog events;
    // The query is given as part of the stream name, so it travels through both the URL and the
    // play command.
    auto helper = Helper(peer.Url("x?token=secret"), events);
    std::thread t([&] { ServePlay(peer); });
    EXPECT_EQ(helper->StartPullRtmp(), 0);
    t.join();
    helper->Stop();
    EXPECT_EQ(log.Text().find("secret"), std::string::npos);
    // Shows that a URL was logged in its masked form; without this the check above would also pass
    // on a log that holds no URL.
    EXPECT_GT(log.Count("?***"), 0);
}
