// The RTMP chunk layer as pure code: bytes in, messages out, and messages in, bytes out. No
// socket, no thread, no log: NetConnection feeds the reader what it receives and sends what the
// writer appends, and reports the reader's faults in its own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "rtmp/RtmpPacket.h"

// Writes messages as chunks of 128 bytes (this client never announces another chunk size).
class CChunkWriter {
public:
    static constexpr int kChunkSize = 128;

    // Appends `packet` to `out`: the one-byte basic header, the message header of `packet.fmt`
    // (a timestamp from 0xFFFFFF on goes to the extended field), then the body, a type-3
    // header before each further chunk. False, with nothing appended, for a record that
    // cannot go on the wire: a chunk stream outside 2..63, a header type outside 0..3, a
    // length outside 0..0xFFFFFF, or no body for a non-zero length.
    static bool Write(const RtmpPacket& packet, std::vector<uint8_t>& out);
};

// Reassembles the server's chunks into whole messages. Chunk size 128 until a Set Chunk Size
// message says otherwise; each chunk stream remembers its last header for the short ones.
class CChunkReader {
public:
    static constexpr int kDefaultChunkSize = 128;
    static constexpr int kMaxMessageLength = 1048576;
    static constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;

    enum Result {
        kNeedMore,  // every input byte was taken; the message is not whole yet
        kMessage,   // `out` holds one whole message; the input after it was left untouched
        kError,     // the input breaks the protocol: see GetFault(); nothing more is read
    };
    enum Error {
        kErrorNone,
        kErrorMessageLength,  // a header with a length above kMaxMessageLength
        kErrorContinuation,   // a chunk after the first that is not type 3 of the same stream
        kErrorChunkSize,      // a Set Chunk Size outside 1..kMaxChunkSize, or without 4 bytes
    };
    struct Fault {
        Error error = kErrorNone;
        int chunkId = 0;     // chunk stream of the message being read
        int64_t value = 0;   // the length, or the chunk size asked for
        uint8_t head = 0;    // kErrorContinuation: the first byte of the offending basic header
    };

    CChunkReader();

    // Takes bytes from the front of `input` (advancing it) until one message is whole. The
    // message's body (`out.buffer`, no owner) stays valid until the next Feed or Reset. A Set
    // Chunk Size message is applied here, before any later byte is read, and still handed
    // out; one whose value breaks the rules is handed out too, and leaves the reader failed:
    // the next Feed answers kError.
    Result Feed(std::span<const uint8_t>& input, RtmpPacket& out);

    // Forgets every chunk stream, the chunk size and a fault, as for a new connection.
    void Reset();

    // The field being read (a header part or a body piece) and the bytes of it still missing.
    void Wanted(size_t& field, size_t& missing) const;

    int ChunkSize() const { return m_chunkSize; }
    const Fault& GetFault() const { return m_fault; }
    bool Failed() const { return m_fault.error != kErrorNone; }

private:
    enum Step {
        kBasicHeader,         // first chunk of a message: basic header
        kMessageHeader,       // its message header
        kExtendedTimestamp,   // its extended timestamp
        kHeaderDone,          // the header is whole: the length rule, then the body
        kBody,                // a piece of the body
        kNextBasicHeader,     // basic header of a continuation chunk
        kNextExtended,        // its repeated extended timestamp
    };
    struct ChunkStream {
        RtmpPacket header;      // the last header read on this chunk stream
        bool extended = false;  // its last full header carried an extended timestamp
    };

    // Gathers header bytes until `n` are staged; false when the input ran out first.
    bool Stage(std::span<const uint8_t>& input, size_t n);
    // The size of the basic header whose first byte is staged (1, 2 or 3).
    size_t BasicHeaderSize() const;
    // Decodes the staged basic header.
    void DecodeBasicHeader(int& fmt, int& chunkId) const;
    Result Fail(Error error, int64_t value, uint8_t head = 0);
    // The next chunk's piece of the body.
    void NextPiece();
    Result Finish(RtmpPacket& out);

    std::map<int, ChunkStream> m_streams;
    int m_chunkSize = kDefaultChunkSize;
    Fault m_fault;

    Step m_step = kBasicHeader;
    uint8_t m_stage[16] = {};
    size_t m_staged = 0;
    ChunkStream* m_current = nullptr;  // stream of the message being read
    int m_fmt = 0;
    std::vector<uint8_t> m_body;  // one body buffer serves every message
    size_t m_bodyDone = 0;
    size_t m_pieceLeft = 0;
};
