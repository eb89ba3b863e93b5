/*
 * Turns FLV tag bodies into the elementary streams that decoders take. Demux sends video to
 * DemuxVideo and strips the header byte from audio. An AVC configuration record becomes SPS and
 * PPS behind start codes and is also remembered, while a picture has each 4-byte length replaced
 * by a start code. Results are new padded buffers that carry the tag's type and timestamp, and a
 * tag that fails a check yields null.
 */
#include "framework/AVProcessor/FlvDemuxer.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/defs.h>
}

#include "common/ByteWriter.h"
#include "framework/AVProcessor/FlvMuxer.h"
#include "framework/AVProcessor/FlvTagReader.h"
#include "framework/AVProcessor/MediaConstants.h"

static_assert(CFlvDemuxer::kPaddingSize >= AV_INPUT_BUFFER_PADDING_SIZE, "decoder input padding");

namespace {

constexpr uint8_t kCodecH263 = 2;
constexpr uint8_t kFrameKey = 1;
constexpr uint8_t kFrameInter = 2;
constexpr uint8_t kFrameInfo = 5;
constexpr int kNalKindParameterSets = 7;
constexpr int kNalKindIdr = 5;
constexpr int kNalKindOther = 1;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// A buffer of `size` bytes in use followed by zeroed padding; null when it cannot be had.
std::shared_ptr<CCharBuffer> PaddedBuffer(size_t size, const CCharBuffer& from) {
    // The upper limit keeps size plus padding within an int. m_nSize later counts only the data,
    // so the padding stays invisible to readers of the buffer.
    if (size == 0 || size > static_cast<size_t>(INT32_MAX - CFlvDemuxer::kPaddingSize)) return nullptr;
    auto out = std::make_shared<CCharBuffer>(static_cast<int>(size) + CFlvDemuxer::kPaddingSize);
    if (!out->m_pData) return nullptr;
    std::memset(out->m_pData + size, 0, CFlvDemuxer::kPaddingSize);
    out->m_nSize = static_cast<int>(size);
    out->m_nMsgType = from.m_nMsgType;
    out->m_nTimestamp = from.m_nTimestamp;
    return out;
}

std::shared_ptr<CCharBuffer> Copy(const uint8_t* data, size_t size, const CCharBuffer& from) {
    auto out = PaddedBuffer(size, from);
    if (out) std::memcpy(out->m_pData, data, size);
    return out;
}

std::shared_ptr<CCharBuffer> WithStartCode(const FlvByteSpan& unit, const CCharBuffer& from) {
    auto out = PaddedBuffer(sizeof(kStartCode) + unit.size, from);
    if (!out) return nullptr;
    CByteWriter(out->m_pData, static_cast<size_t>(out->m_nSize)).put_bytes(kStartCode, 4).put_bytes(unit.data, unit.size);
    return out;
}

}  // namespace

std::shared_ptr<CCharBuffer> CFlvDemuxer::Demux(const std::shared_ptr<CCharBuffer>& tag) {
    if (!tag || !tag->m_pData || tag->m_nSize <= 0) return nullptr;
    if (tag->m_nMsgType == kFlvTagVideo) return DemuxVideo(*tag);
    if (tag->m_nMsgType == kFlvTagAudio) {
        // An audio body with nothing after its header byte has no payload to hand on.
        if (tag->m_nSize < 2) return nullptr;
        // Just one byte is cut, so an AAC body still starts with its packet type byte.
        return Copy(reinterpret_cast<const uint8_t*>(tag->m_pData) + 1, static_cast<size_t>(tag->m_nSize) - 1, *tag);
    }
    return nullptr;
}

std::shared_ptr<CCharBuffer> CFlvDemuxer::DemuxVideo(const CCharBuffer& tag) {
    const auto* body = reinterpret_cast<const uint8_t*>(tag.m_pData);
    const size_t n = static_cast<size_t>(tag.m_nSize);
    // The first byte holds the frame type in its high half and the codec in its low half: 0x17 is
    // key frame 1 with codec 7, AVC.
    const uint8_t frameType = body[0] >> 4;
    const uint8_t codecId = body[0] & 0x0F;
    if (codecId == kCodecH263 && frameType != kFrameInfo) {
        return n > 1 ? Copy(body + 1, n - 1, tag) : nullptr;
    }
    FlvVideoBody video;
    if (codecId != kVideoCodecAvc || !CFlvTagReader::ParseVideoBody(body, n, video)) return nullptr;

    if (frameType == kFrameKey && video.avcPacketType == 0) {
        FlvByteSpan sps, pps;
        if (!CFlvTagReader::ParseAvcConfig(video.data, video.size, sps, pps) || sps.size == 0 || pps.size == 0)
            return nullptr;
        auto spsUnit = WithStartCode(sps, tag);
        auto ppsUnit = WithStartCode(pps, tag);
        // A unit that could not be built counts as zero here; the check that follows rejects the
        // tag. An SPS of 10 bytes and a PPS of 4 give 14 + 8 = 22 bytes.
        auto out = PaddedBuffer(static_cast<size_t>(spsUnit ? spsUnit->m_nSize : 0) +
                                    static_cast<size_t>(ppsUnit ? ppsUnit->m_nSize : 0),
                                tag);
        if (!spsUnit || !ppsUnit || !out) return nullptr;
        CByteWriter(out->m_pData, static_cast<size_t>(out->m_nSize))
            .put_bytes(spsUnit->m_pData, static_cast<size_t>(spsUnit->m_nSize))
            .put_bytes(ppsUnit->m_pData, static_cast<size_t>(ppsUnit->m_nSize));
        out->m_nParam = kNalKindParameterSets;
        // Stored only once the whole result exists, so a damaged configuration leaves the earlier
        // parameter sets in place.
        m_spSps = std::move(spsUnit);
        m_spPps = std::move(ppsUnit);
        return out;
    }

    // Nine bytes are the 5-byte AVC header and one 4-byte unit length, so a picture needs at least
    // one byte more.
    if ((frameType == kFrameKey || frameType == kFrameInter) && video.avcPacketType == 1 && n > 9) {
        // Every unit is checked before anything is written: a length past the end drops the tag.
        std::vector<FlvByteSpan> units;
        size_t total = 0;
        CByteReader reader(video.data, video.size);
        while (reader.remaining() > 0) {
            FlvByteSpan unit;
            if (!CFlvTagReader::NextNalUnit(reader, unit)) return nullptr;
            // Empty units are left out. If no other unit remains, total stays 0 and PaddedBuffer
            // answers null.
            if (unit.size == 0) continue;
            units.push_back(unit);
            total += sizeof(kStartCode) + unit.size;
        }
        auto out = PaddedBuffer(total, tag);
        if (!out) return nullptr;
        CByteWriter w(out->m_pData, static_cast<size_t>(out->m_nSize));
        for (const FlvByteSpan& unit : units) w.put_bytes(kStartCode, 4).put_bytes(unit.data, unit.size);
        // The kind follows the tag's frame type; the NAL headers are not consulted.
        out->m_nParam = frameType == kFrameKey ? kNalKindIdr : kNalKindOther;
        return out;
    }
    return nullptr;
}
