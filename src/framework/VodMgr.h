// Video-on-demand manager behind kiv::vod: one CVodHLSLinker per play id.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "framework/PlayMgr.h"
#include "platform/UrlDownload.h"

class CVodHLSLinker;
extern template class CPlayMgr<CVodHLSLinker>;

class CVodMgr : public CPlayMgr<CVodHLSLinker> {
public:
    static std::shared_ptr<CVodMgr> GetInstance();
    static void UnInstance();
    static void SetInstanceForTest(std::unique_ptr<CVodMgr> instance);
    // The hide-play flag for the displays, read from any thread: false while no manager exists.
    // It never creates the manager, so a display still drawing after UnInit cannot bring a
    // released manager back.
    static bool HidePlayNow();

    CVodMgr();
    ~CVodMgr() override;

    virtual int PlayRemote(std::string url, long long window);
    virtual int SetHidePlay(bool hide);
    virtual bool GetHidePlay();

    // The folder of a new play's files: a fresh one below "ts_files" (or the test's folder).
    static std::string NewPlayFolder();

protected:
    // The downloads of a new play; libcurl unless a test says otherwise.
    virtual std::unique_ptr<IUrlFetcher> MakeFetcher();

private:
    std::atomic<bool> m_bHidePlay{false};
};
