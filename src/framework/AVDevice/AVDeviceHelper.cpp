#include "framework/AVDevice/AVDeviceHelper.h"

#include "common/KIVInstance.h"

namespace webrtc {

CAVDeviceHelper* CAVDeviceHelper::GetInstance() { return KIVInstance<CAVDeviceHelper>::Get(); }
void CAVDeviceHelper::UnInstance() { KIVInstance<CAVDeviceHelper>::Release(); }
void CAVDeviceHelper::SetInstanceForTest(std::unique_ptr<CAVDeviceHelper> instance) {
    KIVInstance<CAVDeviceHelper>::Replace(std::move(instance));
}

// The device stack is not built yet: no devices, nothing selected.
int CAVDeviceHelper::Init() { return -1; }
int CAVDeviceHelper::UnInit() { return 0; }
int CAVDeviceHelper::GetMicList(std::vector<tagKIVDEVICE>& list) {
    list.clear();
    return -1;
}
int CAVDeviceHelper::GetSpeakerList(std::vector<tagKIVDEVICE>& list) {
    list.clear();
    return -1;
}
int CAVDeviceHelper::GetCameraList(std::vector<tagKIVDEVICE>& list) {
    list.clear();
    return -1;
}
int CAVDeviceHelper::SetMicVolume(unsigned) { return -1; }
int CAVDeviceHelper::GetMicVolume(int&) { return -1; }
int CAVDeviceHelper::SetSpeakerVolume(unsigned) { return -1; }
int CAVDeviceHelper::GetSpeakerVolume(int&) { return -1; }
int CAVDeviceHelper::GetMicLevel(int& level) {
    level = 0;
    return 1;
}
int CAVDeviceHelper::GetSpeakerLevel(int& level) {
    level = 0;
    return 1;
}
int CAVDeviceHelper::SetCurrMicDeviceId(std::string) { return -1; }
int CAVDeviceHelper::SetCurrSpeakerDeviceId(std::string) { return -1; }
int CAVDeviceHelper::SetCurrCameraDeviceId(std::string) { return 0; }
std::string CAVDeviceHelper::GetCurrMicDeviceId() { return ""; }
std::string CAVDeviceHelper::GetCurrSpeakerDeviceId() { return ""; }
std::string CAVDeviceHelper::GetCurrCameraDeviceId() { return ""; }

}  // namespace webrtc
