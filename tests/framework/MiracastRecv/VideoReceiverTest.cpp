/*
 * Drives CMiracastVideoDecode with numbered packets and checks what it hands on, what it asks the
 * link to send again and what it counts as lost. PushData fills the queue and moves the write
 * cursor, while getData takes packets out at the read cursor; most tests call both directly, with
 * the receiver's own thread stopped by Arm. FakeLink records the retransmit requests and,
 * depending on its answer flag, may serve them. The last two tests keep the thread running and
 * compare the MD5 sums of decoded pictures arriving at a RecordingSink with those of the generated
 * stream.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <thread>

#include "common/KIVUtility.h"
#include "framework/MiracastRecv/MiracastSettings.h"
#include "framework/MiracastRecv/MiracastVideoDecode.h"
#include "MediaTestUtil.h"
#include "support/TestSupport.h"

namespace {

using mediatest::FakeLink;
using mediatest::RecordingSink;
using mediatest::SmallPacket;
using mediatest::ToBuffer;

class VideoReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        // Waits are cut to tens of milliseconds, so that tests which let a packet stay missing
        // finish quickly. The timings are shared by the process, which is why TearDown puts the
        // defaults back after stopping the receiver.
        MiracastMediaTimings t;
        t.videoRetransmitWaitMs = 60;
        t.videoRetransmitInFrameWaitMs = 20;
        MiracastMediaTimings::SetForTest(t);
        link = std::make_shared<FakeLink>();
        video = std::make_shared<CMiracastVideoDecode>(link);
    }
    void TearDown() override {
        video->StopProcess();
        MiracastMediaTimings::SetForTest(MiracastMediaTimings{});
    }
    // The receiver in its started state without its thread, so getData can be driven directly.
    void Arm() {
        // A failed ASSERT here leaves only Arm, not the test that called it.
        ASSERT_EQ(video->StartProcess(), 0);
        video->StopWait();
    }
    std::shared_ptr<FakeLink> link;
    std::shared_ptr<CMiracastVideoDecode> video;
};

// One run of pushes: results holds the PushData return for the number at the same index in seqs,
// requests the inclusive first and last number of each expected request, and lost the total after
// all pushes.
struct GapCase {
    const char* name;
    std::vector<int> seqs;
    std::vector<int> results;
    std::vector<std::pair<int, int>> requests;
    int lost;
};

TEST_F(VideoReceiver, GapsAreAskedForOnceAndCounted) {
    // From 1 to 16 the numbers 2 to 15 are missing, 14 in all, and are requested as one range.
    // From 1 to 17 it is 15, which is counted as lost but not requested. A step back of 1000 is
    // refused as late, whereas one of 4991, from 5001 to 10, is taken as a restart and adds
    // neither a loss nor a request.
    const std::vector<GapCase> cases = {
        {"small gap", {1, 2, 3, 5}, {0, 0, 0, 0}, {{4, 4}}, 1},
        {"gap of 14 is asked", {1, 16}, {0, 0}, {{2, 15}}, 14},
        {"gap of 15 is not", {1, 17}, {0, 0}, {}, 15},
        {"late packet refused", {1, 3, 2}, {0, 0, -1}, {{2, 2}}, 1},
        {"small step back refused", {3000, 2000}, {0, -1}, {}, 0},
        {"restart resyncs", {5000, 5001, 10, 11}, {0, 0, 0, 0}, {}, 0},
        {"numbers up to INT_MAX", {INT_MAX - 3, INT_MAX - 1, INT_MAX}, {0, 0, 0}, {{INT_MAX - 2, INT_MAX - 2}}, 1},
        {"negative number refused", {-5, 1, 2}, {-1, 0, 0}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once; calling it again for each case gives fresh
        // cursors, counters and link. TearDown likewise runs once more after the last case, so
        // StopProcess has to accept a receiver that is already stopped.
        SetUp();
        Arm();
        for (size_t i = 0; i < c.seqs.size(); ++i) EXPECT_EQ(video->PushData(SmallPacket(c.seqs[i])), c.results[i]);
        auto requests = link->Requests();
        // The sizes must match before the loop indexes both lists.
        ASSERT_EQ(requests.size(), c.requests.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].mediaType, 9);
            EXPECT_EQ(requests[i].first, c.requests[i].first);
            EXPECT_EQ(requests[i].last, c.requests[i].second);
        }
        EXPECT_EQ(video->LostPackets(), c.lost);
        TearDown();
    }
}

TEST_F(VideoReceiver, RestartedPadIsFollowed) {
    Arm();
    for (int s = 5000; s < 5010; ++s) ASSERT_EQ(video->PushData(SmallPacket(s)), 0);
    // The step from 5009 back to 1 counts as a restart: the ten packets queued before it are
    // dropped, leaving one, and the write cursor stands one past the newest number, at 2.
    ASSERT_EQ(video->PushData(SmallPacket(1, 7)), 0);
    EXPECT_EQ(video->WriteCursor(), 2);
    EXPECT_EQ(video->QueuedPackets(), 1u);
    std::shared_ptr<CKIVDataBuffer> out;
    ASSERT_EQ(video->getData(out), 0);
    EXPECT_EQ(out->m_iSeq, 1);
}

TEST_F(VideoReceiver, MissingPacketIsAwaitedThenSkipped) {
    Arm();
    // The link stays silent by itself, so number 2 arrives only when the provider thread hands it
    // over.
    link->answer = false;
    ASSERT_EQ(video->PushData(SmallPacket(1)), 0);
    ASSERT_EQ(video->PushData(SmallPacket(3)), 0);
    std::shared_ptr<CKIVDataBuffer> out;
    ASSERT_EQ(video->getData(out), 0);
    EXPECT_EQ(out->m_iSeq, 1);
    // 2 was asked for: it is awaited, and arrives.
    std::thread provider([&] {
        // A condition that is never true makes this a plain pause of 10 ms, shorter than both
        // configured waits, so the packet comes while getData may still be waiting for it.
        kivtest::WaitUntil([&] { return false; }, std::chrono::milliseconds(10));
        mirrorpad::Packet p;
        p.seq = 2;
        p.bytes = "retransmitted";
        link->Provide(p);
    });
    out.reset();
    const int got = video->getData(out);
    // The join comes before the ASSERT because a failing ASSERT returns at once, and destroying a
    // thread that is still joinable ends the process.
    provider.join();
    ASSERT_EQ(got, 0);
    EXPECT_EQ(out->m_iSeq, 2);
    out.reset();
    ASSERT_EQ(video->getData(out), 0);
    EXPECT_EQ(out->m_iSeq, 3);

    // A number never asked for is skipped at once; one asked for but not coming, after the wait.
    ASSERT_EQ(video->PushData(SmallPacket(20)), 0);  // gap 16: not asked
    // The reader stands at 4 and 20 is queued. Each call gives up a single unrequested number and
    // returns 772 without a packet, so the cursor goes to 5 here and the loop below steps it on to
    // 20.
    out.reset();
    EXPECT_EQ(video->getData(out), 772);
    EXPECT_EQ(video->ReadCursor(), 5);
    ASSERT_EQ(video->PushData(SmallPacket(22)), 0);  // 21 asked, never comes
    while (video->ReadCursor() < 20) {
        out.reset();
        ASSERT_EQ(video->getData(out), 772);
    }
    out.reset();
    ASSERT_EQ(video->getData(out), 0);
    EXPECT_EQ(out->m_iSeq, 20);
    // Number 21 was requested, so giving it up takes time. The bound of 15 ms lies below the
    // shorter configured wait of 20 ms, leaving room for a coarse tick count.
    const unsigned start = KIVUtility::GetTickCountMs();
    out.reset();
    EXPECT_EQ(video->getData(out), 772);
    EXPECT_GE(KIVUtility::GetTickCountMs() - start, 15u);
    EXPECT_EQ(video->ReadCursor(), 22);
}

TEST_F(VideoReceiver, FarAheadJumpsAndLongListIsCutToKeyFrame) {
    Arm();
    ASSERT_EQ(video->PushData(SmallPacket(1)), 0);
    std::shared_ptr<CKIVDataBuffer> out;
    ASSERT_EQ(video->getData(out), 0);
    // The reader is at 2, so 31 is 29 ahead. At that distance one call jumps straight to the
    // queued packet, unlike the 16 numbers that the previous test steps through one by one.
    ASSERT_EQ(video->PushData(SmallPacket(31)), 0);
    out.reset();
    EXPECT_EQ(video->getData(out), 772);
    EXPECT_EQ(video->ReadCursor(), 31);
    out.reset();
    ASSERT_EQ(video->getData(out), 0);
    EXPECT_EQ(out->m_iSeq, 31);

    // Numbers 32 to 182 are queued, and only 132 has frame type 7. The next read drops the 100
    // packets before it and returns 132, which leaves 133 to 182, 50 packets.
    for (int i = 0; i < 151; ++i) ASSERT_EQ(video->PushData(SmallPacket(32 + i, i == 100 ? 7 : 1)), 0);
    out.reset();
    ASSERT_EQ(video->getData(out), 0);
    EXPECT_EQ(out->m_iSeq, 132);
    EXPECT_EQ(video->QueuedPackets(), 50u);
}

TEST_F(VideoReceiver, NoLockIsHeldWhileAsking) {
    Arm();
    ASSERT_EQ(video->PushData(SmallPacket(1)), 0);
    link->Hold(true);
    std::thread pusher([&] { video->PushData(SmallPacket(3)); });
    // Once the request is recorded, the pusher is inside the link's held call. If PushData kept a
    // lock during it, the calls below would block.
    ASSERT_TRUE(kivtest::WaitUntil([&] { return link->Requests().size() == 1; }));
    // The request hangs; the reader and the host's thread still get through.
    std::shared_ptr<CKIVDataBuffer> out;
    EXPECT_EQ(video->getData(out), 0);
    video->ClearCache();
    EXPECT_EQ(video->QueuedPackets(), 0u);
    // The link must be let go before the join, or the pusher would never return.
    link->Hold(false);
    pusher.join();
}

TEST_F(VideoReceiver, LossRatioAndRetransmitFailure) {
    Arm();
    EXPECT_EQ(video->GetLostPacketRatio(), 10);  // nothing came
    ASSERT_EQ(video->PushData(SmallPacket(1)), 0);
    // Leaves out 20, 40, 60, 80 and 100: five of the 100 numbers after the first packet.
    for (int s = 2; s <= 101; ++s) {
        if (s % 20 == 0) continue;
        ASSERT_EQ(video->PushData(SmallPacket(s)), 0);
    }
    // Taking the ratio starts a new measuring period, so the second GetLostPacketRatio is back at
    // 10, the value for a period without packets. GetLastLostPacketRatio repeats the last result
    // without starting one.
    EXPECT_EQ(video->GetLostPacketRatio(), 5);
    EXPECT_EQ(video->GetLastLostPacketRatio(), 5);
    EXPECT_EQ(video->GetLostPacketRatio(), 10);

    // Number 200 is ahead of the stream, which has reached 101, so both cursors move there and the
    // queue is emptied. A notice 5001 ahead of the cursor is ignored.
    video->NotifyRetransmitFailed(200);
    EXPECT_EQ(video->ReadCursor(), 200);
    EXPECT_EQ(video->WriteCursor(), 200);
    EXPECT_EQ(video->QueuedPackets(), 0u);
    video->NotifyRetransmitFailed(200 + 5001);
    EXPECT_EQ(video->ReadCursor(), 200);
}

// The last numbers a stream can reach are followed past INT_MAX without wrapping.
TEST_F(VideoReceiver, CursorsPassIntMax) {
    Arm();
    link->answer = false;
    for (int s : {INT_MAX - 3, INT_MAX - 1, INT_MAX}) ASSERT_EQ(video->PushData(SmallPacket(s)), 0);
    // The cursor is one past the last number and no longer fits an int; the LL suffix keeps the
    // sum in the test from overflowing too.
    EXPECT_EQ(video->WriteCursor(), INT_MAX + 1LL);
    std::vector<int> order;
    // Four calls are enough, three packets and one skipped number; the limit of six ends the loop
    // if the cursor gets stuck.
    for (int i = 0; i < 6 && video->ReadCursor() <= INT_MAX; ++i) {
        std::shared_ptr<CKIVDataBuffer> out;
        if (video->getData(out) == 0) order.push_back(out->m_iSeq);
    }
    EXPECT_EQ(order, (std::vector<int>{INT_MAX - 3, INT_MAX - 1, INT_MAX}));
    EXPECT_EQ(video->ReadCursor(), INT_MAX + 1LL);
    EXPECT_EQ(video->GetLostPacketRatio(), 34);  // 1 of 3
}

// A failure notice for a number the stream has passed loses that packet only: the cursors stay,
// nothing queued is dropped, nothing held is asked for again and the reader does not wait for it.
TEST_F(VideoReceiver, FailureNoticeBehindTheCursorLosesOnlyThatPacket) {
    Arm();
    link->answer = false;
    for (int s : {1, 2, 4, 5, 6}) ASSERT_EQ(video->PushData(SmallPacket(s)), 0);
    ASSERT_EQ(video->LostPackets(), 1);
    video->NotifyRetransmitFailed(3);
    EXPECT_EQ(video->WriteCursor(), 7);
    EXPECT_EQ(video->ReadCursor(), 1);
    EXPECT_EQ(video->QueuedPackets(), 5u);
    EXPECT_EQ(video->AskedNumbers(), 0u);
    // A further packet shows that 3 is settled: there is still just the one request from the first
    // gap, and the loss is not counted twice.
    ASSERT_EQ(video->PushData(SmallPacket(7)), 0);
    EXPECT_EQ(link->Requests().size(), 1u);
    EXPECT_EQ(video->LostPackets(), 1);
    std::vector<int> order;
    // Six packets and one skip for number 3 need seven calls, so eight leave one to spare.
    for (int i = 0; i < 8; ++i) {
        std::shared_ptr<CKIVDataBuffer> out;
        if (video->getData(out) == 0) order.push_back(out->m_iSeq);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 5, 6, 7}));
}

// A packet that opens a frame (position 0 alone, or position 1 of several) starts the assembly
// afresh even when the frame before lost its end; any other position adds to the frame.
TEST_F(VideoReceiver, OpeningPositionsStartANewFrame) {
    struct Case {
        const char* name;
        int pos, count;
        int assembled;  // bytes after the packet, behind three packets of 100 of an unfinished frame
    } cases[] = {
        {"position 1 of several", 1, 4, 100},
        {"position 0, a frame alone", 0, 1, 0},  // decoded and cleared at once
        {"position 2 continues", 2, 5, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Arm();
        // Positions 1 to 3 of a frame of 5; its last packets never come.
        for (int pos = 1; pos <= 3; ++pos) video->decodeData(SmallPacket(pos, 1, 5, pos));
        ASSERT_EQ(video->AssembledBytes(), 300);
        // decodeData is called directly, past the queue, so the jump from 3 to 10 is no gap here
        // and only the position decides what happens to the 300 bytes.
        video->decodeData(SmallPacket(10, 1, c.count, c.pos));
        EXPECT_EQ(video->AssembledBytes(), c.assembled);
        TearDown();
    }
}

TEST_F(VideoReceiver, AskedNumbersAreBounded) {
    Arm();
    link->answer = false;
    int seq = 1;
    // Steps of 10 leave nine numbers missing each time, few enough to be requested. The 399 gaps
    // make 3591 unanswered numbers, which the book must not all keep.
    for (int i = 0; i < 400; ++i, seq += 10) ASSERT_EQ(video->PushData(SmallPacket(seq)), 0);
    EXPECT_LE(video->AskedNumbers(), CMiracastSeqBook::kMaxAsked);
}

// The stream decoded through the receiver's thread.
class VideoDecodeStream : public VideoReceiver {
protected:
    // The link's history gets the whole stream, dropped packets included, so that it can serve
    // them when asked. The sink is set before the first push, so no picture is decoded without it.
    void Feed(const mirrorpad::MirrorVideo& media, const std::set<int>& drop) {
        for (const auto& p : media.packets) link->history[p.seq] = p;
        sink = std::make_shared<RecordingSink>();
        ASSERT_EQ(video->StartProcess(), 0);
        video->SetSink(sink);
        for (const auto& p : media.packets)
            if (!drop.count(p.seq)) video->PushData(ToBuffer(p));
    }
    kivtest::TempDir dir;
    std::shared_ptr<RecordingSink> sink;
};

TEST_F(VideoDecodeStream, BitExactWithAndWithoutRepairedLoss) {
    auto media = mirrorpad::MakeMirrorVideo(dir.path(), 640, 360, 30, 30, 90);
    ASSERT_FALSE(media.packets.empty());
    ASSERT_EQ(static_cast<int>(media.md5s.size()), media.pictures);
    for (int lossEvery : {0, 23}) {
        SCOPED_TRACE(lossEvery);
        SetUp();
        std::set<int> drop;
        // With 23 the numbers 5, 28, 51 and so on are dropped. The end of the stream is spared
        // because a gap is noticed only when a later number arrives.
        if (lossEvery)
            for (const auto& p : media.packets)
                if (p.seq % lossEvery == 5 && p.seq < media.packets.back().seq - 5) drop.insert(p.seq);
        Feed(media, drop);
        ASSERT_TRUE(kivtest::WaitUntil([&] { return sink->Count() >= media.md5s.size(); }, std::chrono::seconds(20)))
            << sink->Count() << " of " << media.md5s.size();
        EXPECT_EQ(sink->Md5s(), media.md5s);
        TearDown();
    }
}

TEST_F(VideoDecodeStream, UnrepairedKeyFrameSkipsToTheNextKeyFrame) {
    const int gop = 15;
    auto media = mirrorpad::MakeMirrorVideo(dir.path(), 640, 360, 30, gop, 45);
    ASSERT_FALSE(media.packets.empty());
    link->answer = false;
    // A quarter of the second key picture is lost for good.
    std::set<int> drop;
    int keys = 0;
    // Position 1 of frame type 5 opens a key picture, so keys is 2 throughout the second one. Its
    // positions 2, 6, 10 and so on are dropped, while its opening packet still arrives.
    for (const auto& p : media.packets) {
        if (p.frameType == 5 && p.pos == 1) ++keys;
        if (keys == 2 && p.frameType == 5 && p.pos % 4 == 2) drop.insert(p.seq);
    }
    ASSERT_FALSE(drop.empty());
    Feed(media, drop);
    // With 15 pictures to a group, 0 to 14 are expected and then 30 onwards. Pictures 15 to 29
    // build on the damaged key picture and must not reach the sink.
    std::vector<std::string> expected(media.md5s.begin(), media.md5s.begin() + gop);
    expected.insert(expected.end(), media.md5s.begin() + 2 * gop, media.md5s.end());
    ASSERT_TRUE(kivtest::WaitUntil([&] { return sink->Count() >= expected.size(); }, std::chrono::seconds(20)))
        << sink->Count();
    EXPECT_EQ(sink->Md5s(), expected);
}

}  // namespace
