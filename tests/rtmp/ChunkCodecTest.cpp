// The chunk layer without a socket: golden bytes of the writer, and the reader fed tables of
// server bytes, whole and one byte at a time, with the messages or the fault they must give.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "rtmp/ChunkCodec.h"
#include "support/HexBytes.h"

using namespace kivtest;

namespace {

// Bytes 128 apart differ, since 128 * 7 leaves 128 modulo 256, so a piece lost or doubled at a
// default chunk border shows up in the comparison. Different seeds keep the bodies of one table
// apart, which exposes a body delivered for the wrong message.
Bytes Pattern(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// The body cut into chunks: `continuation` goes before every piece after the first.
Bytes Chunked(const Bytes& body, size_t chunkSize, const Bytes& continuation) {
    // With 300 bytes and a chunk size of 128 the pieces are 128, 128 and 44, with two
    // continuations between them. A body of exactly 128 gets no continuation, and an empty body
    // gives no bytes at all.
    Bytes out;
    for (size_t pos = 0; pos < body.size(); pos += chunkSize) {
        if (pos > 0) out = out + continuation;
        out.insert(out.end(), body.begin() + static_cast<long>(pos),
                   body.begin() + static_cast<long>(std::min(body.size(), pos + chunkSize)));
    }
    return out;
}

// The callers keep each body in a variable that outlives the packet, so the tests do not depend on
// whether SetBody copies the bytes or only points to them.
RtmpPacket Packet(int chunkId, int fmt, int type, int streamId, int timestamp, const Bytes& body) {
    RtmpPacket p;
    p.chunkId = chunkId;
    p.fmt = fmt;
    p.msgType = type;
    p.msgStreamId = streamId;
    p.timestamp = timestamp;
    p.SetBody(body.data(), static_cast<int>(body.size()));
    return p;
}

// A message copied out of the packet at the moment it is complete. The defaulted comparison covers
// the body bytes as well as the header fields.
struct Message {
    int chunkId;
    int type;
    int streamId;
    int timestamp;
    Bytes body;
    bool operator==(const Message&) const = default;
};

// Found by gtest through the argument's namespace. It prints the body's size instead of its bytes,
// which keeps a failure with a 1 MiB body readable.
void PrintTo(const Message& m, std::ostream* os) {
    *os << "{cs " << m.chunkId << " type " << m.type << " stream " << m.streamId << " ts " << m.timestamp << " body "
        << m.body.size() << " bytes}";
}

struct Outcome {
    std::vector<Message> messages;
    CChunkReader::Result last = CChunkReader::kNeedMore;
    CChunkReader::Fault fault;
    int chunkSize = 0;
};

// Feeds `input` in pieces of `piece` bytes (0: all at once) until it is used up or fails,
// then once more with nothing, for the state the input left.
Outcome ReadAll(const Bytes& input, size_t piece) {
    CChunkReader reader;
    Outcome out;
    RtmpPacket p;
    // One Feed call gives at most one message and moves the span past the bytes it used. The
    // message is copied at once because the next call reuses the same packet.
    auto feed = [&](std::span<const uint8_t>& in) {
        out.last = reader.Feed(in, p);
        if (out.last == CChunkReader::kMessage) {
            out.messages.push_back(
                {p.chunkId, p.msgType, p.msgStreamId, p.timestamp, ToBytes(p.buffer, static_cast<size_t>(p.msgLen))});
        }
    };
    for (size_t pos = 0; pos < input.size() && out.last != CChunkReader::kError;) {
        const size_t n = piece ? std::min(piece, input.size() - pos) : input.size() - pos;
        std::span<const uint8_t> in(input.data() + pos, n);
        // A piece can hold several messages, so feeding goes on while messages come out and bytes
        // are left. Bytes not used stay in the span and are offered again in the next round, so
        // the loop ends only if the reader uses bytes or fails.
        do feed(in);
        while (out.last == CChunkReader::kMessage && !in.empty());
        pos += n - in.size();
    }
    std::span<const uint8_t> nothing;
    // Some faults appear only after a message has been handed over. A set chunk size of 0 is
    // delivered as a message first, with the input already used up, and the error comes from this
    // extra call.
    if (out.last != CChunkReader::kError) feed(nothing);
    out.fault = reader.GetFault();
    out.chunkSize = reader.ChunkSize();
    return out;
}

const Bytes kStream1 = Hex("01 00 00 00");  // message stream 1, little-endian

// A type-0 header: basic header bytes, then timestamp, length, type, stream 1.
Bytes Full(const Bytes& basic, uint32_t timestamp, size_t length, uint8_t type) {
    // Timestamp and length are three bytes each, highest first; only the stream id is
    // little-endian. Full(04, 40, 10, 9) gives 04 000028 00000a 09 01000000. The top byte of a
    // larger timestamp is dropped, so a caller that wants an extended time passes 0xFFFFFF and
    // appends the four-byte field itself.
    return basic + Str(std::string{static_cast<char>(timestamp >> 16), static_cast<char>(timestamp >> 8),
                                   static_cast<char>(timestamp), static_cast<char>(length >> 16),
                                   static_cast<char>(length >> 8), static_cast<char>(length),
                                   static_cast<char>(type)}) +
           kStream1;
}

struct ChunkWriterCase {
    const char* name;
    RtmpPacket packet;
    Bytes expected;
};

// The messages are those expected before a fault, if there is one. Rows without a fault leave out
// the last three fields. The value is 64 bits wide so that 0x80000000 stays positive.
struct ChunkReaderCase {
    const char* name;
    Bytes input;
    std::vector<Message> messages;
    CChunkReader::Error error = CChunkReader::kErrorNone;
    int64_t faultValue = 0;
    uint8_t faultHead = 0;
};

}  // namespace

TEST(ChunkWriter, GoldenBytes) {
    const Bytes b128 = Pattern(128);
    const Bytes b129 = Pattern(129);
    const Bytes b300 = Pattern(300);
    const Bytes b10 = Pattern(10);
    const Bytes none;
    // The basic header byte holds the header type in its top two bits and the chunk stream in the
    // low six: type 3 on stream 4 is c4, type 1 on stream 3 is 43. The 300-byte row (00012c) is
    // cut into 128, 128 and 44, so its extended time appears three times, once after the full
    // header and once after each c4. Stream id 7 is written 07000000, lowest byte first, unlike
    // the other fields.
    const ChunkWriterCase cases[] = {
        {"one chunk of 128", Packet(4, 0, 9, 1, 0, b128), Hex("04 000000 000080 09") + kStream1 + b128},
        {"129 bytes: one continuation byte", Packet(4, 0, 9, 1, 0, b129),
         Hex("04 000000 000081 09") + kStream1 + Chunked(b129, 128, Hex("c4"))},
        {"0xFFFFFE fits the field", Packet(5, 0, 8, 1, 0xFFFFFE, b10), Hex("05 fffffe 00000a 08") + kStream1 + b10},
        {"0xFFFFFF goes to the extended field, on every chunk", Packet(4, 0, 9, 1, 0xFFFFFF, b300),
         Hex("04 ffffff 00012c 09") + kStream1 + Hex("00ffffff") + Chunked(b300, 128, Hex("c4 00ffffff"))},
        {"type 1: no stream id", Packet(3, 1, 20, 0, 40, b10), Hex("43 000028 00000a 14") + b10},
        {"type 2: timestamp only", Packet(3, 2, 20, 0, 40, b10), Hex("83 000028") + b10},
        {"type 3: no message header", Packet(3, 3, 20, 0, 40, b10), Hex("c3") + b10},
        {"type 3 with an extended time", Packet(3, 3, 20, 0, 0x01000000, b10), Hex("c3 01000000") + b10},
        {"chunk stream 63", Packet(63, 0, 8, 7, 0, b10), Hex("3f 000000 00000a 08 07000000") + b10},
        {"empty body", Packet(2, 0, 3, 0, 0, none), Hex("02 000000 000000 03 00000000")},
    };
    for (const ChunkWriterCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out = Hex("aa");  // appended to, never overwritten
        ASSERT_TRUE(CChunkWriter::Write(c.packet, out));
        EXPECT_EQ(ToHex(out), ToHex(Hex("aa") + c.expected));
    }
}

TEST(ChunkWriter, RefusesWhatCannotGoOnTheWireAndAppendsNothing) {
    const Bytes b = Pattern(4);
    // The length is set past the 24-bit limit directly, while the body has only four bytes, so the
    // writer must refuse before it reads the body.
    RtmpPacket tooLong = Packet(4, 0, 9, 1, 0, b);
    tooLong.msgLen = 0x1000000;
    RtmpPacket noBody = Packet(4, 0, 9, 1, 0, b);
    noBody.buffer = nullptr;
    // In the low six bits, 0 and 1 announce the longer basic header forms, so a one-byte header
    // can name streams 2 to 63 only. Streams 1 and 64 lie just outside that range.
    const std::pair<const char*, RtmpPacket> cases[] = {
        {"chunk stream 1", Packet(1, 0, 9, 1, 0, b)},
        {"chunk stream 64", Packet(64, 0, 9, 1, 0, b)},
        {"header type 4", Packet(4, 4, 9, 1, 0, b)},
        {"header type -1", Packet(4, -1, 9, 1, 0, b)},
        {"length over 24 bits", tooLong},
        {"no body", noBody},
    };
    for (const auto& [name, packet] : cases) {
        Bytes out = Hex("aa");
        EXPECT_FALSE(CChunkWriter::Write(packet, out)) << name;
        // The checks have to come before the first append: half a chunk left in the buffer would
        // make the reader misread whatever follows it.
        EXPECT_EQ(out, Hex("aa")) << name;
    }
}

TEST(ChunkReader, Tables) {
    // At 128 bytes a chunk, 200 and 150 need one continuation, while 60 and 10 need none. The 5000
    // bytes are sent after the chunk size has grown to 4096 and split into 4096 and 904.
    const Bytes a = Pattern(200, 1);
    const Bytes b = Pattern(150, 2);
    const Bytes c = Pattern(60, 3);
    const Bytes big = Pattern(5000, 4);
    const Bytes mib(1048576, 'v');
    const Bytes ten = Pattern(10, 5);
    // Chunk stream 320 needs the three-byte form (01, then 320 - 64 = 0x0100 little end
    // first); 65 the two-byte form (00, then 1).
    const Bytes cs320 = Hex("01 00 01");
    const Bytes cs65 = Hex("00 01");
    // In the short-header row, 46 brings a new length of 0x3c = 60 and the time 0x17 = 23, 86
    // brings only the time 24, and c6 repeats it. The expected times are 500, 23, 24 and 24: the
    // reader passes on the field as received and adds nothing up. Headers are remembered per chunk
    // stream, so c1 00 01 after a finished message on 320 starts another with the same type and
    // length. Within an unfinished message, a chunk of another stream or with a header other than
    // type 3 is a fault.
    const ChunkReaderCase cases[] = {
        {"one message in one chunk", Full(Hex("04"), 40, 10, 9) + ten, {{4, 9, 1, 40, ten}}},
        {"continuation chunks of 128", Full(Hex("04"), 0, 200, 8) + Chunked(a, 128, Hex("c4")), {{4, 8, 1, 0, a}}},
        {"short headers keep the stream's fields and repeat the delta",
         Full(Hex("06"), 500, 10, 8) + ten + Hex("46 000017 00003c 08") + c + Hex("86 000018") + c + Hex("c6") + c,
         {{6, 8, 1, 500, ten}, {6, 8, 1, 23, c}, {6, 8, 1, 24, c}, {6, 8, 1, 24, c}}},
        {"two-byte basic header", Full(Hex("00 c8"), 0, 150, 9) + Chunked(b, 128, Hex("c0 c8")), {{264, 9, 1, 0, b}}},
        {"three-byte basic header interleaved with a two-byte one",
         Full(cs320, 1, 200, 9) + Chunked(a, 128, Hex("c1 00 01")) + Full(cs65, 2, 150, 8) +
             Chunked(b, 128, Hex("c0 01")) + Hex("c1 00 01") + Chunked(a, 128, Hex("c1 00 01")) + Hex("c0 01") +
             Chunked(b, 128, Hex("c0 01")),
         {{320, 9, 1, 1, a}, {65, 8, 1, 2, b}, {320, 9, 1, 1, a}, {65, 8, 1, 2, b}}},
        {"extended timestamp, repeated on every chunk",
         Full(Hex("04"), 0xFFFFFF, 200, 9) + Hex("01000000") + Chunked(a, 128, Hex("c4 01000000")),
         {{4, 9, 1, 0x01000000, a}}},
        {"type 3 after an extended header carries the field too",
         Full(Hex("04"), 0xFFFFFF, 10, 9) + Hex("01000000") + ten + Hex("c4 02000000") + ten,
         {{4, 9, 1, 0x01000000, ten}, {4, 9, 1, 0x02000000, ten}}},
        {"set chunk size applies from the next byte on",
         Hex("02 000000 000004 01 00000000 00001000") + Full(Hex("04"), 0, 5000, 9) +
             Chunked(big, 4096, Hex("c4")),
         {{2, 1, 0, 0, Hex("00001000")}, {4, 9, 1, 0, big}}},
        {"an empty set chunk size changes nothing",
         Hex("02 000000 000000 01 00000000") + Full(Hex("04"), 0, 200, 8) + Chunked(a, 128, Hex("c4")),
         {{2, 1, 0, 0, {}}, {4, 8, 1, 0, a}}},
        {"empty message", Full(Hex("04"), 7, 0, 8) + Full(Hex("04"), 8, 10, 8) + ten,
         {{4, 8, 1, 7, {}}, {4, 8, 1, 8, ten}}},
        {"exactly 1 MiB", Full(Hex("04"), 0, 1048576, 9) + Chunked(mib, 128, Hex("c4")), {{4, 9, 1, 0, mib}}},
        {"1 MiB and one byte", Full(Hex("04"), 0, 1048577, 9), {}, CChunkReader::kErrorMessageLength, 1048577},
        {"a short header may not raise the length past 1 MiB either",
         Full(Hex("04"), 0, 10, 9) + ten + Hex("44 000000 100001 09"), {{4, 9, 1, 0, ten}},
         CChunkReader::kErrorMessageLength, 1048577},
        {"continuation on another chunk stream", Full(Hex("04"), 0, 200, 8) + Bytes(a.begin(), a.begin() + 128) + Hex("c5"),
         {}, CChunkReader::kErrorContinuation, 0, 0xc5},
        {"continuation with a full header", Full(Hex("04"), 0, 200, 8) + Bytes(a.begin(), a.begin() + 128) + Hex("44"),
         {}, CChunkReader::kErrorContinuation, 0, 0x44},
        {"continuation of 320 in the two-byte form of another stream",
         Full(cs320, 0, 200, 8) + Bytes(a.begin(), a.begin() + 128) + Hex("c0 00"), {}, CChunkReader::kErrorContinuation,
         0, 0xc0},
        {"chunk size 0", Hex("02 000000 000004 01 00000000 00000000"), {{2, 1, 0, 0, Hex("00000000")}},
         CChunkReader::kErrorChunkSize, 0},
        {"chunk size with the top bit", Hex("02 000000 000004 01 00000000 80000000"), {{2, 1, 0, 0, Hex("80000000")}},
         CChunkReader::kErrorChunkSize, 0x80000000},
        {"chunk size body of two bytes", Hex("02 000000 000002 01 00000000 1000"), {{2, 1, 0, 0, Hex("1000")}},
         CChunkReader::kErrorChunkSize, 0},
    };
    for (const ChunkReaderCase& tc : cases) {
        // TCP may split the stream anywhere, so the result must not depend on the pieces. Single
        // bytes stop inside every multi-byte header field, and sevens cross the borders between
        // header and body at shifting places.
        for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
            SCOPED_TRACE(std::string(tc.name) + ", pieces of " + std::to_string(piece));
            Outcome got = ReadAll(tc.input, piece);
            // Messages completed before a fault still count. The row that raises the length to
            // 0x100001 = 1048577 in a short header expects its first ten-byte message, then the
            // error, which comes from the header alone, with no body bytes sent.
            EXPECT_EQ(got.messages, tc.messages);
            EXPECT_EQ(got.fault.error, tc.error);
            EXPECT_EQ(got.last == CChunkReader::kError, tc.error != CChunkReader::kErrorNone);
            if (tc.error != CChunkReader::kErrorNone) {
                EXPECT_EQ(got.fault.value, tc.faultValue);
                EXPECT_EQ(got.fault.head, tc.faultHead);
            }
        }
    }
}

