#include "framework/VodMgr.h"

#include "common/KIVInstance.h"

std::shared_ptr<CVodMgr> CVodMgr::GetInstance() { return KIVInstance<CVodMgr>::Get(); }
void CVodMgr::UnInstance() { KIVInstance<CVodMgr>::Release(); }
void CVodMgr::SetInstanceForTest(std::unique_ptr<CVodMgr> instance) { KIVInstance<CVodMgr>::Replace(std::move(instance)); }

bool CVodMgr::HidePlayNow() {
    // Peek holds the holder's lock only while it looks; UnInstance destroys the manager after
    // that lock, so the lookup and the read stay under it.
    return KIVInstance<CVodMgr>::With([](CVodMgr* mgr) { return mgr && mgr->GetHidePlay(); });
}

// HLS playback is not built yet; the hide-play flag already works.
int CVodMgr::PlayRemote(std::string, long long) { return -1; }
int CVodMgr::SetHidePlay(bool hide) {
    m_bHidePlay = hide;
    return 0;
}
bool CVodMgr::GetHidePlay() { return m_bHidePlay; }
long long CVodMgr::QueryPosition(int) { return 0; }
long long CVodMgr::QueryLength(int) { return 0; }
int CVodMgr::StopPlay(int) { return -1; }
int CVodMgr::Pause(int) { return -1; }
int CVodMgr::Resume(int) { return -1; }
int CVodMgr::Seek(int, long long) { return -1; }
