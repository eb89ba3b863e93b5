/*
 * Splits RTMP messages into chunks and puts them together again. The writer needs no memory
 * between calls, whereas the reader is a state machine that can stop at any byte and go on with
 * the next input. Header fields are first gathered in a small stage buffer, then decoded into a
 * record for their chunk stream, which supplies whatever later short headers omit. Body bytes go
 * straight into one shared buffer, because the chunks of a message may not be mixed with others.
 * After an error the reader refuses input until Reset.
 */
#include "rtmp/ChunkCodec.h"

#include <algorithm>
#include <cstring>

#include "common/ByteReader.h"
#include "common/ByteWriter.h"

namespace {

// In the 24-bit timestamp field this value says that the real timestamp follows in 4 more bytes.
constexpr uint32_t kExtendedField = 0xFFFFFF;
// The largest length the 24-bit length field can hold.
constexpr uint32_t kMaxLength = 0xFFFFFF;

// Fields of the message header by chunk header type.
constexpr size_t kMessageHeaderSize[4] = {11, 7, 3, 0};
// Basic header, message header and extended timestamp together.
constexpr size_t kMaxChunkHeader = 3 + 11 + 4;

// current() is the write position, so just the bytes written so far are copied, not the whole
// array.
void Append(std::vector<uint8_t>& out, const CByteWriter& w) { out.insert(out.end(), w.data(), w.current()); }

}  // namespace

// Checks everything before touching `out`, so a refused packet adds nothing. Chunk ids stop at 63
// because the writer uses the one-byte basic header, where the low values 0 and 1 announce longer
// forms.
bool CChunkWriter::Write(const RtmpPacket& packet, std::vector<uint8_t>& out) {
    if (packet.chunkId < 2 || packet.chunkId > 63 || packet.fmt < 0 || packet.fmt > 3 || packet.msgLen < 0 ||
        static_cast<uint32_t>(packet.msgLen) > kMaxLength || (packet.msgLen > 0 && !packet.buffer)) {
        return false;
    }
    const auto timestamp = static_cast<uint32_t>(packet.timestamp);
    // 0xFFFFFF itself has to be extended too, or a reader would take it for the mark. A timestamp
    // of 0x01000000 is sent as FF FF FF in the header and then 01 00 00 00. A negative timestamp
    // becomes a large unsigned one and is extended as well.
    const bool extended = timestamp >= kExtendedField;
    const auto length = static_cast<size_t>(packet.msgLen);

    uint8_t header[kMaxChunkHeader];
    CByteWriter w(header, sizeof header);
    // The header type takes the top two bits and the chunk id the low six: type 1 on id 3 gives
    // 0x43.
    w.put_byte(static_cast<uint8_t>(packet.fmt << 6 | packet.chunkId));
    if (packet.fmt <= 2) w.put_uint24(extended ? kExtendedField : timestamp);
    if (packet.fmt <= 1) w.put_uint24(static_cast<uint32_t>(length)).put_byte(static_cast<uint8_t>(packet.msgType));
    // The message stream id is the one little-endian field of the header; the reader decodes it
    // the same way.
    if (packet.fmt == 0) w.put_uint32(static_cast<uint32_t>(packet.msgStreamId), true);
    if (extended) w.put_uint32(timestamp);
    Append(out, w);

    // A body of kChunkSize + 1 bytes becomes a full chunk, a one-byte type 3 header and a last
    // chunk of 1 byte. An exact multiple gets no empty chunk at the end, and an empty body is sent
    // as a header alone.
    for (size_t pos = 0; pos < length; pos += kChunkSize) {
        if (pos > 0) {
            // A continuation repeats the extended timestamp, as readers expect.
            CByteWriter c(header, sizeof header);
            c.put_byte(static_cast<uint8_t>(0xC0 | packet.chunkId));
            if (extended) c.put_uint32(timestamp);
            Append(out, c);
        }
        const uint8_t* piece = packet.buffer + pos;
        out.insert(out.end(), piece, piece + std::min<size_t>(kChunkSize, length - pos));
    }
    return true;
}

CChunkReader::CChunkReader() = default;

// Clearing the streams leaves m_current dangling, so it is set to null here as well. The body
// buffer keeps its memory for reuse.
void CChunkReader::Reset() {
    m_streams.clear();
    m_chunkSize = kDefaultChunkSize;
    m_fault = Fault{};
    m_step = kBasicHeader;
    m_staged = 0;
    m_current = nullptr;
    m_bodyDone = 0;
    m_pieceLeft = 0;
}

