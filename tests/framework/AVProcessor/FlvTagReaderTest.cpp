/*
 * Runs the FLV reader over short byte strings, both well-formed and broken. The file header is
 * read first and moves the reader to the first tag; ReadTag then answers with a tag, a clean end
 * or an error. The static parsers work on a tag body alone and split it into header fields,
 * parameter sets and NAL units. Many inputs are cut short or carry a length that is too large, to
 * show that the reader refuses them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/ByteReader.h"
#include "framework/AVProcessor/FlvTagReader.h"
#include "support/HexBytes.h"

using kivtest::Bytes;
using kivtest::Hex;
using kivtest::ToHex;
using kivtest::operator+;

namespace {

const Bytes kHeader = Hex("46 4c 56 01 05 00 00 00 09 00 00 00 00");
// The timestamp bytes 00 00 28 are followed by the top byte 01, which makes 0x01000028. The
// trailer 0x0d is the 11-byte header plus the 2-byte body.
const Bytes kTag = Hex("09 00 00 02 00 00 28 01 00 00 00 17 01 00 00 00 0d");

}  // namespace

TEST(FlvTagReaderTest, ReadsAFileHeaderAndItsTags) {
    const Bytes file = kHeader + kTag + kTag;
    CFlvTagReader reader(file.data(), file.size());
    FlvFileHeader header;
    ASSERT_TRUE(reader.ReadFileHeader(header));
    EXPECT_EQ(header.version, 1);
    EXPECT_TRUE(header.hasAudio);
    EXPECT_TRUE(header.hasVideo);
    for (int i = 0; i < 2; ++i) {
        FlvTag tag;
        ASSERT_EQ(reader.ReadTag(tag), CFlvTagReader::kTag);
        EXPECT_EQ(tag.type, 9);
        EXPECT_EQ(tag.timestamp, 0x01000028u);
        EXPECT_EQ(tag.bodySize, 2u);
        EXPECT_EQ(ToHex(Bytes(tag.body, tag.body + tag.bodySize)), "17 01");
        EXPECT_EQ(tag.previousTagSize, 13u);
    }
    FlvTag tag;
    // Nothing is left after the second trailer, which is an end and not an error.
    EXPECT_EQ(reader.ReadTag(tag), CFlvTagReader::kEnd);
}

TEST(FlvTagReaderTest, RefusesBrokenHeadersAndTags) {
    struct Case {
        const char* name;
        Bytes file;
        bool headerOk;
        CFlvTagReader::Result firstTag;
    };
    // An end is reported only when no byte is left; a few stray bytes are an error. In the "longer
    // header" row the size 0x0a puts the trailer after ee, so the first tag starts at 10 + 4 = 14.
    // The size ff ff ff ff would wrap to 3 if 4 were added to it in 32 bits, and must still be
    // refused.
    const Case cases[] = {
        {"no signature", Hex("46 4c 57 01 05 00 00 00 09 00 00 00 00"), false, CFlvTagReader::kError},
        {"header too short", Hex("46 4c 56 01 05 00 00"), false, CFlvTagReader::kError},
        {"header size below 9", Hex("46 4c 56 01 05 00 00 00 08 00 00 00 00"), false, CFlvTagReader::kError},
        {"header size past the end", Hex("46 4c 56 01 05 ff ff ff ff 00 00 00 00"), false, CFlvTagReader::kError},
        {"longer header", Hex("46 4c 56 01 05 00 00 00 0a ee 00 00 00 00") + kTag, true, CFlvTagReader::kTag},
        {"no tags", kHeader, true, CFlvTagReader::kEnd},
        {"tag header cut", kHeader + Hex("09 00 00 02 00"), true, CFlvTagReader::kError},
        {"body size past the end", kHeader + Hex("09 ff ff ff 00 00 00 00 00 00 00 17 01 00 00 00 0d"), true,
         CFlvTagReader::kError},
        {"trailer cut", kHeader + Hex("09 00 00 02 00 00 00 00 00 00 00 17 01 00 00"), true, CFlvTagReader::kError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFlvTagReader reader(c.file.data(), c.file.size());
        FlvFileHeader header;
        EXPECT_EQ(reader.ReadFileHeader(header), c.headerOk);
        // After a refused header no tag is read, so the last column of those rows is not used.
        if (!c.headerOk) continue;
        FlvTag tag;
        EXPECT_EQ(reader.ReadTag(tag), c.firstTag);
    }
}

TEST(FlvTagReaderTest, ParsesAudioAndVideoBodyHeaders) {
    // a6 is 1010 01 1 0 in bits: format 10, rate code 1, size bit 1, stereo bit 0. The packet type
    // 01 is taken off too, which leaves 2 bytes of data.
    const Bytes aac = Hex("a6 01 21 10");
    FlvAudioBody a;
    ASSERT_TRUE(CFlvTagReader::ParseAudioBody(aac.data(), aac.size(), a));
    EXPECT_EQ(a.soundFormat, 10);
    EXPECT_EQ(a.rateCode, 1);
    EXPECT_EQ(a.sizeBit, 1);
    EXPECT_EQ(a.stereoBit, 0);
    EXPECT_EQ(a.aacPacketType, 1);
    EXPECT_EQ(a.size, 2u);
    // Format 11 has no packet type byte, so -1 is reported and the byte after the header counts as
    // data.
    const Bytes speex = Hex("b6 55");
    ASSERT_TRUE(CFlvTagReader::ParseAudioBody(speex.data(), speex.size(), a));
    EXPECT_EQ(a.aacPacketType, -1);
    EXPECT_EQ(a.size, 1u);
    EXPECT_FALSE(CFlvTagReader::ParseAudioBody(aac.data(), 1, a));  // AAC without its packet type
    EXPECT_FALSE(CFlvTagReader::ParseAudioBody(aac.data(), 0, a));

    // The composition time is a signed 24-bit number: 0xffffd8 - 0x1000000 = -40. The 5 bytes left
    // over still include the unit's 4-byte length.
    const Bytes avc = Hex("27 01 ff ff d8 00 00 00 01 41");
    FlvVideoBody v;
    ASSERT_TRUE(CFlvTagReader::ParseVideoBody(avc.data(), avc.size(), v));
    EXPECT_EQ(v.frameType, 2);
    EXPECT_EQ(v.codecId, 7);
    EXPECT_EQ(v.avcPacketType, 1);
    EXPECT_EQ(v.compositionTime, -40);
    EXPECT_EQ(v.size, 5u);
    EXPECT_FALSE(CFlvTagReader::ParseVideoBody(avc.data(), 4, v));  // composition time cut
}

TEST(FlvTagReaderTest, AvcConfigAndNalUnitsStayInsideTheBody) {
    // The record alone, without the 5 video header bytes. The low five bits of e1 count one SPS,
    // of length 00 02; then 01 counts one PPS, of length 00 03.
    const Bytes config = Hex("01 64 00 1f ff e1 00 02 67 64 01 00 03 68 ee 3c");
    FlvByteSpan sps, pps;
    ASSERT_TRUE(CFlvTagReader::ParseAvcConfig(config.data(), config.size(), sps, pps));
    EXPECT_EQ(ToHex(Bytes(sps.data, sps.data + sps.size)), "67 64");
    EXPECT_EQ(ToHex(Bytes(pps.data, pps.data + pps.size)), "68 ee 3c");
    // The record has no spare bytes, so each shorter prefix, from 0 to 15 of its 16 bytes, must be
    // refused.
    for (size_t cut = 0; cut < config.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(CFlvTagReader::ParseAvcConfig(config.data(), cut, sps, pps));
    }

    // Three units, then a length larger than the rest.
    const Bytes units = Hex("00 00 00 01 65 00 00 00 02 41 9a 00 00 00 01 41 00 00 00 09 41");
    // The byte reader keeps its position between calls, so each call goes on where the last unit
    // ended. The fourth length claims 9 bytes with only one left, which ends the loop after three
    // units.
    CByteReader r(units.data(), units.size());
    FlvByteSpan nal;
    std::vector<std::string> got;
    while (CFlvTagReader::NextNalUnit(r, nal)) got.push_back(ToHex(Bytes(nal.data, nal.data + nal.size)));
    EXPECT_EQ(got, (std::vector<std::string>{"65", "41 9a", "41"}));
    EXPECT_FALSE(r.ok());  // the broken length was noticed, not read past
}
