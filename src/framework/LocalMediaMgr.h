// Local media manager behind kiv::media: plays the audio track of local files.
#pragma once

#include <memory>
#include <string>

class CLocalMediaMgr {
public:
    static std::shared_ptr<CLocalMediaMgr> GetInstance();
    static void UnInstance();
    static void SetInstanceForTest(std::unique_ptr<CLocalMediaMgr> instance);

    virtual ~CLocalMediaMgr() = default;

    virtual int PlayLocal(std::string path, long long window);
    virtual long long QueryPosition(int id);
    virtual long long QueryLength(int id);
    virtual int StopPlay(int id);
    virtual int Pause(int id);
    virtual int Resume(int id);
    virtual int Seek(int id, long long ms);
    virtual long long QueryMediaFileDuration(std::string path);
};
