/*
 * Checks byte order and bounds handling in CByteWriter and CByteReader. The writer tests chain
 * puts into an array owned by the test and compare the bytes up to position() as hex text. The
 * reader test decodes one fixed sequence, so each expected value depends on the widths read before
 * it. Both classes stay failed after the first access that does not fit, so one ok() at the end
 * answers for a whole chain.
 */
#include <gtest/gtest.h>

#include "common/ByteReader.h"
#include "common/ByteWriter.h"
#include "support/HexBytes.h"

using kivtest::Bytes;
using kivtest::Hex;
using kivtest::ToHex;

TEST(ByteWriterTest, WritesFieldsBigEndianUnlessAskedForLittleEndian) {
    uint8_t buf[32] = {};
    CByteWriter w(buf, sizeof buf);
    w.put_byte(0xAB).put_uint16(0x0102).put_uint24(0x030405).put_uint32(0x06070809).put_uint32(0x0A0B0C0D, true)
        .put_uint16(0x0E0F, true).put_double(1.0);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(ToHex(Bytes(buf, buf + w.position())),
              ToHex(Hex("ab 01 02 03 04 05 06 07 08 09 0d 0c 0b 0a 0f 0e 3f f0 00 00 00 00 00 00")));
}

TEST(ByteWriterTest, AWriteThatDoesNotFitWritesNothingAndTheWriterStaysFailed) {
    uint8_t buf[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // The writer is told of 5 bytes while the array has 6, so the last 0xEE also reveals a write
    // past the limit.
    CByteWriter w(buf, 5);
    w.put_uint32(0x01020304);
    ASSERT_TRUE(w.ok());
    w.put_uint16(0x0506);  // one byte too many
    EXPECT_FALSE(w.ok());
    w.put_byte(0x07);  // would fit, but the writer has failed
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.position(), 4u);
    EXPECT_EQ(ToHex(Bytes(buf, buf + 6)), "01 02 03 04 ee ee");
}

TEST(ByteWriterTest, PatchesADoubleOnlyInsideWhatWasWritten) {
    uint8_t buf[16] = {};
    CByteWriter w(buf, sizeof buf);
    w.put_byte(0).put_double(0).put_byte(0);
    // Ten bytes are written and a double takes eight. Offset 1 covers bytes 1 to 8; offset 3 would
    // reach byte 10, which the array has but the writer has not filled.
    EXPECT_TRUE(w.patch_double(1, 2.0));
    EXPECT_FALSE(w.patch_double(3, 2.0));  // would run past the written bytes
    EXPECT_EQ(ToHex(Bytes(buf, buf + w.position())), "00 40 00 00 00 00 00 00 00 00");
}

TEST(ByteReaderTest, ReadsFieldsAndRefusesToReadPastTheEnd) {
    const Bytes in = Hex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 3f f0 00 00 00 00 00 00 77");
    CByteReader r(in.data(), in.size());
    uint8_t b = 0;
    uint32_t v16 = 0, v24 = 0, v32 = 0, le = 0;
    double d = 0;
    ASSERT_TRUE(r.get_byte(b) && r.get_uint16(v16) && r.get_uint24(v24) && r.get_uint32(v32) && r.get_uint32_le(le) &&
                r.get_double(d));
    EXPECT_EQ(b, 0x01);
    EXPECT_EQ(v16, 0x0203u);
    EXPECT_EQ(v24, 0x040506u);
    EXPECT_EQ(v32, 0x0708090Au);
    EXPECT_EQ(le, 0x0E0D0C0Bu);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(r.remaining(), 1u);

    uint32_t untouched = 0x55;
    // Only 0x77 is left, one byte short of a 16-bit field.
    EXPECT_FALSE(r.get_uint16(untouched));
    EXPECT_EQ(untouched, 0x55u);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.get_byte(b));  // failed for good, though one byte is left
}
