/*
 * Answers version, processor, module and error-text queries from one simulated OS version kept
 * behind a mutex. SetOsVersion replaces that record and GetOsVersion returns a copy, so a query
 * works on one consistent snapshot without holding the lock. VerifyVersionInfoW reads conditions
 * in the three-bit layout that VerSetConditionMask writes. GetProcAddress tries the system
 * module's own entry, then the lookup stored by RegisterModule. Version, module and entry-point
 * failures leave a code in a per-thread last error, which nothing here clears on success.
 */
#include "platform/SystemInfo.h"

#include <array>
#include <map>
#include <mutex>

#include "platform/Machine.h"
#include "platform/WideText.h"

namespace {

struct VersionState {
    std::mutex mutex;
    kivsim::OsVersion version;
};

// Built on first use, so a static initialiser elsewhere can set or read the version before this
// unit's own globals exist.
VersionState& State() {
    static VersionState state;
    return state;
}

thread_local DWORD t_lastError = 0;

// Fake module handles: the executable and the system module.
HMODULE const kExeModule = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x140000000ull));
HMODULE const kKernelModule = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x7FF800000000ull));

// A template because the short and extended records are unrelated types that share these field
// names. The size field stays as the caller set it.
template <class Info>
void FillVersion(Info* info, const kivsim::OsVersion& v) {
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = v.platformId;
    CopyWide(info->szCSDVersion, 128, AnsiToWide(v.servicePack));
}

// Three bits per type, at three times the type's bit position.
int TypeSlot(DWORD type) {
    // Only a single bit matches: VER_MAJORVERSION | VER_MINORVERSION is 3, equals no power of two
    // and gives -1.
    for (int bit = 0; bit < 8; ++bit) {
        if (type == (1u << bit)) return bit;
    }
    return -1;
}

// VER_MAJORVERSION (2) has slot 1, so a mask of 0x18 yields (0x18 >> 3) & 7 = 3,
// VER_GREATER_EQUAL. An unknown type yields 0, which Compare answers with false.
BYTE ConditionOf(ULONGLONG mask, DWORD type) {
    int slot = TypeSlot(type);
    return slot < 0 ? 0 : static_cast<BYTE>((mask >> (3 * slot)) & 7);
}

// `have` is the system's value and `want` the caller's; swapping them reverses the order
// conditions. With have 0x0100 and want 0x0300, VER_AND fails because one wanted bit is absent,
// while VER_OR passes.
bool Compare(ULONGLONG have, ULONGLONG want, BYTE condition) {
    switch (condition) {
        case VER_EQUAL: return have == want;
        case VER_GREATER: return have > want;
        case VER_GREATER_EQUAL: return have >= want;
        case VER_LESS: return have < want;
        case VER_LESS_EQUAL: return have <= want;
        case VER_AND: return (have & want) == want;
        case VER_OR: return (have & want) != 0;
        default: return false;
    }
}

// Folds ASCII letters only. The final test needs both texts to end together, so a mere prefix such
// as "kernel32" does not equal "kernel32.dll".
bool EqualNoCase(const std::u16string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? static_cast<char16_t>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != static_cast<char16_t>(y)) return false;
    }
    return i == a.size() && !b[i];
}

void FillSystemInfo(SYSTEM_INFO* info, WORD architecture) {
    if (!info) return;
    *info = SYSTEM_INFO{};
    info->wProcessorArchitecture = architecture;
    info->dwPageSize = 4096;
    // Four set bits, one for each of the four processors reported below; the two values must
    // change together.
    info->dwActiveProcessorMask = 0xF;
    info->dwNumberOfProcessors = 4;
    info->dwAllocationGranularity = 65536;
}

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

