// The live audio decoder on streams that ffmpeg encodes and publishes to nginx, pulled through
// our RTMP client: the 16 kHz mono PCM it hands the player must be as long as ffmpeg's own
// decode of the same file and carry the same tone. Malformed tag bodies are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "LivePull.h"
#include "common/KIVUtility.h"
#include "peers/ScriptedRtmpPeer.h"
#include "support/LogCapture.h"
#include "framework/AVPlay/PlayTimings.h"
#include "rtmp/RtmpTimings.h"

using namespace kivtest;
using namespace decodetest;

namespace {

struct Fixture {
    const char* name;
    double tone;  // Hz
    std::vector<std::string> encoder;
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

class DecodeFixture : public ::testing::TestWithParam<Fixture> {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "dummy", 0);
        RtmpTimings t;
        t.pullWaitMs = 500;
        RtmpTimings::SetForTest(t);
    }
    void TearDown() override { RtmpTimings::SetForTest(RtmpTimings{}); }
};

}  // namespace

TEST_P(DecodeFixture, PulledPcmMatchesFfmpegsDecode) {
    const Fixture& f = GetParam();
    TempDir dir;
    const std::string flv = dir.File(std::string(f.name) + ".flv");
    const std::string source = TestTone(f.tone, 4);
    ASSERT_TRUE(MakeAudioFlv(flv, source, f.encoder));
    std::vector<short> reference = ReferenceDecode(flv);
    ASSERT_GT(reference.size(), 16000u * 3);

    auto player = std::make_shared<RecordingPlayer>();
    LivePull pull(player);
    ASSERT_TRUE(pull.Start(flv));
    ASSERT_TRUE(pull.WaitPublished());
    ASSERT_TRUE(WaitUntil([&] { return player->Pushes() > 0 && player->IdleMs() > 1500; }, std::chrono::seconds(30)));
    pull.Stop();

    std::vector<short> ours = player->Samples();
    // Per-frame resampling truncates a fraction of a sample per frame, and a decoder may hold
    // back its priming frame: a few frames either way, no more.
    const double tolerance = 0.01 * reference.size() + 3 * 1024;
    EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(reference.size()), tolerance)
        << "ours " << ours.size() << " samples, ffmpeg " << reference.size();
    const double ourTone = ToneFrequency(ours), theirTone = ToneFrequency(reference);
    EXPECT_NEAR(ourTone, f.tone, f.tone * 0.02);
    EXPECT_NEAR(ourTone, theirTone, f.tone * 0.02);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DecodeFixture,
    ::testing::Values(Fixture{"aac_44100_stereo", 440, {"-c:a", "aac", "-ar", "44100", "-ac", "2", "-b:a", "128k"}},
                      Fixture{"aac_16000_mono", 700, {"-c:a", "aac", "-ar", "16000", "-ac", "1", "-b:a", "48k"}},
                      Fixture{"aac_48000_5_1", 500,
                              {"-c:a", "aac", "-ar", "48000", "-ac", "6", "-channel_layout", "5.1", "-b:a", "256k"}},
                      Fixture{"speex_16000", 600, {"-c:a", "libspeex", "-ar", "16000", "-ac", "1"}}),
    [](const ::testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

namespace {

std::shared_ptr<CCharBuffer> Body(const std::string& bytes) {
    auto b = std::make_shared<CCharBuffer>(static_cast<int>(bytes.empty() ? 1 : bytes.size()));
    std::memcpy(b->m_pData, bytes.data(), bytes.size());
    b->m_nSize = static_cast<int>(bytes.size());
    b->m_nMsgType = 8;
    return b;
}

}  // namespace

// Bodies a remote publisher may send that are too short or name no usable format: refused
// with -1, nothing pushed, and the decoder still works afterwards.
TEST(AudioDecode, MalformedBodiesAreRefused) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    auto player = std::make_shared<RecordingPlayer>();
    CAudioDecodeProcessor decoder;
    decoder.SetSink(player);
    decoder.StartProcess();
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"empty", ""},
        {"MP3", std::string("\x2f\x01\x02", 3)},
        {"AAC header byte only", std::string("\xaf", 1)},
        {"sequence header without its config", std::string("\xaf\x00", 2)},
        {"sequence header with one config byte", std::string("\xaf\x00\x12", 3)},
        {"sampling index 13 (reserved)", std::string("\xaf\x00\x16\x90", 4)},
        {"sampling index 15 (explicit rate)", std::string("\xaf\x00\x17\x90", 4)},
        {"object type 0", std::string("\xaf\x00\x02\x10", 4)},
        {"raw frame without bytes", std::string("\xaf\x01", 2)},
        {"packet type 2", std::string("\xaf\x02\x12\x10", 4)},
        {"raw frame longer than ADTS holds", std::string("\xaf\x01", 2) + std::string(8200, '\x55')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decoder.decodeData(Body(c.body)), -1) << c.what;
    }
    EXPECT_EQ(decoder.decodeData(nullptr), -1);
    // A frame the decoder cannot decode is skipped (logged), not pushed.
    EXPECT_EQ(decoder.decodeData(Body(std::string("\xaf\x01\x12\x34\x56\x78\x9a", 7))), 0);
    EXPECT_EQ(player->Pushes(), 0);

    // A real stream still decodes: its sequence header, then its frames.
    TempDir dir;
    const std::string flv = dir.File("ok.flv");
    ASSERT_TRUE(MakeAudioFlv(flv, TestTone(440, 1),
                             {"-c:a", "aac", "-ar", "44100", "-ac", "2", "-b:a", "96k"}));
    std::vector<FlvTag> tags;
    ASSERT_TRUE(ReadFlvTags(flv, tags));
    int frames = 0;
    for (const FlvTag& tag : tags) {
        if (tag.type != 8) continue;
        EXPECT_GE(decoder.decodeData(Body(tag.body)), 0);
        frames += tag.body[1] == 1;
    }
    EXPECT_GT(frames, 30);
    // 1024 samples at 44.1 kHz make 371 at 16 kHz.
    EXPECT_GE(player->Pushes(), frames - 2);
    EXPECT_EQ(player->Samples().size() % 371, 0u);
    player->Stop();
}

