// The client against real servers: nginx with its RTMP module and ffmpeg as a server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "peers/RtmpPeers.h"
#include "rtmp/RtmpTestUtil.h"

using namespace kivtest;
using namespace rtmptest;

namespace {

std::vector<FlvTag> MediaTags(const std::string& path) {
    std::vector<FlvTag> tags;
    EXPECT_TRUE(ReadFlvTags(path, tags));
    std::vector<FlvTag> media;
    for (auto& t : tags) {
        if (t.type == 8 || t.type == 9) media.push_back(t);
    }
    return media;
}

// The test stream, made once per test program.
const std::string& TestFlv() {
    static TempDir dir;
    static std::string path = [] {
        std::string p = dir.File("t.flv");
        EXPECT_TRUE(MakeTestFlv(p, 3));
        return p;
    }();
    return path;
}

// Audio and video each arrive complete and in order (a server may interleave the two kinds
// differently from the file).
void ExpectSameMessages(const std::vector<FlvTag>& sent, const std::vector<Received>& got) {
    ASSERT_EQ(got.size(), sent.size());
    for (int type : {8, 9}) {
        std::vector<std::string> a, b;
        for (auto& t : sent) if (t.type == type) a.push_back(t.body);
        for (auto& r : got) if (r.type == type) b.push_back(r.body);
        ASSERT_EQ(b.size(), a.size()) << "type " << type;
        for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(a[i] == b[i]) << "type " << type << " message " << i;
    }
}

}  // namespace

class NginxPlay : public ::testing::TestWithParam<const char*> {};

TEST_P(NginxPlay, ReceivesEveryMessageInOrder) {
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Log();
    EventLog events;
    auto helper = Helper(nginx.Url("play"), events);
    ASSERT_EQ(helper->StartPullRtmp(), 0) << nginx.Log();

    TempDir dir;
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-re", "-i", TestFlv(), "-c", "copy"};
    std::string offset = GetParam();
    if (!offset.empty()) {
        args.push_back("-output_ts_offset");
        args.push_back(offset);
    }
    args.insert(args.end(), {"-f", "flv", nginx.Url("play")});
    Process publisher;
    ASSERT_TRUE(publisher.Start(args, dir.File("publish.log")));

    auto sent = MediaTags(TestFlv());
    auto got = Pull(*helper, sent.size());
    EXPECT_EQ(publisher.Wait(std::chrono::seconds(30)), 0) << ReadFile(dir.File("publish.log"));
    ExpectSameMessages(sent, got);
    helper->Stop();
    EXPECT_TRUE(events.Events().empty());
}

// 17000 s is beyond 2^24 ms: every absolute timestamp needs the extended field.
INSTANTIATE_TEST_SUITE_P(Timestamps, NginxPlay, ::testing::Values("", "17000"));

namespace {

std::shared_ptr<CCharBuffer> Buffer(const FlvTag& tag, unsigned timestamp) {
    auto b = std::make_shared<CCharBuffer>(static_cast<int>(tag.body.size()));
    std::memcpy(b->m_pData, tag.body.data(), tag.body.size());
    b->m_nMsgType = tag.type;
    b->m_nTimestamp = static_cast<int>(timestamp);
    return b;
}

// Sends the tags through the helper at the pace of their timestamps, each stamped `offset`
// later; false on a failed send.
bool PublishPaced(CRtmpHelper& helper, const std::vector<FlvTag>& tags, unsigned offset = 0) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& tag : tags) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(tag.timestamp));
        if (!helper.SendData(Buffer(tag, tag.timestamp + offset))) return false;
    }
    return true;
}

// Timestamps never go back within audio or within video.
bool Monotonic(const std::vector<FlvTag>& tags) {
    unsigned last[2] = {0, 0};
    for (size_t i = 0; i < tags.size(); ++i) {
        unsigned& previous = last[tags[i].type == 9];
        if (tags[i].timestamp < previous) {
            ADD_FAILURE() << "tag " << i << " type " << tags[i].type << " at " << tags[i].timestamp << " after "
                          << previous;
            return false;
        }
        previous = tags[i].timestamp;
    }
    return true;
}

// Every tag of `got` is a tag that was sent, with its kind and exact bytes.
void ExpectSentBodies(const std::vector<FlvTag>& sent, const std::vector<FlvTag>& got) {
    for (size_t i = 0; i < got.size(); ++i) {
        bool found = std::any_of(sent.begin(), sent.end(),
                                 [&](const FlvTag& t) { return t.type == got[i].type && t.body == got[i].body; });
        ASSERT_TRUE(found) << "tag " << i << " type " << got[i].type << " size " << got[i].body.size();
    }
}

}  // namespace

