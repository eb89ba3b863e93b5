/*
 * Checks the client's RTMP messages as Command builds them: the header fields of the packet and
 * the exact bytes of the body. Expected bodies are put together from hex and small AMF helpers in
 * wire order, so a reordered property fails just like a wrong value. TakeBody copies a body out
 * and releases it, and tests that reuse a packet do this before the next successful build.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "rtmp/Command.h"
#include "rtmp/RtmpPacket.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/TestAmf.h"

using kivtest::Bytes;
using kivtest::Hex;
using kivtest::Str;
using kivtest::ToHex;
using kivtest::operator+;

namespace {

// The body of the packet, let go as the sender would.
Bytes TakeBody(RtmpPacket& packet) {
    // The copy has to come first, since the buffer may not be read after ReleaseBody.
    Bytes body = kivtest::ToBytes(packet.buffer, static_cast<size_t>(packet.msgLen));
    packet.ReleaseBody();
    return body;
}

// Media bytes with their owner, as a sender hands them over.
std::shared_ptr<const Bytes> Owned(const char* hex) { return std::make_shared<const Bytes>(Hex(hex)); }

// AmfString is for values, which carry a type marker; Name is for the property names inside an
// object, which do not.
Bytes AmfString(const std::string& s) { return Str(kivtest::amf::String(s)); }
Bytes Name(const std::string& s) { return Str(kivtest::amf::Name(s)); }

Bytes ConnectBody(const std::string& app, const std::string& tcUrl) {
    // The command name is followed by transaction number 1 (3f f0) and one object. pageUrl is sent
    // as undefined, a lone 06 without value bytes. The doubles are big-endian: 40 6d e0 is
    // 1.8671875 * 2^7 = 239.
    return AmfString("connect") + Hex("00 3f f0 00 00 00 00 00 00") + Hex("03") +
           Name("app") + AmfString(app) +
           Name("flashVer") + AmfString("WIN 11,1,102,58") +
           Name("swfUrl") + AmfString("app:/rtmpdownload.swf") +
           Name("tcUrl") + AmfString(tcUrl) +
           Name("fpad") + Hex("01 00") +
           Name("capabilities") + Hex("00 40 6d e0 00 00 00 00 00") +
           Name("audioCodecs") + Hex("00 40 ab ee 00 00 00 00 00") +
           Name("videoCodecs") + Hex("00 40 6f 80 00 00 00 00 00") +
           Name("videoFunction") + Hex("00 40 6d e0 00 00 00 00 00") +
           Name("pageUrl") + Hex("06") +
           Name("objectEncoding") + Hex("00 00 00 00 00 00 00 00 00") +
           Hex("00 00 09");
}

struct BuilderCase {
    const char* name;
    std::function<bool(Command&, RtmpPacket&)> build;
    int chunkId;
    int msgType;
    int streamId;
    int timestamp;
    Bytes body;
};

}  // namespace

TEST(CommandTest, EveryBuilderFillsItsHeaderAndExactBody) {
    kivtest::LogCapture log;
    const std::string tcUrl = "rtmp://127.0.0.1:1935/live";
    // Transaction number 0 as a double, then null where a command object could stand, then the
    // stream name.
    const Bytes playPlain = AmfString("play") + Hex("00 00 00 00 00 00 00 00 00 05") + AmfString("s");
    // Control messages go out on chunk stream 2, connect and createStream on 3, publish and play
    // on 8, audio on 5 and video on 4. With a last argument of 0, connect sends "vod" as the app
    // but leaves tcUrl whole. Play with reset appends the numbers -2 (c0 00) and -1 (bf f0) and
    // the boolean true. The window size 2500000 is 0x2625a0.
    const BuilderCase cases[] = {
        {"ack", [](Command& c, RtmpPacket& p) { return c.get_ack(p, 0x01020304); }, 2, 3, 0, 0, Hex("01 02 03 04")},
        {"ping response", [](Command& c, RtmpPacket& p) { return c.get_ping_response(p, 1000); }, 2, 4, 0, 0,
         Hex("00 07 00 00 03 e8")},
        {"window ack size", [](Command& c, RtmpPacket& p) { return c.get_window_ack_size(p, 2500000); }, 2, 5, 0, 0,
         Hex("00 26 25 a0")},
        {"connect", [&](Command& c, RtmpPacket& p) { return c.get_connect(p, "live", tcUrl, 1); }, 3, 20, 0, 0,
         ConnectBody("live", tcUrl)},
        {"connect without the app", [&](Command& c, RtmpPacket& p) { return c.get_connect(p, "live", tcUrl, 0); }, 3,
         20, 0, 0, ConnectBody("vod", tcUrl)},
        {"createStream", [](Command& c, RtmpPacket& p) { return c.get_create_stream(p); }, 3, 20, 0, 0,
         Hex("02 00 0c") + Str("createStream") + Hex("00 40 00 00 00 00 00 00 00 05")},
        {"publish", [](Command& c, RtmpPacket& p) { return c.get_publish_stream(p, 1, 0, "room1", "live"); }, 8, 20, 1,
         0, AmfString("publish") + Hex("00 00 00 00 00 00 00 00 00 05") + AmfString("room1") + AmfString("live")},
        {"play", [](Command& c, RtmpPacket& p) { return c.get_play_stream(p, 3, "s", false); }, 8, 20, 3, 0,
         playPlain},
        {"play with reset", [](Command& c, RtmpPacket& p) { return c.get_play_stream(p, 3, "s", true); }, 8, 20, 3, 0,
         playPlain + Hex("00 c0 00 00 00 00 00 00 00 00 bf f0 00 00 00 00 00 00 01 01")},
        {"audio",
         [](Command& c, RtmpPacket& p) {
             // This pointer is gone once the lambda returns, yet the body is read later in the
             // loop, so the packet itself must hold a share of the owner.
             auto b = Owned("af 01 21");
             return c.get_media(p, 1234, b->data(), 3, 1, 1, 8, b);
         },
         5, 8, 1, 1234, Hex("af 01 21")},
        {"video",
         [](Command& c, RtmpPacket& p) {
             auto b = Owned("17 01");
             return c.get_media(p, 40, b->data(), 2, 1, 0, 9, b);
         },
         4, 9, 1, 40, Hex("17 01")},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Command command;
        RtmpPacket packet;
        ASSERT_TRUE(c.build(command, packet));
        EXPECT_EQ(packet.chunkId, c.chunkId);
        EXPECT_EQ(packet.msgType, c.msgType);
        EXPECT_EQ(packet.msgStreamId, c.streamId);
        EXPECT_EQ(packet.timestamp, c.timestamp);
        EXPECT_EQ(packet.reserved, 0);
        // Compared before TakeBody, which lets the body go.
        EXPECT_EQ(packet.msgLen, static_cast<int>(c.body.size()));
        EXPECT_EQ(ToHex(TakeBody(packet)), ToHex(c.body));
    }
    EXPECT_EQ(log.Count("rtmp play reset stream."), 1);  // only the reset form says so
}

TEST(CommandTest, MediaKeepsTheChunkHeaderTypeItIsGiven) {
    Command command;
    RtmpPacket packet;
    auto body = Owned("78");
    ASSERT_TRUE(command.get_media(packet, 0, body->data(), 1, 1, 1, 8, body));
    EXPECT_EQ(packet.fmt, 1);
    TakeBody(packet);
    // The packet still carries header type 1 from the media call, so the command builder has to
    // set 0 itself and not rely on a fresh packet.
    ASSERT_TRUE(command.get_create_stream(packet));
    EXPECT_EQ(packet.fmt, 0);
    TakeBody(packet);
}

TEST(CommandTest, LongNamesGetALargerBodyInsteadOfOverrunningIt) {
    // Names far beyond the fixed room of the connect and publish bodies.
    const std::string app(600, 'a');
    const std::string tcUrl = "rtmp://h:1935/" + app;
    Command command;
    RtmpPacket packet;
    // The app name goes in twice, as app and at the end of tcUrl, so the body needs more than 1200
    // bytes. Comparing every byte also rules out a name cut short to fit.
    ASSERT_TRUE(command.get_connect(packet, app, tcUrl, 1));
    EXPECT_EQ(ToHex(TakeBody(packet)), ToHex(ConnectBody(app, tcUrl)));
    const std::string stream(1000, 's');
    ASSERT_TRUE(command.get_publish_stream(packet, 1, 0, stream, app));
    EXPECT_EQ(ToHex(TakeBody(packet)),
              ToHex(AmfString("publish") + Hex("00 00 00 00 00 00 00 00 00 05") + AmfString(stream) + AmfString(app)));
}

TEST(CommandTest, ANameTooLongForAmfFailsWithoutABody) {
    Command command;
    RtmpPacket packet;
    // 70000 is more than a 16-bit string length can hold (65535), so encoding fails part way, and
    // the packet must not keep a half-built body.
    EXPECT_FALSE(command.get_play_stream(packet, 1, std::string(70000, 's'), false));
    EXPECT_EQ(packet.buffer, nullptr);
    EXPECT_EQ(packet.msgLen, 0);
    // A null data pointer with a length of 5 is refused as well, and leaves no buffer behind.
    EXPECT_FALSE(command.get_media(packet, 0, nullptr, 5, 1, 0, 8, nullptr));
    EXPECT_EQ(packet.buffer, nullptr);
}
