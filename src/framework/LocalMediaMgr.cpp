#include "framework/LocalMediaMgr.h"

#include "common/KIVInstance.h"
#include "framework/CallbackEventMgr.h"
#include "framework/LocalMediaDecoder.h"
#include "framework/LocalMediaLinker.h"

std::shared_ptr<CLocalMediaMgr> CLocalMediaMgr::GetInstance() { return KIVInstance<CLocalMediaMgr>::Get(); }
void CLocalMediaMgr::UnInstance() { KIVInstance<CLocalMediaMgr>::Release(); }
void CLocalMediaMgr::SetInstanceForTest(std::unique_ptr<CLocalMediaMgr> instance) {
    KIVInstance<CLocalMediaMgr>::Replace(std::move(instance));
}

CLocalMediaMgr::CLocalMediaMgr() = default;

CLocalMediaMgr::~CLocalMediaMgr() {
    for (auto& [id, linker] : m_plays.TakeAll()) linker->StopPlay();
}

int CLocalMediaMgr::PlayLocal(std::string path, long long window) {
    // Every play is stopped, its callback reset, before this manager goes.
    auto linker = std::make_shared<CLocalMediaLinker>([this](int id, int event) { Callback(id, event); });
    // The id first, so that even an end raised at once (a file that does not open) carries it.
    std::shared_ptr<CLocalMediaLinker> displaced;
    const int id = m_plays.Add(linker, displaced);
    if (displaced) displaced->StopPlay();
    linker->SetPlayId(id);
    if (linker->StartPlay(path, window) != 0) {
        m_plays.Remove(id, linker);
        linker->StopPlay();
        return -1;
    }
    return id;
}

long long CLocalMediaMgr::QueryPosition(int id) {
    return m_plays.With(id, 0LL, [](CLocalMediaLinker& play) { return play.QueryPosition(); });
}

long long CLocalMediaMgr::QueryLength(int id) {
    return m_plays.With(id, 0LL, [](CLocalMediaLinker& play) { return play.QueryLength(); });
}

int CLocalMediaMgr::StopPlay(int id) {
    auto linker = m_plays.Take(id);
    return linker ? linker->StopPlay() : -1;
}

int CLocalMediaMgr::Pause(int id) {
    return m_plays.With(id, -1, [](CLocalMediaLinker& play) { return play.Pause(); });
}

int CLocalMediaMgr::Resume(int id) {
    return m_plays.With(id, -1, [](CLocalMediaLinker& play) { return play.Resume(); });
}

int CLocalMediaMgr::Seek(int id, long long ms) {
    return m_plays.With(id, -1, [ms](CLocalMediaLinker& play) { return play.Seek(ms); });
}

long long CLocalMediaMgr::QueryMediaFileDuration(std::string path) {
    return CLocalMediaDecoder::GetMediaFileDuration(path);
}

int CLocalMediaMgr::Callback(int id, int event) {
    auto linker = m_plays.Find(id);
    if (!linker) return -1;
    if (event == 0 && (!linker->IsPlayFinished() || !linker->TakeEndReport())) return -1;
    KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, id, event);
    return 0;
}
