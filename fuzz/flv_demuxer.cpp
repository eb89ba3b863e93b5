// Feeds arbitrary bytes to the live decoders' FLV demuxer as received tag bodies: the first byte
// picks the message type (audio or video), the rest is the body. Every result must lie inside
// its buffer and be followed by the zeroed padding the decoder reads into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "framework/AVProcessor/FlvDemuxer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    static CFlvDemuxer demuxer;  // kept across inputs, as one stream's demuxer is
    auto tag = std::make_shared<CCharBuffer>(static_cast<int>(size));
    if (!tag->m_pData) return 0;
    std::memcpy(tag->m_pData, data + 1, size - 1);
    tag->m_nSize = static_cast<int>(size - 1);
    tag->m_nMsgType = (data[0] & 1) ? 9 : 8;
    std::shared_ptr<CCharBuffer> out = demuxer.Demux(tag);
    if (!out) return 0;
    if (out->m_nSize <= 0 || out->m_nSize + CFlvDemuxer::kPaddingSize > out->m_nCapacity) std::abort();
    for (int i = 0; i < CFlvDemuxer::kPaddingSize; ++i) {
        if (out->m_pData[out->m_nSize + i] != 0) std::abort();
    }
    return 0;
}
