// The publish sender and the send-thread manager against real servers: nginx with its RTMP
// module, read back by ffprobe, and a scripted peer that stops reading.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakePublisher.h"
#include "peers/PublishMedia.h"
#include "common/KIVUtility.h"
#include "framework/AVProcessor/PublishTimings.h"
#include "framework/AVProcessor/RTMPSender.h"
#include "framework/AVProcessor/SendThreadMgr.h"
#include "peers/RtmpPeers.h"
#include "peers/ScriptedRtmpPeer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using kivtest::LiveEvents;
using kivtest::MediaUnit;
using kivtest::NginxRtmpServer;
using kivtest::WaitUntil;

// A loopback port that refuses connections for as long as the object lives: bound, never
// listening, so no other test's server can take it meanwhile.
class ClosedPort {
public:
    ClosedPort() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~ClosedPort() {
        if (m_fd >= 0) close(m_fd);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = -1;
};

struct Owner {
    std::atomic<int> events{0};
    static void Callback(int, void* user) { ++static_cast<Owner*>(user)->events; }
};

RtmpParam ParamOf(const std::string& url) {
    RtmpParam param;
    EXPECT_EQ(KIVUtility::parse_rtmp_url(url, &param), 0) << url;
    return param;
}

// Pushes units at the pace their timestamps give, from a thread of its own, until the end of
// the list or Stop.
class Pacer {
public:
    Pacer(CRTMPSender& sender, std::vector<MediaUnit> units) : m_units(std::move(units)) {
        m_thread = std::thread([this, &sender] {
            auto start = std::chrono::steady_clock::now();
            for (const MediaUnit& u : m_units) {
                if (m_stop) break;
                std::this_thread::sleep_until(start + std::chrono::milliseconds(u.timestamp));
                sender.PushData(u.Buffer());
                m_pushedUntil = u.timestamp;
            }
            m_done = true;
        });
    }
    ~Pacer() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    int PushedUntil() const { return m_pushedUntil.load(); }

private:
    std::vector<MediaUnit> m_units;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<int> m_pushedUntil{-1};
    std::thread m_thread;
};

bool IsAvcSequenceHeader(const kivtest::FlvTag& tag) {
    return tag.type == 9 && tag.body.size() > 1 && static_cast<unsigned char>(tag.body[0]) == 0x17 && tag.body[1] == 0;
}

// Plays the stream with rtmpdump into an FLV file until it holds a repeated AVC sequence header
// (or, for audio only, a few dozen audio tags), and returns its tags.
std::vector<kivtest::FlvTag> RecordStream(const std::string& url, const std::string& path, bool withVideo) {
    kivtest::Process recorder;
    std::vector<kivtest::FlvTag> tags;
    if (!recorder.Start({"rtmpdump", "-q", "-v", "-r", url, "-o", path})) return tags;
    auto enough = [&] {
        tags.clear();
        // The recorder is still writing: its last tag may be cut off, the ones before it count.
        kivtest::ReadFlvTags(path, tags);
        int headers = 0;
        int audio = 0;
        for (const auto& tag : tags) {
            headers += IsAvcSequenceHeader(tag);
            audio += tag.type == 8;
        }
        return withVideo ? headers >= 3 : audio >= 40;
    };
    EXPECT_TRUE(WaitUntil(enough, 20s)) << "rtmpdump recorded " << tags.size() << " tags";
    recorder.Stop();
    return tags;
}

struct PublishCase {
    const char* name;
    const char* encoder;     // ffmpeg's audio encoder
    const char* audioCodec;  // what ffprobe must read
    bool withVideo;
};

const PublishCase kPublishCases[] = {
    {"AAC and H.264", "aac", "aac", true},
    {"Speex", "libspeex", "speex", false},
};

// What the encoders would push goes through one stand-alone sender to nginx; ffprobe, playing
// the stream from nginx, finds the codecs and sizes and timestamps that never go back, across
// several key frames (each with its repeated SPS and PPS).
TEST(PublishPeer, FfprobeReadsWhatWasPublished) {
    for (const PublishCase& c : kPublishCases) {
        SCOPED_TRACE(c.name);
        kivtest::TempDir dir;
        auto audio = kivtest::MakeAudioUnits(dir.path(), c.encoder, 12);
        ASSERT_FALSE(audio.empty());
        std::vector<MediaUnit> video;
        if (c.withVideo) {
            video = kivtest::MakeVideoUnits(dir.path(), 320, 240, 20, 10, 12);
            ASSERT_FALSE(video.empty());
            int headers = 0;
            for (const auto& u : video) headers += u.nalKind == 7;
            ASSERT_GT(headers, 3) << "the encoder repeats SPS and PPS before every key frame";
        }
        NginxRtmpServer nginx;
        ASSERT_TRUE(nginx.Start());
        const std::string url = nginx.Url("x");

        Owner owner;
        auto sender = std::make_shared<CRTMPSender>();
        ASSERT_EQ(sender->SetParam(1, ParamOf(url), &Owner::Callback, &owner), 0);
        ASSERT_EQ(sender->StartSink(), 0) << nginx.Log();
        Pacer pacer(*sender, kivtest::Interleave(audio, video));
        ASSERT_TRUE(WaitUntil([&] { return pacer.PushedUntil() >= 500; }));
        kivtest::ProbeResult probe = kivtest::ProbeStreamsAndPackets(url, 4.0);
        // ffprobe's packets do not show the sequence headers; a recording of the stream as
        // nginx forwards it does.
        std::vector<kivtest::FlvTag> recorded = RecordStream(url, dir.File("recorded.flv"), c.withVideo);
        pacer.Stop();
        sender->StopSink();

        ASSERT_TRUE(probe.ok) << probe.output << nginx.Log();
        EXPECT_EQ(probe.StreamValue("audio", "codec_name"), c.audioCodec) << probe.output;
        EXPECT_EQ(probe.StreamValue("audio", "sample_rate"), "16000") << probe.output;
        EXPECT_EQ(probe.StreamValue("audio", "channels"), "1") << probe.output;
        if (c.withVideo) {
            EXPECT_EQ(probe.StreamValue("video", "codec_name"), "h264") << probe.output;
            EXPECT_EQ(probe.StreamValue("video", "width"), "320") << probe.output;
            EXPECT_EQ(probe.StreamValue("video", "height"), "240") << probe.output;
        }
        int keyFrames = 0;
        int audioPackets = 0;
        long long last[2] = {-1, -1};
        for (const auto& p : probe.packets) {
            const int k = p.codecType == "video" ? 1 : 0;
            EXPECT_GE(p.dts, last[k]) << p.codecType << " timestamps went back";
            last[k] = p.dts;
            if (k == 1 && p.key) ++keyFrames;
            if (k == 0) ++audioPackets;
        }
        EXPECT_GT(audioPackets, 20);
        if (c.withVideo) {
            EXPECT_GE(keyFrames, 3) << probe.output;
        }
        EXPECT_EQ(owner.events.load(), 0) << "no connection event while publishing";

        int midStreamHeaders = 0;
        unsigned lastTimestamp[2] = {0, 0};
        bool first[2] = {true, true};
        for (const auto& tag : recorded) {
            if (tag.type != 8 && tag.type != 9) continue;
            const int k = tag.type == 9 ? 1 : 0;
            if (!first[k]) {
                EXPECT_GE(tag.timestamp, lastTimestamp[k]) << "type " << tag.type << " went back in the recording";
                midStreamHeaders += IsAvcSequenceHeader(tag);
            }
            first[k] = false;
            lastTimestamp[k] = tag.timestamp;
        }
        if (c.withVideo) {
            EXPECT_GE(midStreamHeaders, 1) << "the recording holds a repeated sequence header";
        }
    }
}

// The manager's events and mask with real connections, and what it does when servers go away.
class MultiPublishPeer : public ::testing::Test {
protected:
    void SetUp() override { mgr = CSendThreadMgr::GetInstance(); }
    void TearDown() override {
        mgr->StopSendMgr();
        EXPECT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == 0; }, 30s));
        mgr.reset();
        CSendThreadMgr::UnInstance();
        PublishTimings::SetForTest(PublishTimings{});
    }
    bool WaitForMask(int mask, std::chrono::milliseconds timeout = 20s) {
        return WaitUntil(
            [&] {
                mgr->ComputeMultiPublishStatus();
                return mgr->GetMultiPublishStatus() == mask;
            },
            timeout);
    }

    std::shared_ptr<kivtest::FakePublishOwner> owner = std::make_shared<kivtest::FakePublishOwner>();
    std::shared_ptr<CSendThreadMgr> mgr;
    LiveEvents events;
};

