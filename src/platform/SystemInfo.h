// Version and system information, modules and error texts: the calls our code makes, over a
// simulated operating system whose version a test chooses (before kiv::Init) from presets.
#pragma once

#include <string>

#include "platform/WinTypes.h"

constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;
constexpr WORD VER_SUITE_ENTERPRISE = 0x0002;
constexpr WORD VER_SUITE_DATACENTER = 0x0080;
constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;
constexpr WORD VER_SUITE_PERSONAL = 0x0200;

// Type bits of VerifyVersionInfoW and VerSetConditionMask.
constexpr DWORD VER_MINORVERSION = 0x0000001;
constexpr DWORD VER_MAJORVERSION = 0x0000002;
constexpr DWORD VER_BUILDNUMBER = 0x0000004;
constexpr DWORD VER_PLATFORMID = 0x0000008;
constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
constexpr DWORD VER_SUITENAME = 0x0000040;
constexpr DWORD VER_PRODUCT_TYPE = 0x0000080;
// Conditions.
constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;
constexpr BYTE VER_AND = 6;
constexpr BYTE VER_OR = 7;

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284, "version record sizes");

// Fills the record; its size field chooses the short or the extended form. Failure injection:
// "GetVersionExW".
BOOL GetVersionExW(OSVERSIONINFOW* info);
BOOL GetVersionExW(OSVERSIONINFOEXW* info);
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);
// Compares major, minor, service-pack major and minor hierarchically (with the condition given
// for the highest of them in the mask), the other fields one by one. FALSE with
// ERROR_OLD_WIN_VERSION when the system does not match.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask);

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};

void GetSystemInfo(SYSTEM_INFO* info);
void GetNativeSystemInfo(SYSTEM_INFO* info);

// The host executable for null, "kernel32.dll" (any case) for the system module; null with
// ERROR_MOD_NOT_FOUND for any other name.
HMODULE GetModuleHandleW(LPCWSTR name);
// The system module offers "GetNativeSystemInfo" unless the simulated system lacks it.
FARPROC GetProcAddress(HMODULE module, const char* name);

namespace kivsim::detail {
// Libraries that other stand-ins simulate (LoadLibraryW): GetProcAddress on `module` asks
// `lookup` for the entry point of that name.
using ProcLookup = FARPROC (*)(const char* name);
void RegisterModule(HMODULE module, ProcLookup lookup);
}  // namespace kivsim::detail

constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
// System texts of the common result codes; 0 (nothing written) for an unknown code.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments);

namespace kivsim {

enum class OsPreset { kWindowsXpSp3, kWindowsVistaRtm, kWindowsVistaSp1, kWindows7Sp1 };

struct OsVersion {
    DWORD major = 6;
    DWORD minor = 1;
    DWORD build = 7601;
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    std::string servicePack = "Service Pack 1";
    WORD servicePackMajor = 1;
    WORD servicePackMinor = 0;
    WORD suiteMask = VER_SUITE_SINGLEUSERTS;
    BYTE productType = VER_NT_WORKSTATION;
    WORD processorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    bool hasNativeSystemInfo = true;  // whether kernel32 offers GetNativeSystemInfo
};

OsVersion PresetVersion(OsPreset preset);
void SetOsVersion(OsPreset preset);
void SetOsVersion(const OsVersion& version);
OsVersion GetOsVersion();

}  // namespace kivsim