// A Speex stream whose tags carry the stereo bit still opens a mono player; a tag of two
// frames yields four pushes of 160 samples; a body without bits is refused.
TEST(AudioDecode, SpeexOpensAMonoPlayerAndPushesHalfFrames) {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    TempDir dir;
    const std::string flv = dir.File("speex.flv");
    ASSERT_TRUE(MakeAudioFlv(flv, TestTone(600, 1),
                             {"-c:a", "libspeex", "-ar", "16000", "-ac", "1", "-frames_per_packet", "2"}));
    std::vector<FlvTag> tags;
    ASSERT_TRUE(ReadFlvTags(flv, tags));
    std::vector<std::string> bodies;
    for (const FlvTag& tag : tags)
        if (tag.type == 8) bodies.push_back(tag.body);
    ASSERT_GT(bodies.size(), 5u);

    LogCapture log;
    auto player = std::make_shared<RecordingPlayer>();
    CAudioDecodeProcessor decoder;
    decoder.SetSink(player);
    decoder.StartProcess();
    std::string first = bodies[0];
    first[0] = static_cast<char>(first[0] | 1);  // the stereo bit
    EXPECT_EQ(decoder.decodeData(Body(first)), 0);  // opens the decoder and the player
    EXPECT_EQ(player->Pushes(), 0);
    EXPECT_EQ(log.Count("CAudioDecodeProcessor speex m_sampRate:16000, m_channel:1, m_sampleDepth:16"), 1);
    decoder.decodeData(Body(bodies[1]));
    EXPECT_EQ(player->Pushes(), 4);
    EXPECT_EQ(player->Samples().size(), 4u * 160);
    EXPECT_EQ(decoder.decodeData(Body(std::string("\xb2", 1))), -1);  // no bits
    EXPECT_EQ(player->Pushes(), 4);
    player->Stop();
}

