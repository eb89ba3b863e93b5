// The voice-change stream: sample conversions, pitch shifting of a tone, a FIFO that keeps every
// byte, and errors instead of exceptions at the stream functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "framework/AVProcessor/SoundTouchStream.h"

namespace {

// One sample as raw bytes, lowest byte first; width is the sample size in bytes.
struct ToFloatCase {
    int width;
    std::vector<uint8_t> bytes;
    float expected;
};

TEST(SoundTouchConversion, IntegerToFloat) {
    // One-byte samples are unsigned around 0x80, so 0xFF gives (255 - 128) / 128. Wider ones are
    // signed and divided by half their range: bytes 00 40 are 0x4000, and 16384 / 32768 = 0.5.
    const ToFloatCase cases[] = {
        {1, {0x00}, -1.0f},         {1, {0xFF}, 127.0f / 128},  {1, {0x80}, 0.0f},
        {2, {0x00, 0x80}, -1.0f},   {2, {0xFF, 0x7F}, 32767.0f / 32768}, {2, {0x00, 0x40}, 0.5f},
        {3, {0x00, 0x00, 0x80}, -1.0f}, {3, {0x00, 0x00, 0xC0}, -0.5f},
        {4, {0x00, 0x00, 0x00, 0x80}, -1.0f}, {4, {0x00, 0x00, 0x00, 0x40}, 0.5f},
    };
    for (const ToFloatCase& c : cases) {
        EXPECT_FLOAT_EQ(PcmToFloat(c.bytes.data(), c.width), c.expected) << "width " << c.width;
    }
}

struct ToPcmCase {
    int width;
    float value;
    std::vector<uint8_t> expected;
};

TEST(SoundTouchConversion, FloatToIntegerClampsAndTruncates) {
    // Full scale 1.0 would be 32768 in 16 bits, one too many, so it clamps to 0x7FFF. -0.00001
    // scales to about -0.33 and truncates toward zero; rounding down would give FF FF instead.
    const ToPcmCase cases[] = {
        {1, -1.0f, {0x00}},  {1, 1.0f, {0xFF}},  {1, 2.0f, {0xFF}},  {1, 0.0f, {0x80}},
        {2, 1.0f, {0xFF, 0x7F}}, {2, -1.5f, {0x00, 0x80}}, {2, 0.5f, {0x00, 0x40}}, {2, -0.00001f, {0x00, 0x00}},
        {3, 1.0f, {0xFF, 0xFF, 0x7F}}, {3, -1.0f, {0x00, 0x00, 0x80}},
        {4, 1.0f, {0xFF, 0xFF, 0xFF, 0x7F}}, {4, -1.0f, {0x00, 0x00, 0x00, 0x80}},
    };
    for (const ToPcmCase& c : cases) {
        std::vector<uint8_t> out(static_cast<std::size_t>(c.width));
        FloatToPcm(c.value, c.width, out.data());
        EXPECT_EQ(out, c.expected) << "width " << c.width << " value " << c.value;
    }
}

constexpr int kRate = 16000;

// Mono 16-bit samples, low byte first. The peak of 16000 stays well inside the int16_t range; 440
// Hz for 2 s gives 32000 samples, or 64000 bytes.
std::vector<uint8_t> Tone(double hz, double seconds) {
    const int n = static_cast<int>(kRate * seconds);
    std::vector<uint8_t> pcm(static_cast<std::size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
        const auto v = static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * hz * i / kRate)));
        pcm[2 * i] = static_cast<uint8_t>(v & 0xFF);
        pcm[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    return pcm;
}

// Frequency from the rising zero crossings, interpolated, away from both ends.
double Frequency(const std::vector<uint8_t>& pcm) {
    std::vector<double> s(pcm.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    // Skips a fifth at each end, where the start and the flush of the stream can distort the tone:
    // of 32000 samples, 6400 up to 25600 are measured.
    const std::size_t from = s.size() / 5, to = s.size() - s.size() / 5;
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = from; i + 1 < to; ++i) {
        if (s[i] < 0 && s[i + 1] >= 0) {
            // Places the crossing on the straight line between the two samples: from -1 to 3 it
            // lies at -1 / -4 = 0.25 past i.
            const double at = static_cast<double>(i) + s[i] / (s[i] - s[i + 1]);
            // The first crossing only marks the start, so crossings counts whole periods between
            // first and last.
            if (first < 0) first = at;
            else ++crossings;
            last = at;
        }
    }
    // Without one whole period the distance would be zero, so the result is 0 rather than a
    // division by it.
    return crossings > 0 ? crossings * kRate / (last - first) : 0;
}

// Pushes the tone through stream `id` in 10 ms blocks and returns everything it gave.
std::vector<uint8_t> Process(int id, const std::vector<uint8_t>& input) {
    std::vector<uint8_t> out;
    // 10 ms at 16000 Hz is 160 samples of two bytes, 320 bytes.
    std::vector<uint8_t> block(320);
    auto drain = [&] {
        int n;
        while ((n = soundtouch_get_bytes(id, block.data(), block.size())) > 0) out.insert(out.end(), block.begin(), block.begin() + n);
    };
    for (std::size_t at = 0; at < input.size(); at += 320) {
        EXPECT_GE(soundtouch_put_bytes(id, input.data() + at, std::min<std::size_t>(320, input.size() - at)), 0);
        drain();
    }
    // Finishing pushes out what the stream still holds back, so a second drain is needed to get
    // the tail.
    EXPECT_GE(soundtouch_finish(id, CSoundTouchHelper::kFinishBytes), 0);
    drain();
    return out;
}

class PitchShift : public ::testing::TestWithParam<double> {};