// Production pauses throughout: the 2000 ms reconnect delay is part of what is shown.
TEST_F(MultiPublishPeer, TwoServersThreeUrlsOneClosed) {
    NginxRtmpServer first, second;
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    ClosedPort closed;
    ASSERT_GT(closed.port(), 0);
    mgr->StartSendMgr(nullptr, owner);
    mgr->AddEvent(10000, first.Url("a"));
    mgr->AddEvent(10001, "rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/b");
    mgr->AddEvent(10002, second.Url("c"));

    ASSERT_TRUE(events.WaitFor(10000, 100)) << events.Describe() << first.Log();
    ASSERT_TRUE(events.WaitFor(10002, 100)) << events.Describe() << second.Log();
    ASSERT_TRUE(events.WaitFor(10001, -3)) << events.Describe();
    ASSERT_TRUE(WaitForMask(5));

    // The first server goes away while the other URL sends: the URL is queued again 2000 ms
    // after the break and connects to the server that came back meanwhile.
    const int port = first.port();
    auto broken = std::chrono::steady_clock::now();
    first.Stop();
    ASSERT_TRUE(first.Start(port)) << first.Log();
    ASSERT_TRUE(events.WaitFor(10000, 100, 2, 30s)) << events.Describe();
    auto reconnected = std::chrono::steady_clock::now() - broken;
    EXPECT_GE(reconnected, 2000ms);
    EXPECT_LT(reconnected, 20s);
    ASSERT_TRUE(WaitForMask(5));

    // The second server goes for good: its reconnect fails and the URL is dropped.
    second.Stop();
    ASSERT_TRUE(events.WaitFor(10002, -3, 1, 30s)) << events.Describe();
    ASSERT_TRUE(WaitForMask(1));

    // Now a single URL sends; when it breaks there is nothing to keep the publish going.
    first.Stop();
    ASSERT_TRUE(events.WaitFor(10000, 101, 1, 30s)) << events.Describe();
    ASSERT_TRUE(WaitForMask(0));
    events.Collect();
    EXPECT_EQ(events.Count(10000, 100), 2) << events.Describe();
}

