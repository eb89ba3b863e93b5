// A consumer of encoded buffers: an RTMP publish connection or an FLV file.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/CharBuffer.h"

struct CSinkInfo {
    int m_iId = 0;                            // publish id ("pid" in logs); RemoveSink matches it
    std::string m_strUrl;                     // the RTMP URL, filled by the connecting thread
    std::atomic<bool> m_bSeqHeaderSent{false};  // the AAC sequence header has reached this sink
};

class CSink {
public:
    virtual ~CSink() = default;
    virtual int StartSink() = 0;
    virtual int StopSink() = 0;
    // One FLV audio tag body, or one H.264 parameter set or picture in Annex B form (m_nParam
    // holds the NAL kind). Queues it for the sink's own thread and returns at once.
    virtual int PushData(std::shared_ptr<CCharBuffer> data) = 0;
    virtual void CloseRTMPSocket() = 0;

    CSinkInfo m_sinkInfo;
};
