/*
 * Checks the writer of 7-byte ADTS headers in two independent ways. Fixed cases compare exact
 * bytes and make sure that lengths which do not fit are refused without touching the output. The
 * parameterised case takes apart the headers of a stream made by ffmpeg, rebuilds each from its
 * fields, compares the bytes, and lets ffmpeg decode the stream spliced from the rebuilt headers
 * and the original payloads.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/KIVUtility.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Header(int id, int layer, int profile, int rate, int channels, int rawLength, int* result = nullptr) {
    // The 0xAA filling makes an untouched output recognisable, which the refusal test relies on.
    Bytes out(7, 0xAA);
    int rc = KIVUtility::make_aac_header(out.data(), id, layer, profile, rate, channels, rawLength);
    if (result) *result = rc;
    return out;
}

TEST(AdtsHeader, KnownHeaders) {
    struct {
        // The raw length excludes the header. In the first case 100 + 7 = 107: the upper bits give
        // 107 >> 3 = 0x0D in byte 4, and the low three bits, 3, become 0x60 at the top of byte 5,
        // which reads 0x7F with its five low bits set.
        int id, layer, profile, rate, channels, raw;
        Bytes expected;
    } cases[] = {
        {0, 0, 1, 44100, 2, 100, {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}},
        {0, 0, 1, 16000, 1, 0, {0xFF, 0xF1, 0x60, 0x40, 0x00, 0xFF, 0xFC}},
        // the longest frame a 13-bit length holds
        {0, 0, 1, 48000, 1, 8184, {0xFF, 0xF1, 0x4C, 0x43, 0xFF, 0xFF, 0xFC}},
        // MPEG-2 id, main profile, 7 channels (its high bit lands in byte 2)
        {1, 0, 0, 8000, 7, 10, {0xFF, 0xF9, 0x2D, 0xC0, 0x02, 0x3F, 0xFC}},
        // a rate outside the table gets index 1
        {0, 0, 1, 12345, 2, 100, {0xFF, 0xF1, 0x44, 0x80, 0x0D, 0x7F, 0xFC}},
    };
    for (const auto& c : cases) {
        // A value the function is not expected to return, so the check for 0 proves that the
        // result was really set.
        int rc = -9;
        EXPECT_EQ(Header(c.id, c.layer, c.profile, c.rate, c.channels, c.raw, &rc), c.expected) << c.rate << " " << c.raw;
        EXPECT_EQ(rc, 0);
    }
}

TEST(AdtsHeader, LengthsTheHeaderCannotHoldAreRefused) {
    // 8185 + 7 = 8192 is the first total that needs a fourteenth bit. The negative lengths would
    // give totals below the header's own size, with -7 giving exactly 0.
    for (int raw : {-1, -7, 8185, 8191, 8192, 100000}) {
        int rc = 0;
        Bytes out = Header(0, 0, 1, 44100, 2, raw, &rc);
        EXPECT_EQ(rc, -1) << raw;
        EXPECT_EQ(out, Bytes(7, 0xAA)) << raw;  // nothing written
    }
    EXPECT_EQ(KIVUtility::make_aac_header(nullptr, 0, 0, 1, 44100, 2, 100), -1);
}

struct AacStream {
    int rate, channels;
    const char* profile;  // ffmpeg's name of the AAC profile
};

void PrintTo(const AacStream& s, std::ostream* os) { *os << s.profile << " " << s.rate << " Hz x" << s.channels; }

class AdtsAgainstFfmpeg : public ::testing::TestWithParam<AacStream> {};

INSTANTIATE_TEST_SUITE_P(Streams, AdtsAgainstFfmpeg,
                         ::testing::Values(AacStream{44100, 2, "aac_low"}, AacStream{16000, 1, "aac_low"},
                                           AacStream{48000, 1, "aac_main"}, AacStream{8000, 2, "aac_low"}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // name is built separately from the printed text, as in
                             // aac_low_44100_2.
                             return std::string(info.param.profile) + "_" + std::to_string(info.param.rate) + "_" +
                                    std::to_string(info.param.channels);
                         });

// ffmpeg's own AAC frames, stripped of their headers, get ours: byte for byte the same, and the
// spliced stream decodes cleanly.
TEST_P(AdtsAgainstFfmpeg, RebuiltHeadersMatchAndDecode) {
    const auto p = GetParam();
    kivtest::TempDir dir;
    std::string source = dir.File("source.aac");
    auto r = kivtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=" + std::to_string(p.rate) + ":duration=1", "-ac",
                           std::to_string(p.channels), "-c:a", "aac", "-profile:a", p.profile, "-f", "adts", source});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string data = kivtest::ReadFile(source);

    std::string spliced;
    int frames = 0;
    // The bound guarantees seven readable bytes before the header is taken apart.
    for (std::size_t pos = 0; pos + 7 <= data.size();) {
        const auto* h = reinterpret_cast<const uint8_t*>(data.data() + pos);
        ASSERT_EQ(h[0], 0xFF);
        // The mask keeps the last four sync bits and the bit that says no CRC follows; the id and
        // layer bits between them may vary.
        ASSERT_EQ(h[1] & 0xF1, 0xF1) << "sync or CRC at " << pos;  // no CRC expected
        int id = (h[1] >> 3) & 1;
        int layer = (h[1] >> 1) & 3;
        int profile = h[2] >> 6;
        int rateIndex = (h[2] >> 2) & 15;
        // The three channel bits straddle two bytes: the high one ends byte 2, the other two begin
        // byte 3.
        int channels = ((h[2] & 1) << 2) | (h[3] >> 6);
        // The 13 bits are spread 2, 8 and 3 over three bytes. For 0x80 0x0D 0x7F that is 0 + 104 +
        // 3 = 107, header included.
        int length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
        // Also keeps the loop moving forward and the payload length below from going negative.
        ASSERT_GE(length, 7);
        ASSERT_LE(pos + length, data.size());
        EXPECT_EQ(rateIndex < 12 ? KIVUtility::kAdtsSampleRates[rateIndex] : -1, p.rate);
        EXPECT_EQ(channels, p.channels);

        Bytes ours(7);
        ASSERT_EQ(KIVUtility::make_aac_header(ours.data(), id, layer, profile, KIVUtility::kAdtsSampleRates[rateIndex],
                                              channels, length - 7),
                  0);
        // This covers the buffer fullness and frame count bits too, which are not passed in, so
        // the writer's fixed values must equal ffmpeg's.
        EXPECT_EQ(ours, Bytes(h, h + 7)) << "frame " << frames;
        spliced.append(reinterpret_cast<const char*>(ours.data()), 7);
        spliced.append(data, pos + 7, length - 7);
        pos += length;
        ++frames;
    }
    // An AAC frame holds 1024 samples, so one second gives about 8 frames even at 8000 Hz. The
    // check catches a loop that ended early.
    EXPECT_GT(frames, 5);
    std::string out = dir.File("spliced.aac");
    ASSERT_TRUE(kivtest::WriteFile(out, spliced));
    // With -xerror a decoding error ends ffmpeg with a failure, and at this log level any output
    // is an error, so both are checked.
    auto dec = kivtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", out, "-f", "null", "-"});
    EXPECT_EQ(dec.exitCode, 0) << dec.output;
    EXPECT_EQ(dec.output, "");
}

}  // namespace
