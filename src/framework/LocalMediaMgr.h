// Local media manager behind kiv::media: plays the audio track of local files, one
// CLocalMediaLinker per play id.
#pragma once

#include <memory>
#include <string>

#include "framework/PlayMgr.h"

class CLocalMediaLinker;
extern template class CPlayMgr<CLocalMediaLinker>;

class CLocalMediaMgr : public CPlayMgr<CLocalMediaLinker> {
public:
    static std::shared_ptr<CLocalMediaMgr> GetInstance();
    static void UnInstance();
    static void SetInstanceForTest(std::unique_ptr<CLocalMediaMgr> instance);

    CLocalMediaMgr();
    ~CLocalMediaMgr() override;

    virtual int PlayLocal(std::string path, long long window);
    virtual long long QueryMediaFileDuration(std::string path);
};
