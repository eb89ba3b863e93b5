/*
 * Two operations without an implementation at this level: each logs that the platform lacks
 * support and fails with -1.
 */
#include "framework/AVDevice/audio_device/AudioDeviceGeneric.h"

#include "common/KIVLog.h"

namespace webrtc {

int32_t AudioDeviceGeneric::ResetAudioDevice() {
    KIV_LOG(1, "Reset audio device not supported on this platform\n");
    return -1;
}

int32_t AudioDeviceGeneric::SoundDeviceControl(unsigned, unsigned, unsigned, unsigned) {
    KIV_LOG(1, "Sound device control not supported on this platform\n");
    return -1;
}

}  // namespace webrtc
