#include "framework/LocalMediaMgr.h"

#include "common/KIVInstance.h"

std::shared_ptr<CLocalMediaMgr> CLocalMediaMgr::GetInstance() { return KIVInstance<CLocalMediaMgr>::Get(); }
void CLocalMediaMgr::UnInstance() { KIVInstance<CLocalMediaMgr>::Release(); }
void CLocalMediaMgr::SetInstanceForTest(std::unique_ptr<CLocalMediaMgr> instance) {
    KIVInstance<CLocalMediaMgr>::Replace(std::move(instance));
}

// Local playback is not built yet.
int CLocalMediaMgr::PlayLocal(std::string, long long) { return -1; }
long long CLocalMediaMgr::QueryPosition(int) { return 0; }
long long CLocalMediaMgr::QueryLength(int) { return 0; }
int CLocalMediaMgr::StopPlay(int) { return -1; }
int CLocalMediaMgr::Pause(int) { return -1; }
int CLocalMediaMgr::Resume(int) { return -1; }
int CLocalMediaMgr::Seek(int, long long) { return -1; }
long long CLocalMediaMgr::QueryMediaFileDuration(std::string) { return -1; }
