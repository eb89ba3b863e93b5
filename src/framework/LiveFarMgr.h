// Multi-stream play manager behind kiv::live playing.
#pragma once

#include <memory>

#include <json/value.h>

#include "kiv/kiv.h"

class CLiveFarMgr {
public:
    static std::shared_ptr<CLiveFarMgr> GetInstance();
    static void UnInstance();
    static void SetInstanceForTest(std::unique_ptr<CLiveFarMgr> instance);

    virtual ~CLiveFarMgr() = default;

    virtual int StartMultiPlay(kiv::enumMediaType type, Json::Value value, long long window);
    virtual int StopMultiPlay(kiv::enumMediaType type, int id);
    virtual int GetMultiPlayIndex(int id);
    // True while `id` is a playing stream; live events of other ids never reach the host.
    virtual bool IsPlaying(int id);
};
