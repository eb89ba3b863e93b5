#include "framework/LiveNearMgr.h"

#include "common/KIVInstance.h"

std::shared_ptr<CLiveNearMgr> CLiveNearMgr::GetInstance() { return KIVInstance<CLiveNearMgr>::Get(); }
void CLiveNearMgr::UnInstance() { KIVInstance<CLiveNearMgr>::Release(); }
void CLiveNearMgr::SetInstanceForTest(std::unique_ptr<CLiveNearMgr> instance) {
    KIVInstance<CLiveNearMgr>::Replace(std::move(instance));
}

// Publishing is not built yet: every operation answers as a failed request.
int CLiveNearMgr::StartMultiPublish(kiv::enumMediaType, Json::Value, AVParam*) { return -1; }
int CLiveNearMgr::StopMultiPublish(int) { return -1; }
int CLiveNearMgr::GetMultiPublishStatus() { return 0; }
int CLiveNearMgr::StartPlayback(kiv::enumMediaType, long long, AUDIO_CODECID) { return -1; }
int CLiveNearMgr::StopPlayback(int) { return -1; }
void CLiveNearMgr::NotifyPublishResult() {}
int CLiveNearMgr::GetCaptureStatus(int) { return 0; }