TEST(NginxPublish, FfprobeAndRtmpdumpReadOurStream) {
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Log();
    TempDir dir;
    // Both players wait on nginx for the stream before it starts.
    Process dump;
    ASSERT_TRUE(dump.Start({"rtmpdump", "-v", "-r", nginx.Url("ours"), "-o", dir.File("out.flv")},
                           dir.File("dump.log")));
    std::vector<std::string> probed;
    std::string probeOutput;
    std::thread probe([&] { probed = ProbeStreams(nginx.Url("ours"), &probeOutput); });

    EventLog events;
    auto helper = Helper(nginx.Url("ours"), events);
    ASSERT_EQ(helper->StartPushRtmp(), 0) << nginx.Log();
    auto sent = MediaTags(TestFlv());
    EXPECT_TRUE(PublishPaced(*helper, sent));
    probe.join();
    helper->Stop();
    // rtmpdump waits on a live stream for good: the stream ended, so stop it (it closes its file).
    dump.Wait(std::chrono::seconds(2));
    dump.Stop();

    EXPECT_EQ(probed, (std::vector<std::string>{"aac,audio", "h264,video"})) << probeOutput << nginx.Log();
    std::vector<FlvTag> dumped;
    ASSERT_TRUE(ReadFlvTags(dir.File("out.flv"), dumped)) << ReadFile(dir.File("dump.log"));
    std::vector<FlvTag> media;
    for (auto& t : dumped) {
        if (t.type == 8 || t.type == 9) media.push_back(t);
    }
    EXPECT_GT(media.size(), sent.size() / 3);
    EXPECT_TRUE(Monotonic(media));
    ExpectSentBodies(sent, media);
    EXPECT_EQ(ProbeStreams(dir.File("out.flv")), (std::vector<std::string>{"aac,audio", "h264,video"}));
    EXPECT_TRUE(events.Events().empty());
}

// Timestamps beyond 2^24 ms need the extended field, on every chunk of a message.
TEST(NginxPublish, ExtendedTimestampsReachAPlayerIntact) {
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Log();
    EventLog events;
    auto player = Helper(nginx.Url("late"), events);
    ASSERT_EQ(player->StartPullRtmp(), 0);
    auto publisher = Helper(nginx.Url("late"), events);
    ASSERT_EQ(publisher->StartPushRtmp(), 0);
    auto sent = MediaTags(TestFlv());
    std::vector<Received> got;
    std::thread pull([&] { got = Pull(*player, sent.size()); });
    EXPECT_TRUE(PublishPaced(*publisher, sent, 0x1000000));
    pull.join();
    publisher->Stop();
    player->Stop();
    ExpectSameMessages(sent, got);
    EXPECT_TRUE(events.Events().empty());
}

TEST(NginxPublish, SecondPublisherOfOneNameIsRefused) {
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Log();
    EventLog events;
    auto first = Helper(nginx.Url("same"), events);
    ASSERT_EQ(first->StartPushRtmp(), 0) << nginx.Log();
    auto second = Helper(nginx.Url("same"), events);
    EXPECT_EQ(second->StartPushRtmp(), -1) << nginx.Log();
    second->Stop();
    // The first one goes on: a third publisher of the name is refused too.
    auto third = Helper(nginx.Url("same"), events);
    EXPECT_EQ(third->StartPushRtmp(), -1);
    first->Stop();
}

TEST(NginxPlay, IdlePlaySurvivesPingsThenReceives) {
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Log();
    EventLog events;
    auto helper = Helper(nginx.Url("idle"), events);
    ASSERT_EQ(helper->StartPullRtmp(), 0);
    // nginx pings every 3 s and drops a client that has not answered within 2 s.
    EXPECT_FALSE(WaitUntil([&] { return !events.Events().empty(); }, std::chrono::seconds(10)))
        << "event " << events.Events().front() << "\n" << nginx.Log();
    Process publisher;
    TempDir dir;
    ASSERT_TRUE(publisher.Start({"ffmpeg", "-nostdin", "-re", "-i", TestFlv(), "-c", "copy", "-f", "flv",
                                 nginx.Url("idle")},
                                dir.File("publish.log")));
    EXPECT_EQ(Pull(*helper, 10).size(), 10u);
    helper->Stop();
}

TEST(FfmpegServer, ReceivesOurPublish) {
    TempDir dir;
    FfmpegRtmpServer ffmpeg;
    ASSERT_TRUE(ffmpeg.Start({"-y", "-listen", "1", "-i", "{url}", "-c", "copy", dir.File("out.flv")}));
    EventLog events;
    auto helper = Helper(ffmpeg.url(), events);
    ASSERT_EQ(helper->StartPushRtmp(), 0) << ffmpeg.Log();
    auto sent = MediaTags(TestFlv());
    for (const auto& tag : sent) ASSERT_TRUE(helper->SendData(Buffer(tag, tag.timestamp)));
    helper->Stop();
    EXPECT_EQ(ffmpeg.Wait(std::chrono::seconds(30)), 0) << ffmpeg.Log();
    EXPECT_EQ(ProbeStreams(dir.File("out.flv")), (std::vector<std::string>{"aac,audio", "h264,video"}))
        << ffmpeg.Log();
    std::vector<FlvTag> written;
    ASSERT_TRUE(ReadFlvTags(dir.File("out.flv"), written));
    std::vector<FlvTag> media;
    for (auto& t : written) {
        if (t.type == 8 || t.type == 9) media.push_back(t);
    }
    EXPECT_EQ(media.size(), sent.size());
    EXPECT_TRUE(Monotonic(media));
    ExpectSentBodies(sent, media);
}

TEST(FfmpegServer, PlaysToUsOnStreamZero) {
    FfmpegRtmpServer ffmpeg;
    ASSERT_TRUE(ffmpeg.Start({"-re", "-i", TestFlv(), "-c", "copy", "-f", "flv", "-listen", "1", "{url}"}));
    EventLog events;
    auto helper = Helper(ffmpeg.url(), events);
    ASSERT_EQ(helper->StartPullRtmp(), 0) << ffmpeg.Log();
    auto sent = MediaTags(TestFlv());
    auto got = Pull(*helper, sent.size());
    ExpectSameMessages(sent, got);
    helper->Stop();
}
