// An encoder that turns raw frames from a capture into encoded buffers for its sinks.
#pragma once

#include <memory>

#include "common/KIVDataBuffer.h"
#include "framework/Sink.h"
#include "kiv/kiv.h"

class CProcessor {
public:
    virtual ~CProcessor() = default;
    // 0 or -1.
    virtual int Init(AVParam* param) = 0;
    virtual int UnInit() = 0;
    virtual void AddSink(std::shared_ptr<CSink> sink) = 0;
    virtual void RemoveSink(int sinkId) = 0;
    virtual void ClearSinks() = 0;
    // One raw frame, on the capture's thread; encoded synchronously.
    virtual int PushData(std::shared_ptr<CKIVDataBuffer> data) = 0;

protected:
    // The single sink of a processor that feeds exactly one; empty for one that keeps a list.
    std::shared_ptr<CSink> m_pSink;
};
