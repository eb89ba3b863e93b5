/*
 * Checks the data helpers and small system helpers of KIVUtility, plus the JSON text functions,
 * with inputs whose results can be worked out by hand. The resampling tests go from frame counts
 * to sample values to the pitch of a synthetic tone, which Tone builds and MeasureFrequency
 * measures again after conversion. The parity tests wrap byte lists with Buf, XOR them and unwrap
 * the result with Bytes. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <json/value.h>

#include "common/KIVDataBuffer.h"
#include "common/KIVUtility.h"

namespace {

using KIVUtility::resample_pcm16;

// Samples are interleaved: frame i of channel c sits at i * channels + c. Each channel is shifted
// by c radians, so the channels differ, and the peak of 12000 stays well inside a short.
std::vector<short> Tone(double freq, int rate, int frames, unsigned channels) {
    std::vector<short> s(static_cast<std::size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            s[i * channels + c] = static_cast<short>(12000 * std::sin(2 * M_PI * freq * i / rate + c));
    return s;
}

// Frequency of one channel from its rising zero crossings, placed between samples.
double MeasureFrequency(const std::vector<short>& s, unsigned channels, unsigned channel, int rate) {
    // -1 marks "no crossing yet"; a real position is at least 0, so the two cannot be confused.
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < s.size() / channels; ++i) {
        double a = s[(i - 1) * channels + channel], b = s[i * channels + channel];
        if (a < 0 && b >= 0) {
            // A straight line between the two samples places the crossing: a = -100 and b = 300
            // put it 0.25 past sample i - 1. The divisor cannot be 0, since a is negative and b is
            // not.
            double at = (i - 1) + a / (a - b);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    // The first and last of n crossings enclose n - 1 periods, so dividing by their distance in
    // samples averages out the error of a single crossing. Fewer than two enclose no period and
    // give 0.
    return crossings < 2 ? 0 : (crossings - 1) * rate / (last - first);
}

TEST(Resample, FrameCounts) {
    struct {
        int in, out;
        long long frames;
        unsigned channels;
        long long expected;
    } cases[] = {
        {16000, 48000, 160, 1, 480},
        {44100, 16000, 441, 2, 160},
        {44100, 16000, 440, 2, 158},  // 159 lowered to a multiple of the channels
        {48000, 48000, 480, 1, 480},
        // nothing to do, rather than a division by zero or a negative count
        {16000, 48000, 160, 0, 0},
        {0, 48000, 160, 1, 0},
        {16000, 0, 160, 1, 0},
        {-16000, 48000, 160, 1, 0},
        {16000, -48000, 160, 1, 0},
        {16000, 48000, 0, 1, 0},
        {16000, 48000, -160, 1, 0},
    };
    for (const auto& c : cases) {
        // At least one sample is allocated even for zero or negative frames, so the pointer is not
        // null and the 0 must come from the argument under test.
        std::vector<short> src(c.frames > 0 ? c.frames * std::max(1u, c.channels) : 1, 1);
        // A null destination only counts: the samples are not touched.
        EXPECT_EQ(resample_pcm16(src.data(), nullptr, c.in, c.out, c.frames, c.channels), c.expected)
            << c.in << "->" << c.out << " " << c.frames << "x" << c.channels;
        // One extra element holds a guard value; the source is all ones, so resampled data could
        // not reproduce 0x5555 by chance.
        std::vector<short> dst(c.expected * std::max(1u, c.channels) + 1, 0x5555);
        EXPECT_EQ(resample_pcm16(src.data(), dst.data(), c.in, c.out, c.frames, c.channels), c.expected);
        EXPECT_EQ(dst.back(), 0x5555) << "wrote past the count";
    }
    short dst[4];
    EXPECT_EQ(resample_pcm16(nullptr, dst, 16000, 48000, 160, 1), 0);
}

TEST(Resample, UpsamplingInterpolatesAndEndsOnTheLastInputFrame) {
    // Exactly as many samples as frames: asan reports any read past the input.
    std::vector<short> ramp(160);
    for (int i = 0; i < 160; ++i) ramp[i] = static_cast<short>(i * 100);
    std::vector<short> out(480);
    ASSERT_EQ(resample_pcm16(ramp.data(), out.data(), 16000, 48000, 160, 1), 480);
    // The fixed-point step of 1/3 is rounded, so whole input frames are reached a hair late.
    EXPECT_EQ(out[0], 0);
    EXPECT_NEAR(out[1], 33, 1);
    EXPECT_NEAR(out[2], 66, 1);
    EXPECT_NEAR(out[3], 100, 1);
    // Output 477 lies at input position 477 / 3 = 159, the last frame, whose value is 159 * 100 =
    // 15900.
    EXPECT_NEAR(out[477], 15900, 1);
    // Past the last input frame there is nothing to interpolate toward: it is held.
    EXPECT_EQ(out[478], 15900);
    EXPECT_EQ(out[479], 15900);
}

TEST(Resample, KeepsATonesFrequency) {
    struct {
        int in, out;
        unsigned channels;
        double freq;
    } cases[] = {{44100, 16000, 1, 1000}, {16000, 48000, 1, 440}, {48000, 44100, 2, 3000}, {8000, 44100, 2, 700}};
    for (const auto& c : cases) {
        const int frames = c.in;  // one second
        auto src = Tone(c.freq, c.in, frames, c.channels);
        // The spare frame at the end leaves room for rounding in the returned count.
        std::vector<short> dst(static_cast<std::size_t>(frames) * c.out / c.in * c.channels + c.channels);
        long long n = resample_pcm16(src.data(), dst.data(), c.in, c.out, frames, c.channels);
        ASSERT_GT(n, 0);
        // The tail that was not written is cut off, since its zeros would otherwise be measured as
        // part of the tone.
        dst.resize(n * c.channels);
        for (unsigned ch = 0; ch < c.channels; ++ch) {
            // The output rate is used here: samples converted wrongly, or left at the input rate,
            // would show up as a shifted pitch. The tolerance is 0.2 percent, 2 Hz for the 1000 Hz
            // tone.
            EXPECT_NEAR(MeasureFrequency(dst, c.channels, ch, c.out), c.freq, c.freq * 0.002)
                << c.in << "->" << c.out << " channel " << ch;
        }
    }
}

// ---- parity -------------------------------------------------------------------------------------

std::shared_ptr<CKIVDataBuffer> Buf(std::vector<uint8_t> bytes) {
    auto b = std::make_shared<CKIVDataBuffer>(static_cast<int>(bytes.size()));
    std::memcpy(b->m_pData, bytes.data(), bytes.size());
    return b;
}

// A null buffer becomes an empty vector, so a refused XOR fails the comparison instead of crashing
// the test.
std::vector<uint8_t> Bytes(const std::shared_ptr<CKIVDataBuffer>& b) {
    return b ? std::vector<uint8_t>(b->m_pData, b->m_pData + b->m_iSize) : std::vector<uint8_t>{};
}

TEST(XorBuffers, TwoBuffers) {
    auto five = Buf({1, 2, 3, 4, 5});
    auto three = Buf({0xFF, 0x0F, 0xF0});
    // The shorter buffer counts as zero-padded: 1 ^ 0xFF = 0xFE, while 4 and 5 have no partner and
    // pass through. Swapping the operands must not change this.
    EXPECT_EQ(Bytes(KIVUtility::XorBuffers2(five, three, 5)), (std::vector<uint8_t>{0xFE, 0x0D, 0xF3, 4, 5}));
    EXPECT_EQ(Bytes(KIVUtility::XorBuffers2(three, five, 5)), (std::vector<uint8_t>{0xFE, 0x0D, 0xF3, 4, 5}));
    EXPECT_EQ(Bytes(KIVUtility::XorBuffers2(five, three, 2)), (std::vector<uint8_t>{0xFE, 0x0D}));
    // The length may cut the result short but not exceed the longer buffer, here 5 bytes. A zero
    // length, a null buffer and an empty buffer are refused too.
    EXPECT_EQ(KIVUtility::XorBuffers2(five, three, 6), nullptr);
    EXPECT_EQ(KIVUtility::XorBuffers2(five, three, 0), nullptr);
    EXPECT_EQ(KIVUtility::XorBuffers2(five, nullptr, 3), nullptr);
    EXPECT_EQ(KIVUtility::XorBuffers2(std::make_shared<CKIVDataBuffer>(0), five, 3), nullptr);
}

TEST(XorBuffers, ParityOfThreeRebuildsAnyMissingPacket) {
    std::vector<std::shared_ptr<CKIVDataBuffer>> packets = {Buf({1, 2, 3, 4, 5, 6}), Buf({9, 8, 7}),
                                                            Buf({0x10, 0x20, 0x30, 0x40})};
    const int len = 6;
    auto parity = KIVUtility::XorBuffers3(packets[0], packets[1], packets[2], len);
    ASSERT_NE(parity, nullptr);
    packets.push_back(parity);
    // XOR undoes itself, so the three that remain give back the fourth. The first parity byte is 1
    // ^ 9 ^ 0x10 = 0x18, and without packet 0, 9 ^ 0x10 ^ 0x18 = 1 again. The last round rebuilds
    // the parity itself.
    for (int lost = 0; lost < 4; ++lost) {
        std::vector<std::shared_ptr<CKIVDataBuffer>> rest;
        for (int i = 0; i < 4; ++i)
            if (i != lost) rest.push_back(packets[i]);
        auto rebuilt = Bytes(KIVUtility::XorBuffers3(rest[0], rest[1], rest[2], len));
        auto want = Bytes(packets[lost]);
        want.resize(len, 0);  // a shorter packet comes back padded with zeros
        EXPECT_EQ(rebuilt, want) << "lost " << lost;
    }
    EXPECT_EQ(KIVUtility::XorBuffers3(packets[1], packets[1], packets[2], 5), nullptr);
    EXPECT_EQ(KIVUtility::XorBuffers3(packets[0], nullptr, packets[2], 3), nullptr);
}

// ---- small system helpers -------------------------------------------------------------------------

TEST(AverageAmplitude, MeanOfAbsoluteValuesWithoutOverflow) {
    std::vector<short> loud(200000, SHRT_MIN);  // a 32-bit sum overflows after 65,536 of these
    // The mean of 32768 does not fit in a short, so both the absolute value and the result need a
    // wider type.
    EXPECT_EQ(KIVUtility::GetAverageAmplitude(loud.data(), static_cast<int>(loud.size())), 32768);
    short mixed[] = {-3, 4, -5, 0};
    // (3 + 4 + 5 + 0) / 4 = 3; summing with signs would give -1, which is also the answer for
    // refused input.
    EXPECT_EQ(KIVUtility::GetAverageAmplitude(mixed, 4), 3);
    EXPECT_EQ(KIVUtility::GetAverageAmplitude(nullptr, 4), -1);
    EXPECT_EQ(KIVUtility::GetAverageAmplitude(mixed, 0), -1);
    EXPECT_EQ(KIVUtility::GetAverageAmplitude(mixed, -1), -1);
}

TEST(SystemHelpers, BigEndianTicksAndProcessors) {
    const char be[] = {'\x12', '\x34', '\x56', '\x78', '\xFF'};
    EXPECT_EQ(KIVUtility::ReadBE32(be), 0x12345678u);
    // The 0xFF byte is negative where char is signed, and sign extension would spoil the higher
    // bytes.
    EXPECT_EQ(KIVUtility::ReadBE32(be + 1), 0x345678FFu);
    EXPECT_EQ(KIVUtility::ReadBE32(nullptr), 0u);
    EXPECT_GE(KIVUtility::GetProcessorCount(), 1);
    unsigned before = KIVUtility::GetTickCountMs();
    KIVUtility::SleepMs(20);
    // Unsigned subtraction stays right even if the tick counter wraps between the two readings.
    unsigned elapsed = KIVUtility::GetTickCountMs() - before;
    EXPECT_GE(elapsed, 20u);
    EXPECT_LT(elapsed, 20000u);
}

TEST(JsonText, StyledWithThreeBlankIndent) {
    Json::Value v;
    // Object members print sorted by key, not in the order they were set, so "list" comes before
    // "name".
    v["name"] = "cam";
    v["list"].append(1);
    v["list"].append(2);
    v["nested"]["on"] = true;
    const char* expected =
        "{\n"
        "   \"list\" : [ 1, 2 ],\n"
        "   \"name\" : \"cam\",\n"
        "   \"nested\" : {\n"
        "      \"on\" : true\n"
        "   }\n"
        "}\n";
    EXPECT_EQ(JsonToString(v), expected);
    testing::internal::CaptureStdout();
    PrintJsonTable(v);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("table = ") + expected + "\n");
}

}  // namespace
