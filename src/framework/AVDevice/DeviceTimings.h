// The delays of the device manager and its watcher, named once, and the hooks that tests put
// in place of its parts. Production uses these values; tests change them through SetForTest.
#pragma once

#include <cstdint>

#include "common/TestableSettings.h"

namespace webrtc {
class AudioDeviceModule;
}

struct DeviceTimings : TestableSettings<DeviceTimings> {
    int settleDelayMs = 200;  // after a device notification, lets the system finish before we count
};

struct DeviceHooks : TestableSettings<DeviceHooks> {
    // How Init makes the audio device module; null: AudioDeviceModuleImpl::Create. Tests put a
    // module with a doctored back end here.
    using ModuleFactory = webrtc::AudioDeviceModule* (*)(int32_t id);
    ModuleFactory makeModule = nullptr;
};
