// Platform utility of the audio device module.
#pragma once

#include <cstdint>

namespace webrtc {

class AudioDeviceUtility {
public:
    virtual int32_t Init() = 0;
    virtual ~AudioDeviceUtility() = default;
};

}  // namespace webrtc
