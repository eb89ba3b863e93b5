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

CVodMgr::CVodMgr() = default;

CVodMgr::~CVodMgr() {
    for (auto& [id, linker] : m_plays.TakeAll()) linker->StopPlay();
}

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

void CVodMgr::SetPlayCounterForTest(int counter) { m_plays.SetCounter(counter); }

std::unique_ptr<IUrlFetcher> CVodMgr::MakeFetcher() { return std::make_unique<CCurlFetcher>(); }

int CVodMgr::PlayRemote(std::string url, long long window) {
    // Every play is stopped, its callback reset, before this manager goes.
    CVodHLSLinker::Owner owner;
    owner.onEvent = [this](int id, int event) { Callback(id, event); };
    owner.hidePlay = [] { return CVodMgr::HidePlayNow(); };
    auto linker = std::make_shared<CVodHLSLinker>(std::move(owner), NewPlayFolder(), MakeFetcher());

    // The id comes first, so that the elements report with it from their first event on, and
    // the play is in the map before they start.
    std::shared_ptr<CVodHLSLinker> displaced;
    const int id = m_plays.Add(linker, displaced);
    if (displaced) displaced->StopPlay();
    linker->SetPlayId(id);
    if (linker->StartPlay(url, window) != 0) {
        m_plays.Remove(id, linker);
        linker->StopPlay();
        return -1;
    }
    return id;
}

int CVodMgr::SetHidePlay(bool hide) {
    m_bHidePlay = hide;
    return 0;
}
bool CVodMgr::GetHidePlay() { return m_bHidePlay; }

long long CVodMgr::QueryPosition(int id) {
    return m_plays.With(id, 0LL, [](CVodHLSLinker& play) { return play.QueryPosition(); });
}

long long CVodMgr::QueryLength(int id) {
    return m_plays.With(id, 0LL, [](CVodHLSLinker& play) { return play.QueryLength(); });
}

int CVodMgr::StopPlay(int id) {
    auto linker = m_plays.Take(id);
    return linker ? linker->StopPlay() : -1;
}

int CVodMgr::Pause(int id) {
    return m_plays.With(id, -1, [](CVodHLSLinker& play) { return play.Pause(); });
}

int CVodMgr::Resume(int id) {
    return m_plays.With(id, -1, [](CVodHLSLinker& play) { return play.Resume(); });
}

int CVodMgr::Seek(int id, long long ms) {
    return m_plays.With(id, -1, [ms](CVodHLSLinker& play) { return play.Seek(ms); });
}

int CVodMgr::Callback(int id, int event) {
    auto linker = m_plays.Find(id);
    if (!linker) return -1;
    if (event == 0 && (!linker->IsPlayFinished() || !linker->TakeEndReport())) return -1;
    KIV_PUSH_EVENT(kVodCbPtrType, kiv::kDeviceNone, id, event);
    return 0;
}
