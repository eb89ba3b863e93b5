// Takes FLV tag bodies apart for the live decoders: a video body becomes H.264 Annex B (start
// codes before each unit) and an audio body loses its header byte. Every length inside a body is
// checked against the body; a tag that does not hold what it claims yields nothing.
#pragma once

#include <memory>

#include "common/CharBuffer.h"

class CFlvDemuxer {
public:
    // Zeroed bytes after the data of every result, so a decoder may read a little past the end
    // (FFmpeg's AV_INPUT_BUFFER_PADDING_SIZE).
    static constexpr int kPaddingSize = 64;

    // The elementary stream of one tag body (m_nMsgType 9 video, 8 audio), or null. The result
    // carries the input's m_nMsgType and m_nTimestamp; for video m_nParam is the NAL kind
    // (7 parameter sets, 5 key frame, 1 other).
    std::shared_ptr<CCharBuffer> Demux(const std::shared_ptr<CCharBuffer>& tag);

    // The last SPS and PPS seen, each behind a 4-byte start code; null before any.
    std::shared_ptr<CCharBuffer> LastSps() const { return m_spSps; }
    std::shared_ptr<CCharBuffer> LastPps() const { return m_spPps; }

private:
    std::shared_ptr<CCharBuffer> DemuxVideo(const CCharBuffer& tag);

    std::shared_ptr<CCharBuffer> m_spSps;
    std::shared_ptr<CCharBuffer> m_spPps;
};