// Collects input until the stage holds `n` bytes in total, counting those from earlier calls. If
// 11 are wanted and 4 arrive, it takes the 4 and answers false, and the next call needs 7 more.
// Bytes are consumed from `input` even when the answer is false.
bool CChunkReader::Stage(std::span<const uint8_t>& input, size_t n) {
    if (m_staged < n) {
        size_t take = std::min(n - m_staged, input.size());
        if (take > 0) std::memcpy(m_stage + m_staged, input.data(), take);
        m_staged += take;
        input = input.subspan(take);
    }
    return m_staged >= n;
}

// The low six bits of the first byte: 0 means one more byte (ids 64..319), 1 two more, little
// end first (ids 64..65599).
size_t CChunkReader::BasicHeaderSize() const {
    // Needs the first byte to be staged already.
    const int low = m_stage[0] & 0x3F;
    return low == 0 ? 2 : low == 1 ? 3 : 1;
}

// With type 0, the bytes 00 0A give id 10 + 64 = 74, and 01 02 01 give 1 * 256 + 2 + 64 = 322.
void CChunkReader::DecodeBasicHeader(int& fmt, int& chunkId) const {
    fmt = m_stage[0] >> 6;
    chunkId = m_stage[0] & 0x3F;
    if (chunkId == 0) {
        chunkId = m_stage[1] + 64;
    } else if (chunkId == 1) {
        chunkId = m_stage[2] * 256 + m_stage[1] + 64;
    }
}

void CChunkReader::Wanted(size_t& field, size_t& missing) const {
    switch (m_step) {
        case kBasicHeader:
        case kNextBasicHeader:
            // Until the first byte is there the size of the basic header is unknown, so one byte
            // is asked for. If its low bits are then 1, the field is 3 bytes long and 2 are
            // missing.
            field = m_staged == 0 ? 1 : BasicHeaderSize();
            break;
        case kMessageHeader:
            field = kMessageHeaderSize[m_fmt];
            break;
        case kExtendedTimestamp:
        case kNextExtended:
            field = 4;
            break;
        case kHeaderDone:
        case kBody:
            field = std::min(static_cast<size_t>(m_chunkSize), static_cast<size_t>(m_current->header.msgLen));
            missing = m_pieceLeft;
            return;
    }
    missing = field - m_staged;
}

// Records the fault that makes later Feed calls fail at once. The chunk id is that of the stream
// being read, or 0 when no header has been decoded yet.
CChunkReader::Result CChunkReader::Fail(Error error, int64_t value, uint8_t head) {
    m_fault.error = error;
    m_fault.chunkId = m_current ? m_current->header.chunkId : 0;
    m_fault.value = value;
    m_fault.head = head;
    return kError;
}

