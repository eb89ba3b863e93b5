#include "framework/VodMgr.h"

#include <unistd.h>

#include <climits>

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "framework/CallbackEventMgr.h"
#include "framework/VodHLSLinker.h"
#include "framework/VodTimings.h"

std::shared_ptr<CVodMgr> CVodMgr::GetInstance() { return KIVInstance<CVodMgr>::Get(); }
void CVodMgr::UnInstance() { KIVInstance<CVodMgr>::Release(); }
void CVodMgr::SetInstanceForTest(std::unique_ptr<CVodMgr> instance) { KIVInstance<CVodMgr>::Replace(std::move(instance)); }

bool CVodMgr::HidePlayNow() {
    // Peek holds the holder's lock only while it looks; UnInstance destroys the manager after
    // that lock, so the lookup and the read stay under it.
    return KIVInstance<CVodMgr>::With([](CVodMgr* mgr) { return mgr && mgr->GetHidePlay(); });
}

template class CPlayMgr<CVodHLSLinker>;

CVodMgr::CVodMgr() : CPlayMgr(kVodCbPtrType) {}

CVodMgr::~CVodMgr() = default;

std::string CVodMgr::NewPlayFolder() {
    static std::atomic<unsigned> s_counter{0};
    std::string root = VodSettings::Get().tsFolder;
    if (root.empty()) {
        char cwd[PATH_MAX] = {};
        root = std::string(getcwd(cwd, sizeof(cwd)) ? cwd : ".") + "/ts_files";
    }
    if (root.back() != '/') root += '/';
    // Each play downloads into a folder of its own, so plays of streams with the same segment
    // names (or two processes in one folder) never take each other's files.
    return root + std::to_string(getpid()) + "-" + std::to_string(++s_counter) + "/";
}

std::unique_ptr<IUrlFetcher> CVodMgr::MakeFetcher() { return std::make_unique<CCurlFetcher>(); }

int CVodMgr::PlayRemote(std::string url, long long window) {
    CVodHLSLinker::Owner owner;
    owner.onEvent = PlayCallback();
    owner.hidePlay = [] { return CVodMgr::HidePlayNow(); };
    auto linker = std::make_shared<CVodHLSLinker>(std::move(owner), NewPlayFolder(), MakeFetcher());
    return AddPlay(linker, [&](CVodHLSLinker& play) { return play.StartPlay(url, window); });
}

int CVodMgr::SetHidePlay(bool hide) {
    m_bHidePlay = hide;
    return 0;
}
bool CVodMgr::GetHidePlay() { return m_bHidePlay; }
