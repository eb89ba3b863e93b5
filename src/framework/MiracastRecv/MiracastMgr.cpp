#include "framework/MiracastRecv/MiracastMgr.h"

#include "common/KIVInstance.h"

// The mirroring manager survives kiv::UnInit, so it has no UnInstance.
std::shared_ptr<CMiracastMgr> CMiracastMgr::GetInstance() { return KIVInstance<CMiracastMgr>::Get(); }
void CMiracastMgr::SetInstanceForTest(std::unique_ptr<CMiracastMgr> instance) {
    KIVInstance<CMiracastMgr>::Replace(std::move(instance));
}

// The mirroring receiver is not built yet.
int CMiracastMgr::Init(int&) { return -1; }
int CMiracastMgr::UnInit() { return 0; }
int CMiracastMgr::StartMiracastPlayer(long long) { return -1; }
int CMiracastMgr::StopMiracastPlayer() { return 0; }
int CMiracastMgr::StopMiracastPublishConn() { return 0; }
int CMiracastMgr::PauseMiracast(kiv::emPAUSE_STATUS) { return 0; }
int CMiracastMgr::ResumeMiracast(kiv::emPAUSE_STATUS) { return 0; }
