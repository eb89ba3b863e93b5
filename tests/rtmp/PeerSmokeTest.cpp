// The real peers the RTMP tests rely on start, talk to each other and stop.
#include <gtest/gtest.h>

#include "peers/RtmpPeers.h"

using namespace kivtest;

// Loops a test file from ffmpeg into a local nginx, expects a probe of the same URL to find
// exactly one AAC and one H.264 stream, then stops both and checks that the port is free again.
// The endless loop keeps the stream alive however long the probe takes.
TEST(RtmpPeers, FfmpegPublishesToNginxAndFfprobeReadsIt) {
    TempDir dir;
    ASSERT_TRUE(MakeTestFlv(dir.File("t.flv"), 2));
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.Start()) << nginx.Log();
    Process publisher;
    ASSERT_TRUE(publisher.Start({"ffmpeg", "-nostdin", "-re", "-stream_loop", "-1", "-i", dir.File("t.flv"), "-c",
                                 "copy", "-f", "flv", nginx.Url("smoke")},
                                dir.File("publish.log")));
    std::string out;
    auto streams = ProbeStreams(nginx.Url("smoke"), &out);
    EXPECT_EQ(streams, (std::vector<std::string>{"aac,audio", "h264,video"})) << out << nginx.Log();
    publisher.Stop();
    nginx.Stop();
    EXPECT_FALSE(IsLoopbackPortListening(nginx.port()));
}
