/*
 * Pins the AMF0 bytes that AmfCodec writes and reads, using buffers in memory only. Encoder tests
 * pass their call to Encoded, which gives it a bounded CByteWriter and trims the result, then
 * compare hex text so that a mismatch prints readable bytes. Decoder tests wrap hand-built bytes
 * in a CByteReader and check the verdict, and on success often the position too, since a wrong
 * position would make the next value start mid-way through this one. The encoders write the type
 * marker themselves, while DecodeString and DecodeNumber are given input that starts after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/ByteReader.h"
#include "common/ByteWriter.h"
#include "rtmp/AmfCodec.h"
#include "rtmp/AmfObject.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"

using kivtest::Bytes;
using kivtest::Hex;
using kivtest::Str;
using kivtest::ToHex;
using kivtest::operator+;

namespace {

// Returns only the bytes up to the writer's position. The check inside is non-fatal because
// ASSERT_ needs a void function, so after a failed encode the caller still compares what was
// written.
template <class Encode>
Bytes Encoded(Encode encode, size_t capacity = 256) {
    Bytes buf(capacity);
    CByteWriter w(buf.data(), buf.size());
    EXPECT_TRUE(encode(w));
    buf.resize(w.position());
    return buf;
}

}  // namespace

TEST(AmfCodecTest, EncodesEachValueType) {
    EXPECT_EQ(ToHex(Encoded([](CByteWriter& w) { return AmfCodec::EncodeString(w, "ab"); })), "02 00 02 61 62");
    // As a big-endian double, -1.0 has the sign bit set and a biased exponent of 0x3ff, hence bf
    // f0 and six zeros after the marker 00.
    EXPECT_EQ(ToHex(Encoded([](CByteWriter& w) { return AmfCodec::EncodeNumber(w, -1.0); })),
              "00 bf f0 00 00 00 00 00 00");
    EXPECT_EQ(ToHex(Encoded([](CByteWriter& w) { return AmfCodec::EncodeBoolean(w, true); })), "01 01");
    EXPECT_EQ(ToHex(Encoded([](CByteWriter& w) { return AmfCodec::EncodeBoolean(w, false); })), "01 00");
    EXPECT_EQ(ToHex(Encoded([](CByteWriter& w) { return AmfCodec::EncodeUndefined(w); })), "06");
    EXPECT_EQ(ToHex(Encoded([](CByteWriter& w) { return AmfCodec::EncodeNull(w); })), "05");
    EXPECT_EQ(ToHex(Encoded([](CByteWriter& w) { return AmfCodec::EncodeString(w, ""); })), "02 00 00");
}

TEST(AmfCodecTest, EncodesAnObjectsPropertiesInOrderAndClosesIt) {
    AmfObject object;
    EXPECT_TRUE(object.AddString("s", "x"));
    EXPECT_TRUE(object.AddNumber("n", 2.0));
    EXPECT_TRUE(object.AddBool("b", true));
    EXPECT_TRUE(object.AddUndefined("u"));
    // Property names are a bare 16-bit length and text; only the values carry a marker. An empty
    // name followed by 09 closes the object.
    const Bytes expected = Hex("03") + Hex("00 01") + Str("s") + Hex("02 00 01") + Str("x") + Hex("00 01") + Str("n") +
                           Hex("00 40 00 00 00 00 00 00 00") + Hex("00 01") + Str("b") + Hex("01 01") + Hex("00 01") +
                           Str("u") + Hex("06") + Hex("00 00 09");
    EXPECT_EQ(ToHex(Encoded([&](CByteWriter& w) { return AmfCodec::EncodeObject(w, object); })), ToHex(expected));
}

TEST(AmfCodecTest, RefusesToEncodeAStringLongerThanASixteenBitLength) {
    // The longer string would take 3 + 65536 = 65539 bytes, which fits in 70000, so its refusal
    // can only come from the length field and not from lack of room.
    Bytes buf(70000);
    CByteWriter w(buf.data(), buf.size());
    EXPECT_TRUE(AmfCodec::EncodeString(w, std::string(65535, 'a')));
    CByteWriter w2(buf.data(), buf.size());
    EXPECT_FALSE(AmfCodec::EncodeString(w2, std::string(65536, 'a')));
    EXPECT_FALSE(w2.ok());
}

TEST(AmfCodecTest, EncodingStopsCleanlyAtTheEndOfTheBuffer) {
    AmfObject object;
    object.AddString("name", "value");
    // The whole object takes 18 bytes. Ten are used up by the object marker (1), the name (6) and
    // the value's marker and length (3), so the text "value" no longer fits.
    Bytes buf(10);
    CByteWriter w(buf.data(), buf.size());
    EXPECT_FALSE(AmfCodec::EncodeObject(w, object));
    EXPECT_LE(w.position(), buf.size());
}

TEST(AmfCodecTest, DecodesAStringUpTo512Characters) {
    kivtest::LogCapture log;
    struct Case {
        size_t length;
        bool accepted;
    };
    for (Case c : {Case{0, true}, Case{1, true}, Case{512, true}, Case{513, false}, Case{65535, false}}) {
        SCOPED_TRACE(c.length);
        // The first two bytes are a placeholder for the length patched in below: 513 becomes 02
        // 01. The trailing ff belongs to no string and must stay unread.
        const Bytes in = Hex("00 00") + Bytes(c.length, 'q') + Hex("ff");
        Bytes framed = in;
        framed[0] = static_cast<uint8_t>(c.length >> 8);
        framed[1] = static_cast<uint8_t>(c.length);
        std::string out = "unchanged";
        CByteReader r(framed.data(), framed.size());
        const bool decoded = AmfCodec::DecodeString(r, out);
        if (c.accepted) {
            ASSERT_TRUE(decoded);
            EXPECT_EQ(r.position(), 2 + c.length);
            EXPECT_EQ(out, std::string(c.length, 'q'));
        } else {
            EXPECT_FALSE(decoded);
            // A refused string leaves the caller's variable as it was.
            EXPECT_EQ(out, "unchanged");
        }
    }
    EXPECT_EQ(log.Count("DecodeString len:513 is too large, exception"), 1);
    EXPECT_EQ(log.Count("DecodeString len:65535 is too large, exception"), 1);
}

TEST(AmfCodecTest, DecodersNeverReadPastTheEnd) {
    std::string s;
    double d = 0;
    const Bytes str = Hex("00 05") + Str("abcd");  // one character short
    CByteReader shortString(str.data(), str.size());
    EXPECT_FALSE(AmfCodec::DecodeString(shortString, s));
    // Only the first byte of the two-byte length is visible to this reader.
    CByteReader halfLength(str.data(), 1);
    EXPECT_FALSE(AmfCodec::DecodeString(halfLength, s));
    const Bytes num = Hex("3f f0 00 00 00 00 00");  // seven bytes
    CByteReader shortNumber(num.data(), num.size());
    EXPECT_FALSE(AmfCodec::DecodeNumber(shortNumber, d));
    const Bytes one = Hex("3f f0 00 00 00 00 00 00");
    CByteReader number(one.data(), one.size());
    EXPECT_TRUE(AmfCodec::DecodeNumber(number, d));
    EXPECT_EQ(number.position(), 8u);
    EXPECT_EQ(d, 1.0);
    // A null pointer with size zero is valid input: both calls must answer false without touching
    // it.
    CByteReader nothing(nullptr, size_t{0});
    EXPECT_FALSE(AmfCodec::DecodeNumber(nothing, d));
    EXPECT_FALSE(AmfCodec::NextIs(nothing, kAmfNumber));
}

TEST(AmfCodecTest, SkipValueWalksEveryValueKindAndFailsOnBrokenInput) {
    struct Case {
        const char* name;
        Bytes in;
        long consumed;  // -1: refused
    };
    const Bytes nested = Hex("03 00 01") + Str("o") + Hex("03 00 01") + Str("n") + Hex("05 00 00 09 00 00 09");
    // A trailing aa stands for the start of a following value and must not be consumed. The ecma
    // array announces seven entries but holds one, and 4 + 3 + 2 + 3 bytes after the marker still
    // pass, so its end mark decides and not its count. A strict array has no end mark, so there
    // the count decides: 1 + 4 + 2 = 7.
    const Case cases[] = {
        {"number", Hex("00 3f f0 00 00 00 00 00 00 aa"), 9},
        {"boolean", Hex("01 01 aa"), 2},
        {"string", Hex("02 00 02 61 62 aa"), 5},
        {"null", Hex("05 aa"), 1},
        {"undefined", Hex("06"), 1},
        {"reference", Hex("07 00 01"), 3},
        {"nested objects", nested + Hex("aa"), static_cast<long>(nested.size())},
        {"ecma array", Hex("08 00 00 00 07 00 01 61 01 00 00 00 09"), 13},
        {"strict array", Hex("0a 00 00 00 02 05 06 aa"), 7},
        {"date", Hex("0b 00 00 00 00 00 00 00 00 00 00"), 11},
        {"long string", Hex("0c 00 00 00 01 61"), 6},
        {"xml document", Hex("0f 00 00 00 00"), 5},
        {"typed object", Hex("10 00 01 54 00 00 09"), 7},
        {"empty input", Bytes{}, -1},
        {"short number", Hex("00 3f f0"), -1},
        {"string past the end", Hex("02 00 10 61"), -1},
        {"long string past the end", Hex("0c ff ff ff ff 61"), -1},
        {"object without end", Hex("03 00 01 61 05"), -1},
        {"property name past the end", Hex("03 00 09 61"), -1},
        {"strict array count beyond the input", Hex("0a ff ff ff ff 05 05"), -1},
        {"ecma array cut in its count", Hex("08 00 00"), -1},
        {"unknown marker", Hex("12"), -1},
        {"movie clip", Hex("04"), -1},
        {"record set", Hex("0e"), -1},
        {"amf3 switch", Hex("11 00"), -1},
        {"object end out of place", Hex("09"), -1},
        {"value of a property with an unknown marker", Hex("03 00 01 61 ff 00 00 09"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CByteReader r(c.in.data(), c.in.size());
        const bool skipped = AmfCodec::SkipValue(r);
        // The position is checked only on success; nothing is promised about where a refused value
        // leaves the reader.
        if (c.consumed < 0) {
            EXPECT_FALSE(skipped);
        } else {
            ASSERT_TRUE(skipped);
            EXPECT_EQ(static_cast<long>(r.position()), c.consumed);
        }
    }
}

TEST(AmfCodecTest, SkipValueStopsAtADepthLimitInsteadOfRecursingWithoutEnd) {
    auto nestedArrays = [](int depth) {
        // One level is a strict array with a single element, the next level; a null sits
        // innermost. Depth 2 gives 5 + 5 + 1 = 11 bytes.
        const Bytes level = Hex("0a 00 00 00 01");
        Bytes in;
        for (int i = 0; i < depth; ++i) in.insert(in.end(), level.begin(), level.end());
        in.push_back(0x05);
        return in;
    };
    const Bytes fits = nestedArrays(AmfCodec::kMaxNesting - 1);
    CByteReader shallow(fits.data(), fits.size());
    EXPECT_TRUE(AmfCodec::SkipValue(shallow));
    EXPECT_EQ(shallow.remaining(), 0u);
    // These bytes are complete and well formed, so depth is the only ground for refusing them.
    const Bytes deep = nestedArrays(100000);
    CByteReader tooDeep(deep.data(), deep.size());
    EXPECT_FALSE(AmfCodec::SkipValue(tooDeep));
}
