// The play side of a stream: timestamps of received audio and aggregates, the bounded queue
// and the pull with its wait.
#include <gtest/gtest.h>

#include <thread>

#include "common/CharBuffer.h"
#include "peers/ScriptedRtmpPeer.h"
#include "rtmp/NetConnection.h"
#include "rtmp/NetStream.h"
#include "rtmp/RtmpTestUtil.h"

using namespace kivtest;
using namespace rtmptest;

namespace {

// Feeds messages straight into a NetStream whose connection is never opened, then checks what the
// queue hands out. Deliver stands in for the connection, Sub builds the parts of an aggregate, and
// PullAll drains the queue into pairs of type and timestamp. The packet in Deliver points into its
// own body argument, so those bytes are gone once it returns. Tests that pull from an empty queue
// set the wait through RtmpTimings, which outlasts a test and must be put back at its end.
struct StreamFixture {
    // Declared before the stream, which is built on its raw pointer, so the connection is
    // destroyed after it.
    std::shared_ptr<NetConnection> connection = std::make_shared<NetConnection>(nullptr);
    NetStream stream{connection.get()};

    void Deliver(int type, int timestamp, std::string body) {
        RtmpPacket p;
        p.msgType = type;
        p.timestamp = timestamp;
        p.msgLen = static_cast<int>(body.size());
        p.buffer = reinterpret_cast<uint8_t*>(body.data());
        stream.HandleMessage(p);
    }
    std::vector<std::pair<int, int>> PullAll() {  // (type, timestamp)
        std::vector<std::pair<int, int>> out;
        // Asking for the length first keeps the last pull from sitting out the wait on an empty
        // queue.
        while (stream.GetQueueLength() > 0) {
            std::shared_ptr<CCharBuffer> b;
            stream.GetMessageData(b);
            if (!b) break;
            out.emplace_back(b->m_nMsgType, b->m_nTimestamp);
        }
        return out;
    }
};

// Builds one aggregate part: type, 3-byte size, the low 24 bits of the time, then its top 8 bits,
// 3 zero bytes, the data and a trailing size that counts the 11-byte header. 0x1000000 + 1000 is
// written as 00 03 E8 followed by 01.
std::string Sub(int type, int timestamp, const std::string& data) {
    return std::string(1, static_cast<char>(type)) + ScriptedRtmpPeer::Be(data.size(), 3) +
           ScriptedRtmpPeer::Be(static_cast<uint32_t>(timestamp) & 0xFFFFFF, 3) +
           std::string(1, static_cast<char>(static_cast<uint32_t>(timestamp) >> 24)) + std::string(3, '\0') + data +
           ScriptedRtmpPeer::Be(data.size() + 11, 4);
}

}  // namespace

TEST(NetStream, AudioTimestampsAreSummedDeltasFromZero) {
    StreamFixture f;
    f.Deliver(8, 500, "a");
    f.Deliver(8, 23, "b");
    f.Deliver(9, 40, "v");
    f.Deliver(8, 23, "c");
    // The first audio counts as 0 whatever its time, then 23 and 23 + 23 = 46. Video keeps its own
    // 40 and adds nothing to the audio sum.
    EXPECT_EQ(f.PullAll(), (std::vector<std::pair<int, int>>{{8, 0}, {8, 23}, {9, 40}, {8, 46}}));
}

TEST(NetStream, AggregatePartsAreQueuedRelativeToTheFirst) {
    StreamFixture f;
    f.Deliver(8, 500, "a");
    f.Deliver(8, 100, "b");  // audio running time 100
    f.Deliver(22, 0, Sub(8, 1000, "x") + Sub(9, 1040, "y") + Sub(18, 1040, "meta"));
    f.Deliver(22, 0, Sub(9, 1080, "z") + Sub(8, 0x1000000 + 1000, "ext"));
    // The first part's 1000 becomes the base and stays so for the second aggregate: 1040 gives
    // 1040 - 1000 + 100 = 140, and 1080 gives 180. The type 18 part is not queued.
    EXPECT_EQ(f.PullAll(), (std::vector<std::pair<int, int>>{
                               {8, 0}, {8, 100}, {8, 100}, {9, 140}, {9, 180}, {8, 0x1000000 + 100}}));
}

