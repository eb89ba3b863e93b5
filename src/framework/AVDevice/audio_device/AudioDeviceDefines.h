// Values shared by the audio device module and its back ends.
#pragma once

#include <cstdint>

namespace webrtc {

enum AudioLayer {
    kPlatformDefaultAudio = 0,
    kWindowsWaveAudio = 1,
    kWindowsCoreAudio = 2,
    kLinuxAlsaAudio = 3,
};

enum WindowsDeviceType {
    kDefaultCommunicationDevice = -1,
    kDefaultDevice = -2,
};

// The uint16 form of -1: names the default device in the name queries.
constexpr uint16_t kDefaultDeviceIndex = 65535;

}  // namespace webrtc