BOOL GetVersionExW(OSVERSIONINFOW* info) {
    if (kivsim::detail::TakeFailure("GetVersionExW")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    kivsim::OsVersion v = kivsim::GetOsVersion();
    // The caller must set the size beforehand: 284 selects this branch and 276 the short one. The
    // extended fields may be written only here, since a 276-byte record ends before them.
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(info);
        FillVersion(ex, v);
        ex->wServicePackMajor = v.servicePackMajor;
        ex->wServicePackMinor = v.servicePackMinor;
        ex->wSuiteMask = v.suiteMask;
        ex->wProductType = v.productType;
        ex->wReserved = 0;
        return TRUE;
    }
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOW)) {
        FillVersion(info, v);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// The cast relies on both records starting with the same fields. The size still decides, so an
// extended record that states 276 gets just its short part filled.
BOOL GetVersionExW(OSVERSIONINFOEXW* info) { return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(info)); }

// Clears a slot before setting it, so a repeated call replaces the condition instead of mixing
// bits. From 0, VER_MAJORVERSION with condition 3 gives 0x18; adding VER_MINORVERSION with 3 gives
// 0x1B.
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
    for (int bit = 0; bit < 8; ++bit) {
        if (!(typeMask & (1u << bit))) continue;
        conditionMask &= ~(ULONGLONG{7} << (3 * bit));
        conditionMask |= ULONGLONG{static_cast<BYTE>(condition & 7)} << (3 * bit);
    }
    return conditionMask;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask) {
    if (!info || typeMask == 0 || conditionMask == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    kivsim::OsVersion v = kivsim::GetOsVersion();
    bool match = true;

    // Version and service pack form one number, compared at once with the condition of the
    // highest part that is asked for.
    struct Part {
        DWORD type;
        ULONGLONG have;
        ULONGLONG want;
    };
    // Listed from most to least significant; the loop below depends on this order.
    const std::array<Part, 4> parts{{
        {VER_MAJORVERSION, v.major, info->dwMajorVersion},
        {VER_MINORVERSION, v.minor, info->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, v.servicePackMajor, info->wServicePackMajor},
        {VER_SERVICEPACKMINOR, v.servicePackMinor, info->wServicePackMinor},
    }};
    BYTE condition = 0;
    int order = 0;  // -1 have < want, 0 equal, 1 have > want, over the parts asked for
    for (const Part& part : parts) {
        if (!(typeMask & part.type)) continue;
        // The first requested part that has a condition supplies it for the whole comparison.
        if (condition == 0) condition = ConditionOf(conditionMask, part.type);
        // The first difference decides. For system 6.1 and wanted 5.2 the major part sets 1, and
        // the smaller minor part no longer counts.
        if (order == 0 && part.have != part.want) order = part.have < part.want ? -1 : 1;
    }
    // Shifts -1, 0, 1 to 0, 1, 2 for the unsigned comparison with 1: equal versions give 1 >= 1,
    // which satisfies VER_GREATER_EQUAL.
    if (condition != 0) match = Compare(static_cast<ULONGLONG>(order + 1), 1, condition);

    // From here each field uses its own condition, and the first mismatch skips the rest. A field
    // requested without a condition gets 0 and does not match.
    if (match && (typeMask & VER_BUILDNUMBER))
        match = Compare(v.build, info->dwBuildNumber, ConditionOf(conditionMask, VER_BUILDNUMBER));
    if (match && (typeMask & VER_PLATFORMID))
        match = Compare(v.platformId, info->dwPlatformId, ConditionOf(conditionMask, VER_PLATFORMID));
    if (match && (typeMask & VER_PRODUCT_TYPE))
        match = Compare(v.productType, info->wProductType, ConditionOf(conditionMask, VER_PRODUCT_TYPE));
    if (match && (typeMask & VER_SUITENAME))
        match = Compare(v.suiteMask, info->wSuiteMask, ConditionOf(conditionMask, VER_SUITENAME));

    if (!match) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}

void GetSystemInfo(SYSTEM_INFO* info) {
    // A 64-bit process sees its own architecture here as well.
    FillSystemInfo(info, kivsim::GetOsVersion().processorArchitecture);
}

void GetNativeSystemInfo(SYSTEM_INFO* info) { FillSystemInfo(info, kivsim::GetOsVersion().processorArchitecture); }

HMODULE GetModuleHandleW(LPCWSTR name) {
    if (!name) return kExeModule;
    if (EqualNoCase(std::u16string(name), "kernel32.dll") || EqualNoCase(std::u16string(name), "kernel32"))
        return kKernelModule;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

namespace {
struct ModuleTable {
    std::mutex mutex;
    std::map<HMODULE, kivsim::detail::ProcLookup> lookups;
};
ModuleTable& Modules() {
    static ModuleTable table;
    return table;
}
}  // namespace

void kivsim::detail::RegisterModule(HMODULE module, ProcLookup lookup) {
    ModuleTable& t = Modules();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.lookups[module] = lookup;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (module == kKernelModule && name && std::string_view(name) == "GetNativeSystemInfo" &&
        kivsim::GetOsVersion().hasNativeSystemInfo) {
        return reinterpret_cast<FARPROC>(&GetNativeSystemInfo);
    }
    if (name) {
        // The pointer is copied under the lock and called after its release, so a lookup may
        // itself use the module table without deadlocking on the mutex.
        kivsim::detail::ProcLookup lookup = nullptr;
        {
            ModuleTable& t = Modules();
            std::lock_guard<std::mutex> lock(t.mutex);
            auto it = t.lookups.find(module);
            if (it != t.lookups.end()) lookup = it->second;
        }
        if (FARPROC proc = lookup ? lookup(name) : nullptr) return proc;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

DWORD FormatMessageW(DWORD flags, const void*, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, void*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer || size == 0) return 0;
    struct Text {
        HRESULT code;
        const char* text;
    };
    static constexpr Text kTexts[] = {
        {S_OK, "The operation completed successfully.\r\n"},
        {E_FAIL, "Unspecified error\r\n"},
        {E_NOTIMPL, "Not implemented\r\n"},
        {E_NOINTERFACE, "No such interface supported\r\n"},
        {E_POINTER, "Invalid pointer\r\n"},
        {E_UNEXPECTED, "Catastrophic failure\r\n"},
        {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation.\r\n"},
        {E_INVALIDARG, "The parameter is incorrect.\r\n"},
        {E_NOTFOUND, "Element not found.\r\n"},
        {REGDB_E_CLASSNOTREG, "Class not registered\r\n"},
        {CO_E_NOTINITIALIZED, "CoInitialize has not been called.\r\n"},
        {RPC_E_CHANGED_MODE, "Cannot change thread mode after it is set.\r\n"},
    };
    for (const Text& t : kTexts) {
        // HRESULT is signed, so the cast makes a failure code such as 0x80004005 comparable with
        // the unsigned message id.
        if (static_cast<DWORD>(t.code) != messageId) continue;
        std::u16string text = AnsiToWide(t.text);
        CopyWide(buffer, size, text);
        // Counted from the buffer, so a cut text reports what was written: a size of 5 gives 4
        // characters plus the terminator.
        return static_cast<DWORD>(WideLength(buffer));
    }
    return 0;
}

namespace kivsim {

// Starts from the defaults of OsVersion and changes only version and service-pack fields; suite,
// product type, architecture and hasNativeSystemInfo keep their defaults in each preset.
OsVersion PresetVersion(OsPreset preset) {
    OsVersion v;  // Windows 7 SP1
    switch (preset) {
        case OsPreset::kWindowsXpSp3:
            v.major = 5;
            v.minor = 1;
            v.build = 2600;
            v.servicePack = "Service Pack 3";
            v.servicePackMajor = 3;
            break;
        case OsPreset::kWindowsVistaRtm:
            v.major = 6;
            v.minor = 0;
            v.build = 6000;
            v.servicePack = "";
            v.servicePackMajor = 0;
            break;
        case OsPreset::kWindowsVistaSp1:
            v.major = 6;
            v.minor = 0;
            v.build = 6001;
            v.servicePack = "Service Pack 1";
            v.servicePackMajor = 1;
            break;
        case OsPreset::kWindows7Sp1: break;
    }
    return v;
}

void SetOsVersion(OsPreset preset) { SetOsVersion(PresetVersion(preset)); }

void SetOsVersion(const OsVersion& version) {
    VersionState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.version = version;
}

// The returned copy is made before the lock is released, so no caller sees a half-replaced record.
OsVersion GetOsVersion() {
    VersionState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.version;
}

}  // namespace kivsim
