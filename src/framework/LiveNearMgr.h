// Publish manager behind kiv::live publishing and preview.
#pragma once

#include <memory>

#include <json/value.h>

#include "kiv/kiv.h"

class CLiveNearMgr {
public:
    static std::shared_ptr<CLiveNearMgr> GetInstance();
    static void UnInstance();
    static void SetInstanceForTest(std::unique_ptr<CLiveNearMgr> instance);

    virtual ~CLiveNearMgr() = default;

    virtual int StartMultiPublish(kiv::enumMediaType type, Json::Value value, AVParam* param);
    virtual int StopMultiPublish(int id);
    virtual int GetMultiPublishStatus();
    virtual int StartPlayback(kiv::enumMediaType type, long long window, AUDIO_CODECID codec);
    virtual int StopPlayback(int id);

    // Reached by the send-thread manager.
    virtual void NotifyPublishResult();
    virtual int GetCaptureStatus(int media);
};