// Timestamps are 32-bit values from the server: sums beyond the top wrap around like RTMP
// time does, whatever the server sends.
TEST(NetStream, TimestampSumsWrapInsteadOfOverflowing) {
    constexpr int kTop = 0x7FFFFFFF;
    StreamFixture f;
    f.Deliver(8, 0, "a");
    f.Deliver(8, kTop, "b");
    f.Deliver(8, kTop, "c");                                 // 0xFFFFFFFE
    // The base is 0xFFFFFFF0; the second part lies 0x80000000 after it.
    f.Deliver(22, 0, Sub(9, -16, "x") + Sub(8, 0x7FFFFFF0, "y"));
    // The audio part inside the aggregate has not moved the running sum, which is still 0xFFFFFFFE
    // here.
    f.Deliver(8, 3, "d");  // 0xFFFFFFFE + 3 wraps to 1
    EXPECT_EQ(f.PullAll(), (std::vector<std::pair<int, int>>{
                               {8, 0}, {8, kTop}, {8, -2}, {9, -2}, {8, 0x7FFFFFFE}, {8, 1}}));
}

TEST(NetStream, OversizedMediaIsDropped) {
    StreamFixture f;
    f.Deliver(8, 0, std::string(10241, 'a'));
    f.Deliver(8, 0, std::string(10240, 'a'));
    f.Deliver(9, 0, std::string(1048577, 'v'));
    // Just the 10240-byte audio is left; the other two are one byte over the limits of 10240 for
    // audio and 1048576 for video.
    EXPECT_EQ(f.stream.GetQueueLength(), 1u);
}

TEST(NetStream, The151stMessageEmptiesTheQueue) {
    ShortTimings timings(2000, 50);
    StreamFixture f;
    for (int i = 0; i < 150; ++i) f.Deliver(9, 0, "v");
    EXPECT_EQ(f.stream.GetQueueLength(), 150u);
    // The message that finds 150 waiting is dropped along with them, so the queue restarts at 0
    // and not at 1.
    f.Deliver(9, 0, "v");
    EXPECT_EQ(f.stream.GetQueueLength(), 0u);
    std::shared_ptr<CCharBuffer> b;
    f.stream.GetMessageData(b);
    EXPECT_FALSE(b);
}

TEST(NetStream, PullWaitsEndsEmptyOrWakesOnData) {
    ShortTimings timings(2000, 200);
    StreamFixture f;
    std::shared_ptr<CCharBuffer> b;
    auto start = std::chrono::steady_clock::now();
    f.stream.GetMessageData(b);
    EXPECT_FALSE(b);
    // The wait is 200 ms; the bound of 150 leaves room for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

    RtmpTimings slow;
    slow.pullWaitMs = 30000;
    RtmpTimings::SetForTest(slow);
    // The push may land before or during the pull; either way the pull must return it.
    std::thread pusher([&] { f.Deliver(9, 7, "late"); });
    f.stream.GetMessageData(b);  // wakes on the message, not after 30 s
    pusher.join();
    ASSERT_TRUE(b);
    EXPECT_EQ(std::string(b->m_pData, static_cast<size_t>(b->m_nSize)), "late");
    EXPECT_EQ(b->m_nTimestamp, 7);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(NetStream, CloseWakesAWaitingPuller) {
    RtmpTimings slow;
    slow.pullWaitMs = 30000;
    RtmpTimings::SetForTest(slow);
    StreamFixture f;
    f.Deliver(9, 0, "kept");
    std::atomic<bool> returned{false};
    std::shared_ptr<CCharBuffer> b;
    auto start = std::chrono::steady_clock::now();
    std::thread puller([&] {
        f.stream.GetMessageData(b);  // takes the queued one
        // Cleared so that the final check on b speaks for the second pull alone.
        b.reset();
        f.stream.GetMessageData(b);  // then waits
        returned = true;
    });
    // An empty queue shows that the first pull is done. Close may now come just before or during
    // the second one, and both must end it.
    ASSERT_TRUE(WaitUntil([&] { return f.stream.GetQueueLength() == 0; }));
    f.stream.Close();
    puller.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(b);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    f.Deliver(9, 0, "after close");
    EXPECT_EQ(f.stream.GetQueueLength(), 0u);
    // No ShortTimings object restores the defaults here, so later tests would inherit the 30 s
    // wait.
    RtmpTimings::SetForTest(RtmpTimings{});
}
