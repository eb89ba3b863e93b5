// Lists the video input devices that DirectShow offers: their friendly names and unique ids
// (the device path, or the name when there is none), leaving out screen recorders and the VFW
// face of virtual camera adapters. Index -1 is the pseudo device for screen capture.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/DirectShowEnum.h"

namespace webrtc::videocapturemodule {

class DeviceInfoDS {
public:
    // The object, initialised, or null when the system device enumerator cannot be made.
    static DeviceInfoDS* Create(int32_t id);

    DeviceInfoDS();
    virtual ~DeviceInfoDS();
    DeviceInfoDS(const DeviceInfoDS&) = delete;
    DeviceInfoDS& operator=(const DeviceInfoDS&) = delete;

    int32_t Init();
    virtual uint32_t NumberOfDevices();
    // 0 when the index is below the count (or -1), else -1.
    virtual int32_t GetDeviceName(int32_t deviceNumber, std::string& deviceName, std::string& deviceUniqueId,
                                  char* productUniqueIdUTF8 = nullptr, uint32_t productUniqueIdUTF8Length = 0);

    // The bus, vendor and product part of a USB device path; empty when the path has none.
    static void GetProductId(const char* devicePath, char* productUniqueIdUTF8, uint32_t productUniqueIdUTF8Length);

    static constexpr const char* kScreenCaptureName = "#Native Screen Capture";

private:
    // Walks the whole category; returns the number of devices counted, or -1 when the wanted
    // device's id comes out empty.
    int32_t GetDeviceInfo(int32_t deviceNumber, std::string& deviceName, std::string& deviceUniqueId,
                          char* productUniqueIdUTF8, uint32_t productUniqueIdUTF8Length);

    ICreateDevEnum* m_dsDevEnum = nullptr;
    IEnumMoniker* m_dsMonikerDevEnum = nullptr;
    bool m_CoUninitializeIsRequired = true;
    std::mutex m_mutex;
};

}  // namespace webrtc::videocapturemodule
