// Screen-mirroring manager behind kiv::Miracast.
#pragma once

#include <memory>

#include "kiv/kiv.h"

class CMiracastMgr {
public:
    static std::shared_ptr<CMiracastMgr> GetInstance();
    static void SetInstanceForTest(std::unique_ptr<CMiracastMgr> instance);

    virtual ~CMiracastMgr() = default;

    virtual int Init(int& port);
    virtual int UnInit();
    virtual int StartMiracastPlayer(long long window);
    virtual int StopMiracastPlayer();
    virtual int StopMiracastPublishConn();
    virtual int PauseMiracast(kiv::emPAUSE_STATUS status);
    virtual int ResumeMiracast(kiv::emPAUSE_STATUS status);
};
