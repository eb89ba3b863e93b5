/*
 * Walks FLV bytes front to back with one reader. ReadFileHeader has to come first: it also takes
 * the first previous tag size, so that each ReadTag starts on a tag boundary. The static parsers
 * then split a tag's body, a video body leading on to ParseAvcConfig or NextNalUnit. Results are
 * pointers and sizes, not owned buffers, so the input bytes must outlive them.
 */
#include "framework/AVProcessor/FlvTagReader.h"

#include <cstring>

#include "framework/AVProcessor/MediaConstants.h"

namespace {

bool GetSpan(CByteReader& r, size_t n, FlvByteSpan& out) {
    const uint8_t* p = nullptr;
    if (!r.get_span(p, n)) return false;
    out = FlvByteSpan{p, n};
    return true;
}

}  // namespace

bool CFlvTagReader::ReadFileHeader(FlvFileHeader& header) {
    const uint8_t* signature = nullptr;
    uint8_t version = 0, flags = 0;
    uint32_t headerSize = 0, previous = 0;
    if (!m_reader.get_span(signature, 3) || std::memcmp(signature, "FLV", 3) != 0) return false;
    if (!m_reader.get_byte(version) || !m_reader.get_byte(flags) || !m_reader.get_uint32(headerSize)) return false;
    // The size counts the 9 bytes read so far, so a smaller value would wrap the subtraction; a
    // header of 12 skips 3 more.
    if (headerSize < 9 || !m_reader.skip(headerSize - 9) || !m_reader.get_uint32(previous)) return false;
    header.version = version;
    header.hasAudio = (flags & 0x04) != 0;
    header.hasVideo = (flags & 0x01) != 0;
    header.headerSize = headerSize;
    return true;
}

CFlvTagReader::Result CFlvTagReader::ReadTag(FlvTag& tag) {
    // Only a stop between two tags is the end. With 5 stray bytes left the reads below fail and
    // give kError, and ok() keeps an earlier failed read from passing as the end.
    if (m_reader.ok() && m_reader.remaining() == 0) return kEnd;
    uint8_t type = 0, tsHigh = 0;
    uint32_t bodySize = 0, tsLow = 0, streamId = 0, previous = 0;
    const uint8_t* body = nullptr;
    if (!m_reader.get_byte(type) || !m_reader.get_uint24(bodySize) || !m_reader.get_uint24(tsLow) ||
        !m_reader.get_byte(tsHigh) || !m_reader.get_uint24(streamId) || !m_reader.get_span(body, bodySize) ||
        !m_reader.get_uint32(previous))
        return kError;
    tag.type = type & 0x1F;  // the upper bits are reserved or the filter flag
    // The high byte arrives after the low 24 bits: 0x01 with 0x000010 gives 0x01000010, 16777232
    // ms.
    tag.timestamp = static_cast<uint32_t>(tsHigh) << 24 | tsLow;
    tag.streamId = streamId;
    tag.body = body;
    tag.bodySize = bodySize;
    tag.previousTagSize = previous;
    return kTag;
}

bool CFlvTagReader::ParseAudioBody(const uint8_t* body, size_t size, FlvAudioBody& out) {
    if (!body) return false;
    CByteReader r(body, size);
    uint8_t first = 0;
    if (!r.get_byte(first)) return false;
    FlvAudioBody a;
    // A first byte of 0xAF splits into format 10, rate code 3, size bit 1 and stereo bit 1.
    a.soundFormat = first >> 4;
    a.rateCode = (first >> 2) & 0x03;
    a.sizeBit = (first >> 1) & 0x01;
    a.stereoBit = first & 0x01;
    if (a.soundFormat == kAudioCodecAac) {
        uint8_t packetType = 0;
        if (!r.get_byte(packetType)) return false;
        a.aacPacketType = packetType;
    }
    a.data = r.current();
    a.size = r.remaining();
    out = a;
    return true;
}

bool CFlvTagReader::ParseVideoBody(const uint8_t* body, size_t size, FlvVideoBody& out) {
    if (!body) return false;
    CByteReader r(body, size);
    uint8_t first = 0;
    if (!r.get_byte(first)) return false;
    FlvVideoBody v;
    v.frameType = first >> 4;
    v.codecId = first & 0x0F;
    if (v.codecId == kVideoCodecAvc) {
        uint8_t packetType = 0;
        // Bit 23 is the sign: 0xFFFFD8 is widened to 0xFFFFFFD8, which is -40.
        uint32_t cts = 0;
        if (!r.get_byte(packetType) || !r.get_uint24(cts)) return false;
        v.avcPacketType = packetType;
        // A signed 24-bit value.
        v.compositionTime = static_cast<int32_t>(cts & 0x800000 ? cts | 0xFF000000u : cts);
    }
    v.data = r.current();
    v.size = r.remaining();
    out = v;
    return true;
}

bool CFlvTagReader::ParseAvcConfig(const uint8_t* record, size_t size, FlvByteSpan& sps, FlvByteSpan& pps) {
    if (!record) return false;
    CByteReader r(record, size);
    uint8_t spsCount = 0, ppsCount = 0;
    uint32_t spsLen = 0, ppsLen = 0;
    FlvByteSpan s, p;
    // version, profile, compatibility, level, NAL length size
    if (!r.skip(5) || !r.get_byte(spsCount) || (spsCount & 0x1F) == 0) return false;
    if (!r.get_uint16(spsLen) || !GetSpan(r, spsLen, s)) return false;
    // Only the low five bits count, so 0xE2 means two SPSs and one pass here. The PPS count can't
    // be found without stepping over them all.
    for (int i = 1; i < (spsCount & 0x1F); ++i) {  // further SPSs are passed over
        uint32_t len = 0;
        if (!r.get_uint16(len) || !r.skip(len)) return false;
    }
    if (!r.get_byte(ppsCount) || ppsCount == 0 || !r.get_uint16(ppsLen) || !GetSpan(r, ppsLen, p)) return false;
    // Set only once both are found, so a refused record leaves the caller's spans as they were.
    sps = s;
    pps = p;
    return true;
}

// Moves the caller's reader past one unit, so repeated calls walk a body. The prefix is read as
// four bytes whatever length size the configuration record gives.
bool CFlvTagReader::NextNalUnit(CByteReader& units, FlvByteSpan& nal) {
    uint32_t len = 0;
    if (units.remaining() == 0 || !units.get_uint32(len)) return false;
    return GetSpan(units, len, nal);
}
