#include "framework/LiveFarMgr.h"

#include "common/KIVInstance.h"

std::shared_ptr<CLiveFarMgr> CLiveFarMgr::GetInstance() { return KIVInstance<CLiveFarMgr>::Get(); }
void CLiveFarMgr::UnInstance() { KIVInstance<CLiveFarMgr>::Release(); }
void CLiveFarMgr::SetInstanceForTest(std::unique_ptr<CLiveFarMgr> instance) {
    KIVInstance<CLiveFarMgr>::Replace(std::move(instance));
}

// Playing is not built yet: nothing starts, and no id is playing.
int CLiveFarMgr::StartMultiPlay(kiv::enumMediaType, Json::Value, long long) { return -1; }
int CLiveFarMgr::StopMultiPlay(kiv::enumMediaType, int) { return -1; }
int CLiveFarMgr::GetMultiPlayIndex(int) { return -1; }
bool CLiveFarMgr::IsPlaying(int) { return false; }