// A stream that goes quiet: the decoder asks the source to play again after the first 10 empty
// pulls and then after every 20, and each request reaches the server as a play in its reset
// form. The decoder's thread logs every empty pull and every reset, in order, so the log gives
// the exact run lengths whatever the machine's pace.
TEST(AudioDecode, AQuietStreamIsResetAfterTenThenEveryTwentyEmptyPulls) {
    PlayTimings play;
    play.decoderPauseMs = 1;
    PlayTimings::SetForTest(play);
    RtmpTimings rtmp;
    rtmp.pullWaitMs = 20;
    RtmpTimings::SetForTest(rtmp);
    struct Restore {
        ~Restore() {
            PlayTimings::SetForTest(PlayTimings{});
            RtmpTimings::SetForTest(RtmpTimings{});
        }
    } restore;

    LogCapture log;
    ScriptedRtmpPeer peer;
    ASSERT_GT(peer.port(), 0);
    std::atomic<bool> served{false};
    std::atomic<int> resetPlays{0}, plainPlays{0};
    std::thread server([&] {
        if (!peer.AcceptAndHandshake() || !peer.ServeUntilStream(1) || !peer.ExpectCommand("play") ||
            !peer.SendOnStatus(1, "status", "NetStream.Play.Start"))
            return;
        served = true;
        PeerMessage m;
        while (resetPlays < 3 && peer.ReadMessage(m, std::chrono::seconds(30))) {
            if (ScriptedRtmpPeer::CommandName(m.body) != "play") continue;
            // The reset form carries start -2, duration -1 and the reset flag after the name.
            const std::string tail = ScriptedRtmpPeer::AmfNumber(-2) + ScriptedRtmpPeer::AmfNumber(-1) +
                                     ScriptedRtmpPeer::AmfBool(true);
            const bool reset = m.body.size() > tail.size() &&
                               m.body.compare(m.body.size() - tail.size(), tail.size(), tail) == 0;
            ++(reset ? resetPlays : plainPlays);
        }
    });

    auto source = std::make_shared<CAVRtmpRecvSource>();
    RtmpParam param;
    KIVUtility::parse_rtmp_url(peer.Url("quiet"), &param);
    EXPECT_EQ(source->Init(param, nullptr), 0);
    const int started = source->StartReceive();
    auto decoder = std::make_shared<CAudioDecodeProcessor>();
    if (started == 0) {
        decoder->SetSource(source);
        decoder->StartProcess();
        decoder->StartInPool(decoder);
    }
    EXPECT_EQ(started, 0);
    // Three resets, and the server saw all three (the run lengths are read from the log below).
    EXPECT_TRUE(WaitUntil([&] { return resetPlays >= 3; }, std::chrono::seconds(30)))
        << resetPlays.load() << " reset plays";
    decoder->StopProcess();
    decoder->Stop();
    EXPECT_TRUE(decoder->WaitRunEnd(std::chrono::seconds(20)));
    source->StopReceive();  // ends the server's read, should it still wait
    server.join();
    EXPECT_TRUE(served.load());

    std::vector<int> runs;  // empty pulls before each reset
    int empty = 0;
    std::istringstream lines(log.Text());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("has no audio data coming...") != std::string::npos) ++empty;
        if (line.find("reset rtmp stream!!!") != std::string::npos) {
            runs.push_back(empty);
            empty = 0;
        }
    }
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(std::vector<int>(runs.begin(), runs.begin() + 3), (std::vector<int>{10, 20, 20}));
    EXPECT_EQ(plainPlays.load(), 0);  // only the first play is a plain one
}
