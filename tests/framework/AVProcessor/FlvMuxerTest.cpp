/*
 * Compares, byte for byte, what the muxer builds in memory; no file is opened. Stream parameters
 * go in through SetParam, the Make functions turn H.264 units, audio frames or the parameters into
 * tag bodies, and MakeTag puts a header and a trailer around a body. Type and timestamp travel
 * with the buffers from step to step, so several tests check these beside the bytes. Expected
 * values are spelled out as hex, and tags are also read back with the reader to show that both
 * sides agree.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/ByteReader.h"
#include "common/CharBuffer.h"
#include "framework/AVProcessor/FlvMuxer.h"
#include "framework/AVProcessor/FlvTagReader.h"
#include "FlvTestUtil.h"
#include "support/HexBytes.h"
#include "support/TestAmf.h"
#include "support/TestSupport.h"

using kivtest::Bytes;
using kivtest::Hex;
using kivtest::Str;
using kivtest::ToHex;
using kivtest::operator+;
using kivtest::BufferBytes;
using kivtest::MakeBuffer;

namespace {

Bytes Name(const std::string& s) { return Str(kivtest::amf::Name(s)); }

// Doubles of the default parameters, big-endian.
const char* const kZero = "00 00 00 00 00 00 00 00 00";
// Each constant is the AMF number marker 00 and an 8-byte double. 640 is 1.25 * 2^9: the exponent
// 1023 + 9 = 0x408 and the fraction 0.25 = 4/16 give 40 84.
const char* const k640 = "00 40 84 00 00 00 00 00 00";
const char* const k480 = "00 40 7e 00 00 00 00 00 00";
const char* const k20 = "00 40 34 00 00 00 00 00 00";
const char* const k7 = "00 40 1c 00 00 00 00 00 00";
const char* const k16000 = "00 40 cf 40 00 00 00 00 00";
const char* const k16 = "00 40 30 00 00 00 00 00 00";
const char* const k10 = "00 40 24 00 00 00 00 00 00";

// Builds the expected metadata body. Property order matters, because the comparison is over the
// whole body, and duration, data rates and file size are zero since they are known only when a
// file is closed.
Bytes MetaDataBody(bool audio, bool video) {
    Bytes b = Hex("02 00 0a") + Str("onMetaData") + Hex("08 00 00 00 07") + Name("duration") + Hex(kZero);
    if (video) {
        b = b + Name("width") + Hex(k640) + Name("height") + Hex(k480) + Name("videodatarate") + Hex(kZero) +
            Name("framerate") + Hex(k20) + Name("videocodecid") + Hex(k7);
    }
    if (audio) {
        // Unlike its neighbours, stereo is an AMF boolean, marker 01 and value 00, which is false
        // for one channel.
        b = b + Name("audiodatarate") + Hex(kZero) + Name("audiosamplerate") + Hex(k16000) + Name("audiosamplesize") +
            Hex(k16) + Name("stereo") + Hex("01 00") + Name("audiocodecid") + Hex(k10);
    }
    // The string length 0x0d is the 13 characters of the encoder name. An empty name (00 00) and
    // the marker 09 end the array.
    return b + Name("encoder") + Hex("02 00 0d") + Str("Lavf57.48.102") + Name("filesize") + Hex(kZero) +
           Hex("00 00 09");
}

}  // namespace

TEST(FlvMuxerTest, FileHeaderCarriesTheStreamFlags) {
    struct Case {
        bool audio, video;
        const char* flags;
    };
    // Audio is bit 2 and video bit 0 of the flags byte, so both together give 4 + 1 = 5.
    for (Case c : {Case{true, true, "05"}, Case{true, false, "04"}, Case{false, true, "01"}, Case{false, false, "00"}}) {
        SCOPED_TRACE(c.flags);
        CFlvMuxer muxer;
        muxer.SetParam(kivtest::AacParam(c.audio, c.video));
        auto header = muxer.MakeFileHeader();
        ASSERT_TRUE(header);
        // After the flags come the header size, 9, and the zero trailer that stands before the
        // first tag, 13 bytes in all.
        EXPECT_EQ(ToHex(BufferBytes(header)), ToHex(Hex("46 4c 56 01") + Hex(c.flags) + Hex("00 00 00 09 00 00 00 00")));
    }
}

TEST(FlvMuxerTest, AudioTagHeaderByte) {
    struct Case {
        int codec, rate, bits, channels;
        uint8_t expected;
    };
    // The byte is codec << 4, rate code << 2, sample size bit << 1 and stereo bit. For 10, 16000,
    // 16, 1 that is 0xA0 + 4 + 2 + 0 = 0xA6. The rows sit on both sides of the rate limits: 8000
    // gives code 0, 8001 and 20000 give 1, 20001 and 30000 give 2, 30001 gives 3. A size of 24
    // bits counts as 16, and 0 channels set the stereo bit just as 2 do.
    const Case cases[] = {
        {10, 16000, 16, 1, 0xA6}, {11, 16000, 16, 1, 0xB6}, {10, 8000, 8, 1, 0xA0},  {10, 8001, 16, 1, 0xA6},
        {10, 20000, 16, 2, 0xA7}, {10, 20001, 16, 1, 0xAA}, {10, 30000, 16, 1, 0xAA}, {10, 30001, 16, 1, 0xAE},
        {10, 44100, 16, 2, 0xAF}, {10, 16000, 24, 1, 0xA6}, {10, 16000, 8, 1, 0xA4},  {10, 16000, 16, 0, 0xA7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.codec << " " << c.rate << " " << c.bits << " " << c.channels);
        EXPECT_EQ(make_audio_tag_header(c.codec, c.rate, c.bits, c.channels), c.expected);
    }
    // The muxer computes it from the audio parameters when the file has audio.
    CFlvMuxer muxer;
    muxer.SetParam(kivtest::AacParam(true, false));
    auto body = muxer.MakeAudioData(MakeBuffer(Hex("01 21 10"), kFlvTagAudio, 64));
    ASSERT_TRUE(body);
    EXPECT_EQ(ToHex(BufferBytes(body)), "a6 01 21 10");
    EXPECT_EQ(body->m_nMsgType, kFlvTagAudio);
    EXPECT_EQ(body->m_nTimestamp, 64);
}

TEST(FlvMuxerTest, TagHeaderSizeTimestampAndTrailer) {
    struct Case {
        int timestamp;
        const char* tsBytes;  // 24-bit field, then the extended byte
    };
    // The low 24 bits come first and the top byte after them, so 0x12345678 is stored as 34 56 78
    // 12.
    const Case cases[] = {
        {0, "00 00 00 00"},
        {1000, "00 03 e8 00"},
        {16777215, "ff ff ff 00"},  // 2^24 - 1 fits the 24-bit field alone
        {16777216, "00 00 00 01"},  // 2^24 needs the extended byte
        {0x12345678, "34 56 78 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timestamp);
        CFlvMuxer muxer;
        auto tag = muxer.MakeTag(MakeBuffer(Hex("61 62"), kFlvTagAudio, c.timestamp));
        ASSERT_TRUE(tag);
        // 15 bytes surround the body: 11 of header and 4 of trailer. The trailer's value is 11 + 2
        // = 13, or 0x0d.
        EXPECT_EQ(tag->m_nSize, 2 + 15);
        EXPECT_EQ(ToHex(BufferBytes(tag)), ToHex(Hex("08 00 00 02") + Hex(c.tsBytes) + Hex("00 00 00 61 62 00 00 00 0d")));
        // Making a tag is enough to move the duration; nothing has to be written to a file.
        EXPECT_EQ(muxer.GetDuration(), c.timestamp);

        // The reader gets the same timestamp back.
        const Bytes bytes = BufferBytes(tag);
        // The bytes hold a lone tag, so reading starts with ReadTag and no file header is read
        // first.
        CFlvTagReader reader(bytes.data(), bytes.size());
        FlvTag read;
        ASSERT_EQ(reader.ReadTag(read), CFlvTagReader::kTag);
        EXPECT_EQ(read.timestamp, static_cast<uint32_t>(c.timestamp));
    }
}

TEST(FlvMuxerTest, TagTypeComesFromTheBody) {
    CFlvMuxer muxer;
    // The type is taken from the buffer's message type, not from the byte inside, and the trailer
    // is 11 + 1 = 0x0c.
    auto tag = muxer.MakeTag(MakeBuffer(Hex("17"), kFlvTagVideo, 0));
    ASSERT_TRUE(tag);
    EXPECT_EQ(ToHex(BufferBytes(tag)), "09 00 00 01 00 00 00 00 00 00 00 17 00 00 00 0c");
    auto script = muxer.MakeTag(MakeBuffer(Hex("05"), kFlvTagScript, 0));
    ASSERT_TRUE(script);
    EXPECT_EQ(BufferBytes(script)[0], 18);
}

TEST(FlvMuxerTest, AvcSequenceHeaderFromSpsAndPps) {
    CFlvMuxer muxer;
    // Start codes are dropped and replaced by 2-byte lengths, 00 05 and 00 04. The record's 64 00
    // 1f repeats the three SPS bytes after 67: profile, compatibility and level.
    auto body = muxer.MakeAVCSequenceHeader(MakeBuffer(Hex("00 00 00 01 67 64 00 1f ac"), kFlvTagVideo, 500),
                                            MakeBuffer(Hex("00 00 00 01 68 ee 3c 80"), kFlvTagVideo, 500));
    ASSERT_TRUE(body);
    EXPECT_EQ(ToHex(BufferBytes(body)),
              "17 00 00 00 00 01 64 00 1f ff e1 00 05 67 64 00 1f ac 01 00 04 68 ee 3c 80");
    EXPECT_EQ(body->m_nMsgType, kFlvTagVideo);
    // The sequence header is stamped 0 although both parameter sets came with 500.
    EXPECT_EQ(body->m_nTimestamp, 0);
}

TEST(FlvMuxerTest, AvcSequenceHeaderRefusesMissingOrShortParameterSets) {
    CFlvMuxer muxer;
    // The shortest sets that are accepted. The SPS needs 4 bytes after its start code, since the
    // record copies three of them, and the PPS needs one; the last two checks below take one byte
    // away from each.
    auto sps = MakeBuffer(Hex("00 00 00 01 67 64 00 1f"), kFlvTagVideo, 0);
    auto pps = MakeBuffer(Hex("00 00 00 01 68"), kFlvTagVideo, 0);
    EXPECT_TRUE(muxer.MakeAVCSequenceHeader(sps, pps));
    EXPECT_FALSE(muxer.MakeAVCSequenceHeader(nullptr, pps));
    EXPECT_FALSE(muxer.MakeAVCSequenceHeader(sps, nullptr));
    EXPECT_FALSE(muxer.MakeAVCSequenceHeader(MakeBuffer(Hex("00 00 00 01 67 64 00"), kFlvTagVideo, 0), pps));
    EXPECT_FALSE(muxer.MakeAVCSequenceHeader(sps, MakeBuffer(Hex("00 00 00 01"), kFlvTagVideo, 0)));
}

TEST(FlvMuxerTest, AvcVideoDataForPicturesOnly) {
    struct Case {
        const char* name;
        const char* nal;
        const char* body;  // "" when no body results
    };
    // A key frame (65 & 1f = 5) starts with 17 and another slice (41 & 1f = 1) with 27. The start
    // code gives way to a length of the same size, 00 00 00 03 for 65 88 84. A bare start code has
    // no NAL byte to tell the type from, so it yields nothing.
    const Case cases[] = {
        {"idr", "00 00 00 01 65 88 84", "17 01 00 00 28 00 00 00 03 65 88 84"},
        {"non-idr slice", "00 00 00 01 41 9a", "27 01 00 00 28 00 00 00 02 41 9a"},
        {"sei", "00 00 00 01 06 05 ff", ""},
        {"access unit delimiter", "00 00 00 01 09 f0", ""},
        {"sps", "00 00 00 01 67 64", ""},
        {"start code only", "00 00 00 01", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFlvMuxer muxer;
        auto body = muxer.MakeAVCVideoData(MakeBuffer(Hex(c.nal), kFlvTagVideo, 80));
        if (!*c.body) {
            EXPECT_FALSE(body);
            continue;
        }
        ASSERT_TRUE(body);
        EXPECT_EQ(ToHex(BufferBytes(body)), c.body);
        EXPECT_EQ(body->m_nMsgType, kFlvTagVideo);
        EXPECT_EQ(body->m_nTimestamp, 80);
    }
    CFlvMuxer muxer;
    EXPECT_FALSE(muxer.MakeAVCVideoData(nullptr));
}

TEST(FlvMuxerTest, MetaDataForEachStreamMix) {
    struct Case {
        bool audio, video;
    };
    for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << "audio " << c.audio << " video " << c.video);
        CFlvMuxer muxer;
        muxer.SetParam(kivtest::AacParam(c.audio, c.video));
        auto body = muxer.MakeMetaData(c.audio, c.video);
        ASSERT_TRUE(body);
        EXPECT_EQ(body->m_nMsgType, kFlvTagScript);
        // Both sides are turned into hex text so that a mismatch prints readable bytes.
        EXPECT_EQ(ToHex(BufferBytes(body)), ToHex(MetaDataBody(c.audio, c.video)));
    }
}
