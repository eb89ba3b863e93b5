// Local media manager behind kiv::media: plays the audio track of local files, one
// CLocalMediaLinker per play id.
#pragma once

#include <memory>
#include <string>

#include "framework/PlayRegistry.h"

class CLocalMediaLinker;

class CLocalMediaMgr {
public:
    static std::shared_ptr<CLocalMediaMgr> GetInstance();
    static void UnInstance();
    static void SetInstanceForTest(std::unique_ptr<CLocalMediaMgr> instance);

    CLocalMediaMgr();
    virtual ~CLocalMediaMgr();

    virtual int PlayLocal(std::string path, long long window);
    virtual long long QueryPosition(int id);
    virtual long long QueryLength(int id);
    virtual int StopPlay(int id);
    virtual int Pause(int id);
    virtual int Resume(int id);
    virtual int Seek(int id, long long ms);
    virtual long long QueryMediaFileDuration(std::string path);
    // The one way the elements of a play post media events; 0 when posted.
    int Callback(int id, int event);

    // Tests: the counter the next id follows.
    void SetPlayCounterForTest(int counter) { m_plays.SetCounter(counter); }

private:
    CPlayRegistry<CLocalMediaLinker> m_plays;
};
