/*
 * Feeds hand-built FLV tag bodies to the demuxer and compares the results, as hex text, with
 * start-coded H.264 units or bare audio bytes. Tag wraps the bytes in a buffer with a type and a
 * timestamp, Demux answers with a buffer or null, and Out renders both, so one string comparison
 * covers success and refusal. Each row of the table gets a demuxer of its own, so parameter sets
 * kept from one tag cannot affect the next.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "framework/AVProcessor/FlvDemuxer.h"
#include "support/HexBytes.h"

using kivtest::Bytes;
using kivtest::Hex;
using kivtest::ToHex;
using kivtest::operator+;

namespace {

std::shared_ptr<CCharBuffer> Tag(int type, const Bytes& body) {
    // An empty body still asks for one byte of capacity. The size is set to the real length, 0,
    // further down, so the demuxer gets a valid but empty buffer.
    auto tag = std::make_shared<CCharBuffer>(static_cast<int>(body.size() ? body.size() : 1));
    if (!body.empty()) std::memcpy(tag->m_pData, body.data(), body.size());
    tag->m_nSize = static_cast<int>(body.size());
    tag->m_nMsgType = type;
    tag->m_nTimestamp = 1234;
    return tag;
}

// A null result becomes a word that no hex dump can equal, so a refused tag cannot pass for bytes.
std::string Out(const std::shared_ptr<CCharBuffer>& b) {
    return b ? ToHex(Bytes(b->m_pData, b->m_pData + b->m_nSize)) : "null";
}

// An AVCDecoderConfigurationRecord with one SPS (67 42 00 1e) and one PPS (68 ce 38 80).
const Bytes kSeqHeader = Hex("17 00 00 00 00  01 42 00 1e ff e1 00 04 67 42 00 1e 01 00 04 68 ce 38 80");

}  // namespace

TEST(FlvDemuxerTest, SequenceHeaderBecomesStartCodedParameterSets) {
    CFlvDemuxer demuxer;
    auto out = demuxer.Demux(Tag(9, kSeqHeader));
    ASSERT_TRUE(out);
    // The record's 2-byte lengths are gone and each set has a 4-byte start code instead: twice 4 +
    // 4 bytes, 16 in all.
    EXPECT_EQ(Out(out), "00 00 00 01 67 42 00 1e 00 00 00 01 68 ce 38 80");
    // The NAL type of the first unit, the SPS: 0x67 & 0x1f = 7.
    EXPECT_EQ(out->m_nParam, 7);
    EXPECT_EQ(out->m_nMsgType, 9);
    EXPECT_EQ(out->m_nTimestamp, 1234);
    EXPECT_EQ(Out(demuxer.LastSps()), "00 00 00 01 67 42 00 1e");
    EXPECT_EQ(Out(demuxer.LastPps()), "00 00 00 01 68 ce 38 80");
}

TEST(FlvDemuxerTest, TagsAndWhatTheyYield) {
    struct Case {
        const char* name;
        int type;
        Bytes body;
        std::string expected;  // hex, or "null"
        int nalKind;
    };
    // AVC units follow a 5-byte header, each behind a 4-byte length that becomes a start code. One
    // bad length drops the whole tag: in "second unit past the end" the unit 41 is good, but the
    // next length is 0x100 = 256 with one byte left, so null is expected and not the first unit.
    const Case cases[] = {
        {"three units of a key frame", 9,
         Hex("17 01 00 00 28  00 00 00 02 65 88  00 00 00 01 65  00 00 00 03 65 11 22"),
         "00 00 00 01 65 88 00 00 00 01 65 00 00 00 01 65 11 22", 5},
        {"inter frame", 9, Hex("27 01 00 00 28 00 00 00 02 41 9a"), "00 00 00 01 41 9a", 1},
        {"unit length past the end", 9, Hex("27 01 00 00 28 00 00 00 09 41 9a"), "null", 0},
        {"second unit past the end", 9, Hex("27 01 00 00 28 00 00 00 01 41 00 00 01 00 9a"), "null", 0},
        {"length cut short", 9, Hex("27 01 00 00 28 00 00 00 01 41 00 00"), "null", 0},
        {"nine bytes or fewer", 9, Hex("27 01 00 00 28 00 00 00 00"), "null", 0},
        {"SPS length past the body", 9, Hex("17 00 00 00 00 01 42 00 1e ff e1 00 40 67 42"), "null", 0},
        {"PPS length past the body", 9, Hex("17 00 00 00 00 01 42 00 1e ff e1 00 01 67 01 00 09 68"), "null", 0},
        {"no PPS", 9, Hex("17 00 00 00 00 01 42 00 1e ff e1 00 01 67 00"), "null", 0},
        {"no SPS", 9, Hex("17 00 00 00 00 01 42 00 1e ff e0 01 00 01 68"), "null", 0},
        {"sequence header of an inter frame", 9, Hex("27 00 00 00 00 01 42 00 1e ff e1 00 01 67 01 00 01 68"), "null", 0},
        {"end of sequence", 9, Hex("17 02 00 00 00"), "null", 0},
        {"header cut", 9, Hex("17 01"), "null", 0},
        {"other codec", 9, Hex("14 01 00 00 00 00 00 00 01 65"), "null", 0},
        {"video info frame", 9, Hex("57 01 00 00 00 00 00 00 01 65"), "null", 0},
        {"H.263 frame", 9, Hex("22 aa bb"), "aa bb", 0},
        {"empty body", 9, Bytes{}, "null", 0},
        {"audio", 8, Hex("af 01 21 10"), "01 21 10", 0},
        {"audio header alone", 8, Hex("af"), "null", 0},
        {"script data", 18, Hex("02 00 0a"), "null", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFlvDemuxer demuxer;
        auto out = demuxer.Demux(Tag(c.type, c.body));
        EXPECT_EQ(Out(out), c.expected);
        // The NAL type counts only for video that yields something; in the null rows and the audio
        // rows the column is not looked at.
        if (out && c.type == 9) {
            EXPECT_EQ(out->m_nParam, c.nalKind);
        }
    }
    CFlvDemuxer demuxer;
    EXPECT_EQ(demuxer.Demux(nullptr), nullptr);
}

// The decoder may read past the end of its input: every result is followed by zeroed padding.
TEST(FlvDemuxerTest, ResultsAreFollowedByZeroedPadding) {
    CFlvDemuxer demuxer;
    for (const Bytes& body : {kSeqHeader, Hex("27 01 00 00 28 00 00 00 02 41 9a"), Hex("af 01 21")}) {
        // The first byte tells the bodies apart: 0xaf is the audio header here, the other two
        // start with a video header.
        auto out = demuxer.Demux(Tag(body[0] == 0xaf ? 8 : 9, body));
        ASSERT_TRUE(out);
        // Stops the test when the buffer is too small, because the loop below would then read
        // beyond its capacity.
        ASSERT_GE(out->m_nCapacity, out->m_nSize + CFlvDemuxer::kPaddingSize);
        for (int i = 0; i < CFlvDemuxer::kPaddingSize; ++i) {
            ASSERT_EQ(out->m_pData[out->m_nSize + i], 0) << i;
        }
    }
}
