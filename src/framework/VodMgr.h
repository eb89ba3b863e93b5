// Video-on-demand manager behind kiv::vod: one CVodHLSLinker per play id.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "framework/PlayRegistry.h"

class CVodHLSLinker;
#include "platform/UrlDownload.h"

class CVodMgr {
public:
    static std::shared_ptr<CVodMgr> GetInstance();
    static void UnInstance();
    static void SetInstanceForTest(std::unique_ptr<CVodMgr> instance);
    // The hide-play flag for the displays, read from any thread: false while no manager exists.
    // It never creates the manager, so a display still drawing after UnInit cannot bring a
    // released manager back.
    static bool HidePlayNow();

    CVodMgr();
    virtual ~CVodMgr();

    virtual int PlayRemote(std::string url, long long window);
    virtual int SetHidePlay(bool hide);
    virtual bool GetHidePlay();
    virtual long long QueryPosition(int id);
    virtual long long QueryLength(int id);
    virtual int StopPlay(int id);
    virtual int Pause(int id);
    virtual int Resume(int id);
    virtual int Seek(int id, long long ms);
    // The one way the elements of a play post VOD events; 0 when posted.
    int Callback(int id, int event);

    // The folder of a new play's files: a fresh one below "ts_files" (or the test's folder).
    static std::string NewPlayFolder();
    // Tests: the counter the next id follows.
    void SetPlayCounterForTest(int counter);

protected:
    // The downloads of a new play; libcurl unless a test says otherwise.
    virtual std::unique_ptr<IUrlFetcher> MakeFetcher();

private:
    CPlayRegistry<CVodHLSLinker> m_plays;
    std::atomic<bool> m_bHidePlay{false};
};
