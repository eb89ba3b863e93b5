// The relay of the channel to a real RTMP server: the simulated engine's relay runs ffmpeg to
// nginx, event 18 carries a URL that ffprobe reads, and the stop ends it with event 19.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "RtcHost.h"
#include "peers/RtmpPeers.h"

using namespace rtctest;
namespace sim = kivsim::agsdk;

namespace {

TEST(RelayPeer, EventCarriesAUrlFfprobeReads) {
    kivtest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start());
    const std::string url = nginx.Url("relay");
    kivtest::TempDir dir;
    auto ffmpeg = std::make_shared<kivtest::Process>();
    sim::RelayPeer peer;
    peer.start = [ffmpeg, &dir](const std::string& target) {
        bool started = ffmpeg->Start({kivtest::FindProgram("ffmpeg"), "-nostdin", "-re", "-f", "lavfi", "-i",
                                      "sine=frequency=1000:sample_rate=44100", "-c:a", "aac", "-f", "flv", target},
                                     dir.File("ffmpeg.log"));
        return started ? 0 : 5;
    };
    peer.stop = [ffmpeg](const std::string&) { ffmpeg->Stop(); };
    {
        RtcHost host;
        sim::SetRelayPeer(peer);
        ASSERT_EQ(0, kiv::rtc::RTC_Init(kiv::kSdkAgora, "app", "room", 3, "", true, nullptr));
        ASSERT_TRUE(host.WaitFor(1));
        ASSERT_EQ(0, kiv::rtc::RTC_StartRtmpStreamPublish(kiv::kSdkAgora, url.c_str()));
        ASSERT_TRUE(host.WaitFor(18));
        const std::string members = PythonMembers(host.EventsOf(18)[0].json);
        EXPECT_EQ("error=0\nstate=2\nurl=\"" + url + "\"\n", members);
        // The URL of the event is live on the server.
        std::vector<std::string> streams;
        EXPECT_TRUE(kivtest::WaitUntil([&] {
            streams = kivtest::ProbeStreams(url);
            return !streams.empty();
        }, std::chrono::seconds(20)));
        EXPECT_EQ((std::vector<std::string>{"aac,audio"}), streams);
        ASSERT_EQ(0, kiv::rtc::RTC_StopRtmpStreamPublish(kiv::kSdkAgora, url.c_str()));
        ASSERT_TRUE(host.WaitFor(19));
        EXPECT_FALSE(ffmpeg->Running());
        EXPECT_EQ(0, kiv::rtc::RTC_UnInit(kiv::kSdkAgora));
        sim::SetRelayPeer({});
    }
}

}  // namespace