TEST_P(PitchShift, MovesTheToneByTheRatio) {
    const double ratio = GetParam();
    // Streams are shared slots picked by id. Each test that feeds data uses its own, so leftovers
    // and settings do not mix.
    SoundTouchStream* stream = SoundTouchStreamAt(3);
    ASSERT_TRUE(stream->Configure(kRate, 1, 2));
    stream->setPitch(ratio);
    const std::vector<uint8_t> out = Process(3, Tone(440, 2.0));
    ASSERT_GT(out.size(), static_cast<std::size_t>(kRate));  // most of the two seconds came back
    const double f = Frequency(out);
    // The tolerance is one percent of the ratio: at 1.5 the tone must come out at 660 Hz, give or
    // take 6.6.
    EXPECT_NEAR(f / 440, ratio, ratio * 0.01) << "measured " << f << " Hz";
    EXPECT_TRUE(soundtouch_clear(3));
}

INSTANTIATE_TEST_SUITE_P(Ratios, PitchShift, ::testing::Values(0.75, 1.0, 1.25, 1.5, 2.0));

TEST(SoundTouchFifo, KeepsEveryByteOfOddPieces) {
    // Three-byte samples, two channels: six-byte frames put in pieces of odd sizes.
    SoundTouchStream* stream = SoundTouchStreamAt(5);
    ASSERT_TRUE(stream->Configure(kRate, 2, 3));
    // 4000 whole frames and five bytes of an unfinished one, 24005 bytes in all.
    std::vector<uint8_t> input(6 * 4000 + 5);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7);
    long appended = 0;
    // Pieces alternate between 7 and 11 bytes. Neither is a multiple of six, so the cuts keep
    // falling inside frames and samples.
    for (std::size_t at = 0, piece = 7; at < input.size(); at += piece, piece = piece == 7 ? 11 : 7) {
        // The result counts the bytes added to the output, not those taken in, so it can differ
        // from the piece size.
        const int n = soundtouch_put_bytes(5, input.data() + at, std::min(piece, input.size() - at));
        ASSERT_GE(n, 0);
        appended += n;
    }
    const int flushed = soundtouch_finish(5, CSoundTouchHelper::kFinishBytes);
    ASSERT_GE(flushed, 0);
    appended += flushed;
    EXPECT_EQ(appended % 6, 0);                // whole frames only, no byte dropped
    EXPECT_GE(appended, 6 * 4000);             // every whole input frame came out
    long taken = 0;
    // 13 bytes is no multiple of the frame either, so reading splits frames as well.
    uint8_t buffer[13];
    int n;
    while ((n = soundtouch_get_bytes(5, buffer, sizeof(buffer))) > 0) taken += n;
    EXPECT_EQ(taken, appended);
    EXPECT_EQ(soundtouch_get_bytes(5, buffer, sizeof(buffer)), 0);  // empty: nothing copied
}

TEST(SoundTouchFifo, ErrorsInsteadOfExceptions) {
    uint8_t bytes[8] = {};
    // The nearest ids outside the valid range on either side.
    for (int id : {-1, kSoundTouchStreams}) {
        EXPECT_EQ(soundtouch_put_bytes(id, bytes, sizeof(bytes)), -1);
        EXPECT_EQ(soundtouch_get_bytes(id, bytes, sizeof(bytes)), -1);
        EXPECT_EQ(soundtouch_finish(id, 2048), -1);
        EXPECT_FALSE(soundtouch_clear(id));
    }
    // Never configured: no width to divide by, no rate for the library.
    EXPECT_EQ(soundtouch_put_bytes(9, bytes, sizeof(bytes)), -1);
    EXPECT_EQ(soundtouch_finish(9, 2048), -1);
    // A rejected Configure leaves the stream unusable, which the put after these two calls
    // confirms. Stream 9 must not have been configured before this test.
    EXPECT_FALSE(SoundTouchStreamAt(9)->Configure(kRate, 1, 0));
    EXPECT_FALSE(SoundTouchStreamAt(9)->Configure(0, 1, 2));
    EXPECT_EQ(soundtouch_put_bytes(9, bytes, sizeof(bytes)), -1);

    ASSERT_TRUE(SoundTouchStreamAt(9)->Configure(kRate, 1, 2));
    const std::vector<uint8_t> tone = Tone(300, 0.5);
    ASSERT_GE(soundtouch_put_bytes(9, tone.data(), tone.size()), 0);
    EXPECT_TRUE(soundtouch_clear(9));
    EXPECT_EQ(SoundTouchStreamAt(9)->Buffered(), 0u);
    // A cleared stream is empty but still configured, so reading gives 0 and not -1.
    EXPECT_EQ(soundtouch_get_bytes(9, bytes, sizeof(bytes)), 0);
}

TEST(SoundTouchHelper, DrivesItsOwnStream) {
    ASSERT_TRUE(SoundTouchStreamAt(7)->Configure(kRate, 1, 2));
    CSoundTouchHelper helper(7);
    const std::vector<uint8_t> tone = Tone(440, 1.0);
    // The tone is 32000 bytes, exactly 100 blocks, so the fixed 320 never reads past its end.
    // Another duration needs the remainder handled, as Process does.
    for (std::size_t at = 0; at < tone.size(); at += 320) ASSERT_GE(helper.putData(tone.data() + at, 320), 0);
    ASSERT_GE(helper.finish(), 0);
    std::vector<uint8_t> block(320);
    EXPECT_EQ(helper.getData(block.data(), block.size()), 320);
    EXPECT_TRUE(helper.clear());
    EXPECT_EQ(helper.getData(block.data(), block.size()), 0);
    // The neighbouring stream stayed empty, so the helper fed only the id it was made with.
    EXPECT_EQ(SoundTouchStreamAt(6)->Buffered(), 0u);
}

}  // namespace
