/*
 * Maps display indexes to devices and rectangles on the virtual desktop. An index is only a place
 * in the system's enumeration, so callers keep the device key from IsScreenValid and hand it back
 * to GetScreenRect, which compares it with the device now at that index.
 */
#include "desktop_capture/ScreenCaptureUtils.h"

#include <cstring>

#include "platform/Screen.h"

namespace webrtc {

namespace {
bool DisplayDevice(int64_t screen, DISPLAY_DEVICEW* device) {
    std::memset(device, 0, sizeof *device);
    device->cb = sizeof *device;
    return EnumDisplayDevicesW(nullptr, static_cast<DWORD>(screen), device, 0) != FALSE;
}
}  // namespace

bool GetScreenList(ScreenCapturer::ScreenList* screens) {
    DISPLAY_DEVICEW device;
    // Enumeration ends at the first index the system refuses. Detached devices are skipped but
    // still use up an index, so the list can have gaps, such as 0 and 2.
    for (int64_t index = 0; DisplayDevice(index, &device); ++index) {
        if (device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) screens->push_back(index);
    }
    return true;
}

bool IsScreenValid(int64_t screen, std::u16string* device_key) {
    if (screen == -1) {
        *device_key = u"";
        return true;
    }
    DISPLAY_DEVICEW device;
    // Negative values are refused before the cast to DWORD would turn them into huge indexes. On
    // failure the caller's key is left untouched.
    if (screen < 0 || !DisplayDevice(screen, &device)) return false;
    *device_key = device.DeviceKey;
    return true;
}

DesktopRect GetScreenRect(int64_t screen, const std::u16string& device_key) {
    if (screen == -1) {
        return DesktopRect::MakeXYWH(GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                                     GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN));
    }
    DISPLAY_DEVICEW device;
    if (screen < 0 || !DisplayDevice(screen, &device) || device_key != device.DeviceKey) return DesktopRect();

    DEVMODEW mode;
    std::memset(&mode, 0, sizeof mode);
    mode.dmSize = sizeof mode;
    mode.dmDriverExtra = 0;
    if (!EnumDisplaySettingsExW(device.DeviceName, ENUM_CURRENT_SETTINGS, &mode, 0)) return DesktopRect();
    return DesktopRect::MakeXYWH(mode.dmPosition.x, mode.dmPosition.y, static_cast<int>(mode.dmPelsWidth),
                                 static_cast<int>(mode.dmPelsHeight));
}

}  // namespace webrtc
