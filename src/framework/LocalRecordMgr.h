// Local recording manager: MP3 and FLV recordings and JPEG snapshots.
#pragma once

#include <memory>
#include <string>

#include "kiv/kiv.h"

class CLocalRecordMgr {
public:
    static std::shared_ptr<CLocalRecordMgr> GetInstance();
    static void SetInstanceForTest(std::unique_ptr<CLocalRecordMgr> instance);

    virtual ~CLocalRecordMgr() = default;

    virtual int StartRecord(int type, std::string path, AVParam* param);
    virtual int StopRecord(int id);
    virtual int GrabOneFrame(int id, std::string path);
    virtual int GetCurrFileDuration(int id);
};
