/*
 * Builds a one-line description of the running Windows system from its version record, service
 * pack, build number and processor type, and logs it once when the module is initialised. The text
 * is put together in UTF-16 and converted to the ANSI code page at the end. Nothing here
 * influences which audio back end is used.
 */
#include "framework/AVDevice/audio_device/win/AudioDeviceUtilityWindows.h"

#include <cstdio>

#include "common/KIVLog.h"
#include "platform/SystemInfo.h"
#include "platform/WideText.h"

namespace webrtc {

namespace {
// Limit in UTF-16 units, applied before the conversion to ANSI.
constexpr std::size_t kMaxOsText = 256;
using GetNativeSystemInfoFn = void (*)(SYSTEM_INFO*);
}  // namespace

AudioDeviceUtilityWindows::AudioDeviceUtilityWindows(int32_t id) : m_id(id) {
    KIV_LOG(1, "%s created", KIV_FUNCTION_NAME);
}

AudioDeviceUtilityWindows::~AudioDeviceUtilityWindows() { KIV_LOG(1, "%s destroyed", KIV_FUNCTION_NAME); }

// Each part is appended in reading order: product, service pack, build, then 32-bit or 64-bit.
// Version 6.1 on a workstation starts as "Microsoft Windows 7 ", on a server as "Microsoft Windows
// Server 2008 R2 ".
std::string AudioDeviceUtilityWindows::OsDescription() {
    OSVERSIONINFOEXW osvi{};
    osvi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    if (!GetVersionExW(&osvi)) return "";
    if (osvi.dwPlatformId != VER_PLATFORM_WIN32_NT || osvi.dwMajorVersion < 5) return "";

    std::u16string text = u"Microsoft ";
    const bool workstation = osvi.wProductType == VER_NT_WORKSTATION;
    if (osvi.dwMajorVersion == 6 && osvi.dwMinorVersion == 0) {
        text += workstation ? u"Windows Vista " : u"Windows Server 2008 ";
    } else if (osvi.dwMajorVersion == 6 && osvi.dwMinorVersion == 1) {
        text += workstation ? u"Windows 7 " : u"Windows Server 2008 R2 ";
    } else if (osvi.dwMajorVersion == 5 && osvi.dwMinorVersion == 2) {
        text += u"Windows Server 2003";
    } else if (osvi.dwMajorVersion == 5 && osvi.dwMinorVersion == 1) {
        text += u"Windows XP ";
        text += (osvi.wSuiteMask & VER_SUITE_PERSONAL) ? u"Home Edition" : u"Professional";
    } else if (osvi.dwMajorVersion == 5 && osvi.dwMinorVersion == 0) {
        text += u"Windows 2000 ";
        if (workstation) text += u"Professional";
        else if (osvi.wSuiteMask & VER_SUITE_DATACENTER) text += u"Datacenter Server";
        else if (osvi.wSuiteMask & VER_SUITE_ENTERPRISE) text += u"Advanced Server";
        else text += u"Server";
    }
    std::u16string servicePack(osvi.szCSDVersion, WideLength(osvi.szCSDVersion));
    if (!servicePack.empty()) text += u" " + servicePack;
    char build[32];
    std::snprintf(build, sizeof(build), " (build %d)", static_cast<int>(osvi.dwBuildNumber));
    text += AnsiToWide(build);

    SYSTEM_INFO si{};
    // Looked up at run time, since the oldest systems accepted here do not export it. It matters
    // to a 32-bit process on 64-bit Windows, where GetSystemInfo describes the emulated 32-bit
    // processor.
    auto native = reinterpret_cast<GetNativeSystemInfoFn>(
        GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "GetNativeSystemInfo"));
    if (native) native(&si);
    else GetSystemInfo(&si);
    if (osvi.dwMajorVersion > 5) {
        if (si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
            si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64)
            text += u", 64-bit";
        else if (si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL)
            text += u", 32-bit";
    }
    if (text.size() > kMaxOsText) text.resize(kMaxOsText);
    std::string ansi = WideToAnsi(text);
    return ansi.empty() ? "Could not get OS info" : ansi;
}

// Returns 0 even when there is no description: an unreadable version is no reason to fail.
int32_t AudioDeviceUtilityWindows::Init() {
    std::string description = OsDescription();
    if (!description.empty()) KIV_LOG(1, "OS info: %s\n", description.c_str());
    return 0;
}

}  // namespace webrtc