// Consumes from `input` and returns at the first complete message, so the caller repeats the call
// with what is left until it gets kNeedMore. The message's buffer belongs to the reader and is
// overwritten by the next body: use or copy it before calling again.
CChunkReader::Result CChunkReader::Feed(std::span<const uint8_t>& input, RtmpPacket& out) {
    if (Failed()) return kError;
    for (;;) {
        switch (m_step) {
            case kBasicHeader: {
                // The first byte must be staged before its bits can tell the full size. When the
                // call is repeated with more input, both steps count what is already staged and
                // carry on.
                if (!Stage(input, 1) || !Stage(input, BasicHeaderSize())) return kNeedMore;
                int chunkId = 0;
                DecodeBasicHeader(m_fmt, chunkId);
                m_staged = 0;
                auto [it, created] = m_streams.try_emplace(chunkId);
                // Kept across Feed calls while other streams may exist, so the container must not
                // move its elements when one is added.
                m_current = &it->second;
                if (created) m_current->header.chunkId = chunkId;
                m_current->header.fmt = m_fmt;
                m_step = kMessageHeader;
                break;
            }
            case kMessageHeader: {
                // Type 3 has no message header: its size is 0, and Stage answers true without
                // taking any input.
                if (!Stage(input, kMessageHeaderSize[m_fmt])) return kNeedMore;
                RtmpPacket& header = m_current->header;
                CByteReader r(m_stage, m_staged);
                // Resets just the count. The bytes stay in the stage, so the reader above can
                // still decode them.
                m_staged = 0;
                // A field a short header leaves out keeps the stream's last value: for the
                // timestamp that is the last delta, taken as it stands (no sum here).
                if (m_fmt <= 2) {
                    uint32_t timestamp = 0;
                    r.get_uint24(timestamp);
                    // Stored per stream, because a later type 3 header has no timestamp field of
                    // its own to tell.
                    m_current->extended = timestamp == kExtendedField;
                    header.timestamp = static_cast<int>(timestamp);
                }
                if (m_fmt <= 1) {
                    uint32_t length = 0;
                    uint8_t type = 0;
                    r.get_uint24(length);
                    r.get_byte(type);
                    header.msgLen = static_cast<int>(length);
                    header.msgType = type;
                }
                if (m_fmt == 0) {
                    uint32_t streamId = 0;
                    r.get_uint32_le(streamId);
                    header.msgStreamId = static_cast<int>(streamId);
                }
                // The extended field follows every header of a chunk stream whose last full
                // header said so, type 3 included.
                m_step = m_current->extended ? kExtendedTimestamp : kHeaderDone;
                break;
            }
            case kExtendedTimestamp: {
                if (!Stage(input, 4)) return kNeedMore;
                uint32_t timestamp = 0;
                CByteReader(m_stage, m_staged).get_uint32(timestamp);
                m_staged = 0;
                m_current->header.timestamp = static_cast<int>(timestamp);
                m_step = kHeaderDone;
                break;
            }
            case kHeaderDone: {
                const RtmpPacket& header = m_current->header;
                // Checked before the buffer grows, so a length from the wire can't ask for more
                // memory than the longest accepted message.
                if (header.msgLen < 0 || header.msgLen > kMaxMessageLength) {
                    return Fail(kErrorMessageLength, header.msgLen);
                }
                m_bodyDone = 0;
                if (header.msgLen == 0) return Finish(out);
                const auto length = static_cast<size_t>(header.msgLen);
                // The buffer grows but doesn't shrink, so bytes beyond msgLen may be left over
                // from an earlier message.
                if (m_body.size() < length) m_body.resize(length);
                NextPiece();
                break;
            }
            case kBody: {
                const RtmpPacket& header = m_current->header;
                size_t take = std::min(m_pieceLeft, input.size());
                if (take > 0) std::memcpy(m_body.data() + m_bodyDone, input.data(), take);
                input = input.subspan(take);
                m_bodyDone += take;
                m_pieceLeft -= take;
                // The input ran out inside a chunk. The counters hold the position, and the next
                // call resumes in this state.
                if (m_pieceLeft > 0) return kNeedMore;
                if (m_bodyDone >= static_cast<size_t>(header.msgLen)) return Finish(out);
                m_step = kNextBasicHeader;
                break;
            }
            case kNextBasicHeader: {
                if (!Stage(input, 1) || !Stage(input, BasicHeaderSize())) return kNeedMore;
                int fmt = 0;
                int chunkId = 0;
                DecodeBasicHeader(fmt, chunkId);
                m_staged = 0;
                // Chunks of one message come together: the next one is a type-3 chunk of the
                // same stream.
                if (fmt != 3 || chunkId != m_current->header.chunkId) return Fail(kErrorContinuation, 0, m_stage[0]);
                // The continuation repeats the 4-byte timestamp when the message header had one.
                // Leaving it unread would put those bytes into the body.
                if (m_current->extended) {
                    m_step = kNextExtended;
                } else {
                    NextPiece();
                }
                break;
            }
            case kNextExtended:
                if (!Stage(input, 4)) return kNeedMore;
                // The repeated timestamp is dropped, since the header already holds the value.
                m_staged = 0;
                NextPiece();
                break;
        }
    }
}

// Sets the size of the next chunk body. A message of 300 bytes with a chunk size of 128 is read in
// pieces of 128, 128 and 44.
void CChunkReader::NextPiece() {
    const auto left = static_cast<size_t>(m_current->header.msgLen) - m_bodyDone;
    m_pieceLeft = std::min(left, static_cast<size_t>(m_chunkSize));
    m_step = kBody;
}

// Hands out a copy of the header and leaves the stream's own in place, as the next short header
// builds on it. The owner is cleared because the buffer is borrowed from the reader.
CChunkReader::Result CChunkReader::Finish(RtmpPacket& out) {
    m_step = kBasicHeader;
    out = m_current->header;
    out.owner.reset();
    out.buffer = out.msgLen > 0 ? m_body.data() : nullptr;
    // The chunk size is the chunk layer's own: it applies from the next byte on. An empty
    // message changes nothing.
    if (out.msgType == kRtmpSetChunkSize && out.msgLen > 0) {
        uint32_t value = 0;
        CByteReader r(out.buffer, static_cast<size_t>(out.msgLen));
        if (!r.get_uint32(value) || value < 1 || value > kMaxChunkSize) {
            // The fault is recorded but this message is still returned as kMessage; the next Feed
            // call is the one that answers kError.
            Fail(kErrorChunkSize, value);
        } else {
            // A chunk never needs to be longer than the longest message.
            m_chunkSize = static_cast<int>(std::min<uint32_t>(value, kMaxMessageLength));
        }
    }
    return kMessage;
}
