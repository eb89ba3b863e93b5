/*
 * Checks the simulated system calls for version, modules and error texts, together with the
 * failure injection and the text conversion that other tests build on. The version tests run once
 * per OS preset: each sets the preset, reads it back with GetVersionExW and then puts a "6.0
 * without service pack or older" question to VerifyVersionInfoW. Version, injected failures and
 * call counts belong to one shared machine, so the fixture resets it before and after each test.
 * The WideText test needs no machine and uses no fixture.
 */
#include <gtest/gtest.h>

#include "platform/Machine.h"
#include "platform/SystemInfo.h"
#include "platform/WideText.h"
#include "support/OsPresetNames.h"

namespace {

using kivsim::OsPreset;

class SystemInfoTest : public ::testing::Test {
protected:
    void SetUp() override { kivsim::ResetMachine(); }
    void TearDown() override { kivsim::ResetMachine(); }
};

// One row of the preset table: the numbers and service pack text that GetVersionExW should report,
// and the expected answer to the version comparison.
struct VersionCase {
    OsPreset preset;
    DWORD major, minor, build;
    WORD servicePackMajor;
    const char* servicePack;
    bool atMostVistaRtm;  // "version <= 6.0 with service pack <= 0.0", compared hierarchically
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the preset's name for a
// row instead of its raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << kivsim::OsPresetName(c.preset); }

class VersionPresets : public SystemInfoTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionPresets, ReportedAndComparedLikeTheSystem) {
    const VersionCase& c = GetParam();
    kivsim::SetOsVersion(c.preset);

    OSVERSIONINFOEXW info{};
    // The size field tells the call which of the two record layouts it gets, so it has to be set
    // before the call.
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, c.major);
    EXPECT_EQ(info.dwMinorVersion, c.minor);
    EXPECT_EQ(info.dwBuildNumber, c.build);
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(info.wServicePackMajor, c.servicePackMajor);
    EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
    EXPECT_EQ(WideToAnsi(info.szCSDVersion), c.servicePack);

    // Fields left at zero count as well: the wanted version is 6.0 with service pack 0.0.
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof(want);
    want.dwMajorVersion = 6;
    want.wProductType = VER_NT_WORKSTATION;
    DWORDLONG mask = 0;
    // The comparison stops at the first field that differs. XP is 5.1, and 5 < 6 settles it
    // despite service pack 3. Vista SP1 ties on 6.0 and then fails on 1 > 0, and Windows 7 fails
    // already on its minor version.
    for (DWORD type : {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR, VER_SERVICEPACKMINOR})
        mask = VerSetConditionMask(mask, type, VER_LESS_EQUAL);
    mask = VerSetConditionMask(mask, VER_PRODUCT_TYPE, VER_EQUAL);
    // The type bits select the fields to compare, while the mask built above holds the operator
    // for each; a field needs both.
    const DWORD types =
        VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR | VER_PRODUCT_TYPE;
    EXPECT_EQ(VerifyVersionInfoW(&want, types, mask) != FALSE, c.atMostVistaRtm);
    if (!c.atMostVistaRtm) {
        EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
    }

    // A server of the same version never matches a workstation condition.
    kivsim::OsVersion server = kivsim::PresetVersion(c.preset);
    // Only the product type changes. For XP SP3 and Vista RTM this alone turns a match into a
    // mismatch.
    server.productType = VER_NT_SERVER;
    kivsim::SetOsVersion(server);
    EXPECT_FALSE(VerifyVersionInfoW(&want, types, mask));
}

// XP SP3 has a higher service pack than 6.0 SP0 but a lower version: only a hierarchical
// comparison puts it below.
INSTANTIATE_TEST_SUITE_P(Presets, VersionPresets,
                         ::testing::Values(VersionCase{OsPreset::kWindowsXpSp3, 5, 1, 2600, 3, "Service Pack 3", true},
                                           VersionCase{OsPreset::kWindowsVistaRtm, 6, 0, 6000, 0, "", true},
                                           VersionCase{OsPreset::kWindowsVistaSp1, 6, 0, 6001, 1, "Service Pack 1", false},
                                           VersionCase{OsPreset::kWindows7Sp1, 6, 1, 7601, 1, "Service Pack 1", false}),
                         kivsim::OsPresetCaseName());

