// Display enumeration shared by the screen capturers and the cursor monitor.
#pragma once

#include <cstdint>
#include <string>

#include "desktop_capture/DesktopCapturer.h"

namespace webrtc {

// Appends every display index attached to the desktop; always true.
bool GetScreenList(ScreenCapturer::ScreenList* screens);
// -1 is valid with key ""; otherwise the display at that index, with its device key.
bool IsScreenValid(int64_t screen, std::u16string* device_key);
// The virtual screen for -1; else the display's position and size when its key is `device_key`;
// an empty rectangle when the display is unknown or its key differs.
DesktopRect GetScreenRect(int64_t screen, const std::u16string& device_key);

}  // namespace webrtc
