#include "framework/LocalRecordMgr.h"

#include "common/KIVInstance.h"

// The recording manager survives kiv::UnInit, so it has no UnInstance.
std::shared_ptr<CLocalRecordMgr> CLocalRecordMgr::GetInstance() { return KIVInstance<CLocalRecordMgr>::Get(); }
void CLocalRecordMgr::SetInstanceForTest(std::unique_ptr<CLocalRecordMgr> instance) {
    KIVInstance<CLocalRecordMgr>::Replace(std::move(instance));
}

// Recording is not built yet.
int CLocalRecordMgr::StartRecord(int, std::string, AVParam*) { return -1; }
int CLocalRecordMgr::StopRecord(int) { return -1; }
int CLocalRecordMgr::GrabOneFrame(int, std::string) { return -1; }
int CLocalRecordMgr::GetCurrFileDuration(int) { return 0; }