TEST_F(SystemInfoTest, ShortRecordBadSizeAndInjectedFailure) {
    // The shorter record without the service pack numbers is accepted too, told apart by its size.
    OSVERSIONINFOW shortInfo{};
    shortInfo.dwOSVersionInfoSize = sizeof(shortInfo);
    ASSERT_TRUE(GetVersionExW(&shortInfo));
    EXPECT_EQ(shortInfo.dwMajorVersion, 6u);

    OSVERSIONINFOEXW info{};
    // 100 is the size of neither record, so the call is refused.
    info.dwOSVersionInfoSize = 100;
    EXPECT_FALSE(GetVersionExW(&info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    info.dwOSVersionInfoSize = sizeof(info);
    // The second argument is the value the failing call returns, here 0 for FALSE.
    kivsim::InjectFailure("GetVersionExW", 0);
    EXPECT_FALSE(GetVersionExW(&info));
    EXPECT_TRUE(GetVersionExW(&info));  // one failure only
    // The four calls are the short record, the bad size, the injected failure and the final
    // success: failed calls are counted as well.
    EXPECT_EQ(kivsim::CallCount("GetVersionExW"), 4);  // every call since the reset
}

TEST_F(SystemInfoTest, NativeSystemInfoCanBeMissing) {
    // The module is found by its upper-case name.
    HMODULE kernel = GetModuleHandleW(u"KERNEL32.DLL");
    ASSERT_NE(kernel, nullptr);
    EXPECT_NE(GetProcAddress(kernel, "GetNativeSystemInfo"), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"nosuch.dll"), nullptr);

    kivsim::OsVersion v = kivsim::GetOsVersion();
    v.hasNativeSystemInfo = false;
    kivsim::SetOsVersion(v);
    // The module handle stays usable; only the lookup of this one function now gives null. Code
    // that finds it missing can still fall back to GetSystemInfo, as below.
    EXPECT_EQ(GetProcAddress(kernel, "GetNativeSystemInfo"), nullptr);
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
}

TEST_F(SystemInfoTest, FailureInjectionSkipsAndRepeats) {
    // The arguments after the name are the result 7, two failures and one call to skip first. Call
    // 1 passes, calls 2 and 3 fail with 7, and call 4 passes again.
    kivsim::InjectFailure("SomeCall", 7, 2, 1);
    long long result = 0;
    EXPECT_FALSE(kivsim::detail::TakeFailure("SomeCall", &result));
    EXPECT_TRUE(kivsim::detail::TakeFailure("SomeCall", &result));
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(kivsim::detail::TakeFailure("SomeCall", &result));
    EXPECT_FALSE(kivsim::detail::TakeFailure("SomeCall", &result));

    // With kAlways the failure does not wear off by use; it lasts until ClearFailures.
    kivsim::InjectFailure("Other", E_OUTOFMEMORY, kivsim::kAlways);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(kivsim::detail::TakeHResult("Other"), E_OUTOFMEMORY);
    kivsim::ClearFailures();
    EXPECT_EQ(kivsim::detail::TakeHResult("Other"), S_OK);
}

TEST_F(SystemInfoTest, ErrorTexts) {
    WCHAR text[64];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(E_NOTFOUND), 1033, text, 64, nullptr);
    // The returned length leaves out the terminator but includes the line break that ends system
    // messages.
    EXPECT_EQ(WideToAnsi(std::u16string_view(text, n)), "Element not found.\r\n");
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345678u, 1033, text, 64, nullptr), 0u);
    // A small buffer gets a cut, terminated text.
    n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_NOTFOUND), 1033, text, 5, nullptr);
    // Five units hold four characters and the terminator, and the result counts just the
    // characters.
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(WideToAnsi(text), "Elem");
}

TEST(WideText, RoundTripsAndCuts) {
    const std::string text = "Mikrofon \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x8E\xA4";  // ä € 🎤
    // "Mikrofon " gives 9 units, the umlaut, a space, the euro sign and another space bring it to
    // 13, and the microphone symbol adds two.
    std::u16string wide = AnsiToWide(text);
    EXPECT_EQ(wide.size(), 15u);  // the last one is a surrogate pair
    EXPECT_EQ(WideToAnsi(wide), text);

    WCHAR buffer[15];
    CopyWide(buffer, 15, wide);  // 14 units fit: the pair would be split, so it is left out
    EXPECT_EQ(WideLength(buffer), 13u);
    // The lone surrogate becomes the replacement character U+FFFD, three bytes in UTF-8, and the
    // text after it is kept.
    EXPECT_EQ(WideToAnsi(u"\xD800x"), "\xEF\xBF\xBDx");  // a lone surrogate
}

}  // namespace
