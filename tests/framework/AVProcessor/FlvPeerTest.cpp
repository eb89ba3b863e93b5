// FLV files written through the muxer from media that ffmpeg encoded, read back by ffprobe and
// decoded by ffmpeg.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "framework/AVProcessor/FlvMuxer.h"
#include "FlvTestUtil.h"
#include "support/TestSupport.h"

using kivtest::Bytes;
using kivtest::FlvUnit;

namespace {

constexpr int kFps = 25;

// Failures are recorded but do not stop the test here, so the caller can get an empty value and
// has to check what it looks up. Errors-only logging keeps the banner out of the output, which is
// parsed whole as JSON.
Json::Value Probe(const std::string& path) {
    kivtest::RunResult r = kivtest::Run(
        {"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path}, std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    Json::Value root;
    std::istringstream in(r.output);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors << r.output;
    return root;
}

// The pointer leads into the probe value, which must outlive it. Null means that the file has no
// stream of that type.
const Json::Value* StreamOfType(const Json::Value& probe, const std::string& type) {
    for (const Json::Value& s : probe["streams"]) {
        if (s["codec_type"].asString() == type) return &s;
    }
    return nullptr;
}

}  // namespace

TEST(FlvPeerTest, FfprobeAndFfmpegReadOurFilesWithoutComplaint) {
    // Without the two programs the test fails rather than being skipped.
    ASSERT_NE(kivtest::FindProgram("ffmpeg"), "");
    ASSERT_NE(kivtest::FindProgram("ffprobe"), "");
    kivtest::TempDir dir;
    // No B-frames are allowed (-bf 0), so pictures are stored in display order and their
    // timestamps can rise by a fixed step, 1000 / 25 = 40 ms.
    const Bytes h264 = kivtest::MakeWithFfmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "libx264", "-bf", "0", "-pix_fmt",
         "yuv420p", "-f", "h264"},
        dir.File("v.h264"));
    const Bytes adts = kivtest::MakeWithFfmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=2", "-ac", "1", "-c:a", "aac", "-f", "adts"},
        dir.File("a.aac"));
    const std::vector<FlvUnit> video = kivtest::SplitAnnexB(h264, 1000 / kFps);
    const std::vector<FlvUnit> audio = kivtest::SplitAdts(adts);
    // Two seconds hold 50 pictures and about 31 audio frames (32000 / 1024). The looser limits
    // catch a split that found next to nothing, which would make the checks below pass on almost
    // empty files.
    ASSERT_GT(video.size(), 40u);
    ASSERT_GT(audio.size(), 25u);

    struct Case {
        const char* name;
        bool audio, video;
    };
    for (Case c : {Case{"audio and video", true, true}, Case{"audio only", true, false}, Case{"video only", false, true}}) {
        SCOPED_TRACE(c.name);
        AVParam param = kivtest::AacParam(c.audio, c.video);
        // Size and frame rate must match the encoded clip, because the metadata is written from
        // these parameters and not from the H.264 data.
        param.video.iWidth = 320;
        param.video.iHeight = 240;
        param.video.iFps = kFps;
        const std::string path = dir.File(std::string(c.audio ? "a" : "") + (c.video ? "v" : "") + ".flv");
        int last = 0;
        ASSERT_EQ(kivtest::WriteFlv(path, param, c.video ? video : std::vector<FlvUnit>{},
                                    c.audio ? audio : std::vector<FlvUnit>{}, &last),
                  0);
        const Bytes file = kivtest::ReadBytes(path);
        const auto meta = kivtest::ReadMetaData(file);
        EXPECT_DOUBLE_EQ(meta.at("duration"), last / 1000.0);
        EXPECT_EQ(meta.at("filesize"), static_cast<double>(file.size()));

        const Json::Value probe = Probe(path);
        EXPECT_EQ(probe["streams"].size(), (c.audio ? 1u : 0u) + (c.video ? 1u : 0u));
        const Json::Value* v = StreamOfType(probe, "video");
        const Json::Value* a = StreamOfType(probe, "audio");
        if (c.video) {
            // Has to stop the test, since the pointer is dereferenced right after.
            ASSERT_TRUE(v);
            EXPECT_EQ((*v)["codec_name"].asString(), "h264");
            EXPECT_EQ((*v)["width"].asInt(), 320);
            EXPECT_EQ((*v)["height"].asInt(), 240);
        }
        if (c.audio) {
            ASSERT_TRUE(a);
            EXPECT_EQ((*a)["codec_name"].asString(), "aac");
            EXPECT_EQ((*a)["sample_rate"].asString(), "16000");
            EXPECT_EQ((*a)["channels"].asInt(), 1);
        }
        // The last timestamp marks the start of the final frame, which lasts another 40 or 64 ms.
        // The tolerance of 0.1 s covers a reader that counts that frame in.
        EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), last / 1000.0, 0.1);
        EXPECT_EQ(probe["format"]["size"].asString(), std::to_string(file.size()));

        // Decodes everything and discards the result, so damage inside the frames shows up as well
        // as damage in the framing.
        kivtest::RunResult decode =
            kivtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-enc_time_base", "-1", "-f", "null", "-"}, std::chrono::seconds(60));
        EXPECT_EQ(decode.exitCode, 0);
        // ffmpeg can report decoding errors and still exit with 0. At this log level it prints
        // nothing but errors, so empty output is the stricter check.
        EXPECT_EQ(decode.output, "");
    }
}
