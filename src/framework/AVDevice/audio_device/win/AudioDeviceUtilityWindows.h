// Windows utility of the audio device module: logs a description of the operating system.
#pragma once

#include <mutex>
#include <string>

#include "framework/AVDevice/audio_device/AudioDeviceUtility.h"

namespace webrtc {

class AudioDeviceUtilityWindows : public AudioDeviceUtility {
public:
    explicit AudioDeviceUtilityWindows(int32_t id);
    ~AudioDeviceUtilityWindows() override;

    int32_t Init() override;

    // "Microsoft Windows 7 Service Pack 1 (build 7601), 64-bit" and the like; "" when the
    // version cannot be read or is older than Windows 2000.
    static std::string OsDescription();

private:
    std::mutex m_critSect;
    [[maybe_unused]] int32_t m_id;
    [[maybe_unused]] int m_lastError = 0;
};

}  // namespace webrtc