// A server that answers the publish with NetStream.Publish.Start and closes the connection at
// once (as one that refuses the stream name or key does): the host gets the URL's failed connect
// and, when no other URL sends, 101; never a second 100, and the URL is not tried again.
TEST_F(MultiPublishPeer, ServerClosingRightAfterPublishStartIsAFailedConnect) {
    struct Case {
        const char* name;
        bool withStableUrl;  // a second URL to nginx goes on sending
    };
    const Case cases[] = {{"the only URL", false}, {"next to a sending URL", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events = LiveEvents();
        NginxRtmpServer stable;
        if (c.withStableUrl) {
            ASSERT_TRUE(stable.Start());
        }
        kivtest::ScriptedRtmpPeer refusing;
        ASSERT_GT(refusing.port(), 0);
        std::atomic<bool> served{false};
        std::thread server([&] {
            served = refusing.ServePublish();
            refusing.CloseClient();
        });
        mgr->StartSendMgr(nullptr, owner);
        mgr->AddEvent(10000, refusing.Url("taken"));
        if (c.withStableUrl) mgr->AddEvent(10001, stable.Url("a"));

        ASSERT_TRUE(events.WaitFor(10000, -1, 1, 30s)) << events.Describe();
        server.join();
        EXPECT_TRUE(served.load());
        if (c.withStableUrl) {
            ASSERT_TRUE(events.WaitFor(10001, 100, 1, 30s)) << events.Describe() << stable.Log();
            EXPECT_TRUE(WaitForMask(0b10));
        } else {
            EXPECT_TRUE(events.WaitFor(10000, 101, 1, 30s)) << events.Describe();
            EXPECT_TRUE(WaitForMask(0));
        }
        EXPECT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == (c.withStableUrl ? 1u : 0u); }, 30s));
        events.Collect();
        // A close read after the URL counted as sending may follow one 100; never more.
        EXPECT_LE(events.Count(10000, 100), 1) << events.Describe();
        EXPECT_EQ(events.Count(10000, 101), c.withStableUrl ? 0 : 1) << events.Describe();
        mgr->StopSendMgr();
        ASSERT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == 0; }, 30s));
    }
}

