// Video-on-demand manager behind kiv::vod.
#pragma once

#include <atomic>
#include <memory>
#include <string>

class CVodMgr {
public:
    static std::shared_ptr<CVodMgr> GetInstance();
    static void UnInstance();
    static void SetInstanceForTest(std::unique_ptr<CVodMgr> instance);
    // The hide-play flag for the displays, read from any thread: false while no manager exists.
    // It never creates the manager, so a display still drawing after UnInit cannot bring a
    // released manager back.
    static bool HidePlayNow();

    virtual ~CVodMgr() = default;

    virtual int PlayRemote(std::string url, long long window);
    virtual int SetHidePlay(bool hide);
    virtual bool GetHidePlay();
    virtual long long QueryPosition(int id);
    virtual long long QueryLength(int id);
    virtual int StopPlay(int id);
    virtual int Pause(int id);
    virtual int Resume(int id);
    virtual int Seek(int id, long long ms);

private:
    std::atomic<bool> m_bHidePlay{false};
};