TEST(ChunkReader, ChunkSizesAreCappedAtTheLongestMessage) {
    // 0x7fffffff has the top bit clear and is therefore accepted, then lowered to the cap. That
    // cannot move a chunk border, because no accepted message is longer than the cap. A size of 1
    // is kept as sent.
    Outcome got = ReadAll(Hex("02 000000 000004 01 00000000 7fffffff"), 0);
    EXPECT_EQ(got.fault.error, CChunkReader::kErrorNone);
    EXPECT_EQ(got.chunkSize, CChunkReader::kMaxMessageLength);
    EXPECT_EQ(ReadAll(Hex("02 000000 000004 01 00000000 00000001"), 0).chunkSize, 1);
}

TEST(ChunkReader, FailsForGoodAndResetStartsAfresh) {
    CChunkReader reader;
    // A valid message on stream 5 follows the oversized one. The second Feed must not pick it up:
    // the fault stays, and still names stream 4, until Reset.
    Bytes bad = Full(Hex("04"), 0, 1048577, 9) + Full(Hex("05"), 0, 10, 9) + Pattern(10);
    std::span<const uint8_t> in(bad);
    RtmpPacket p;
    EXPECT_EQ(reader.Feed(in, p), CChunkReader::kError);
    EXPECT_EQ(reader.Feed(in, p), CChunkReader::kError);
    EXPECT_EQ(reader.GetFault().chunkId, 4);
    reader.Reset();
    EXPECT_FALSE(reader.Failed());
    // Starts with a full header, which needs nothing remembered from earlier chunks.
    Bytes good = Full(Hex("05"), 3, 10, 9) + Pattern(10);
    std::span<const uint8_t> again(good);
    ASSERT_EQ(reader.Feed(again, p), CChunkReader::kMessage);
    EXPECT_EQ(p.chunkId, 5);
    EXPECT_TRUE(again.empty());
}