// Starting and stopping a three-URL publish again and again while one of its two servers keeps
// going away and coming back (run under ThreadSanitizer too).
TEST_F(MultiPublishPeer, StartAndStopWhileAServerFlaps) {
    PublishTimings timings;
    timings.retryPauseUnitMs = 10;
    timings.reconnectDelayMs = 100;
    PublishTimings::SetForTest(timings);
    NginxRtmpServer stable, flapping;
    ASSERT_TRUE(stable.Start());
    ASSERT_TRUE(flapping.Start());
    const int flappingPort = flapping.port();
    const std::string urls[] = {stable.Url("a"), flapping.Url("b"), stable.Url("c")};

    std::atomic<bool> done{false};
    std::atomic<int> flaps{0};
    std::thread flapper([&] {
        while (!done) {
            flapping.Stop();
            std::this_thread::sleep_for(150ms);  // the rhythm of the flapping, not a wait
            if (!flapping.Start(flappingPort)) break;
            ++flaps;
            std::this_thread::sleep_for(150ms);
        }
    });

    for (int round = 0; round < 50; ++round) {
        mgr->StartSendMgr(nullptr, owner);
        for (int i = 0; i < 3; ++i) mgr->AddEvent(10000 + i, urls[i]);
        ASSERT_TRUE(events.WaitFor(10000, 100, round + 1, 30s)) << round << events.Describe();
        mgr->StopSendMgr();
        ASSERT_TRUE(WaitUntil([&] { return mgr->GetSendThreadCount() == 0; }, 30s)) << round;
    }
    done = true;
    flapper.join();
    EXPECT_GT(flaps.load(), 0);
}

// A peer that accepts the publish and then stops reading: the socket fills, writes block, and
// the encoder goes on pushing. The queue stays within its bound, and stopping does not wait for
// the blocked write's time-out.
TEST(PublishPeer, StalledPeerKeepsTheQueueBounded) {
    kivtest::ScriptedRtmpPeer peer;
    ASSERT_GT(peer.port(), 0);
    std::atomic<bool> published{false};
    std::thread server([&] {
        published = peer.ServePublish();
        // ...and from here on nothing is read.
    });
    Owner owner;
    auto sender = std::make_shared<CRTMPSender>();
    sender->SetParam(1, ParamOf(peer.Url("x")), &Owner::Callback, &owner);
    const int started = sender->StartSink();
    server.join();
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(published.load());

    const std::string frame(8000, '\x55');
    const size_t bound = CSendQueue::kDefaultMaxBytes;
    auto header = MediaUnit{8, 0, 0, std::string("\xaf\x00\x14\x08", 4)}.Buffer();
    sender->PushData(header);
    for (int i = 0; i < 6000; ++i) {
        MediaUnit u{8, 0, 0, std::string("\xaf\x01", 2) + frame};
        sender->PushData(u.Buffer());
        ASSERT_LE(sender->Queue().Bytes(), bound) << i;
    }
    EXPECT_TRUE(WaitUntil([&] { return sender->Queue().Dropped() > 0; })) << "the peer never stalled";
    EXPECT_LE(sender->Queue().PeakBytes(), bound + frame.size() + 2);

    auto stopping = std::chrono::steady_clock::now();
    sender->StopSink();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 6s) << "stopping waited for the send time-out";
}

}  // namespace
