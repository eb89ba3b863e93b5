// The source end of a live decoder: received FLV audio and video messages, pulled one at a time
// by the decoder's thread. The live pipelines hand over their RTMP receive source
// (AVRtmpRecvSource.h); tests feed tags from files.
#pragma once

#include <memory>

#include "common/CharBuffer.h"

class IMediaPullSource {
public:
    virtual ~IMediaPullSource() = default;
    // One message (m_nMsgType 8 audio, 9 video) into `data`, or an empty pointer when none came
    // within the source's own bounded wait.
    virtual void PullData(std::shared_ptr<CCharBuffer>& data) = 0;
    // Asks for a stream that went quiet to be started again; 0 (a source that cannot does
    // nothing).
    virtual int ResetStream() { return 0; }
};