// What the writer produces, the reader gives back whole.
TEST(ChunkCodec, RoundTrip) {
    struct Case {
        int chunkId;
        int type;
        int timestamp;
        size_t length;
    };
    // The times cover the first value that needs the extended field and the largest positive int.
    // The lengths cover an exact chunk (128), one byte more (129), many chunks (1000) and an empty
    // body, and stream 63 is the last with a one-byte header.
    const Case cases[] = {{3, 20, 0, 25}, {4, 9, 0xFFFFFF, 1000}, {5, 8, 0x7FFFFFFF, 129}, {63, 9, 12, 128}, {8, 20, 0, 0}};
    Bytes wire;
    std::vector<Message> expected;
    std::vector<Bytes> bodies;
    for (const Case& c : cases) bodies.push_back(Pattern(c.length, static_cast<uint8_t>(c.chunkId)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        RtmpPacket p = Packet(c.chunkId, 0, c.type, 1, c.timestamp, bodies[i]);
        if (c.length == 0) p.buffer = bodies[0].data();  // a body pointer is wanted even when empty
        ASSERT_TRUE(CChunkWriter::Write(p, wire));
        expected.push_back({c.chunkId, c.type, 1, c.timestamp, bodies[i]});
    }
    EXPECT_EQ(ReadAll(wire, 0).messages, expected);
    // Pieces of three bytes split the four-byte stream id and extended time, so the reader must
    // carry partly read fields from one call to the next.
    EXPECT_EQ(ReadAll(wire, 3).messages, expected);
}
