/*
 * Runs the audio device module and the OS description helper against a simulated machine whose
 * Windows version, devices and API failures the tests choose. The parameterised test sets a
 * version first and only then creates a module, because the back end it expects depends on that
 * version; it then takes the module from AddRef, through calls refused before Init, to the final
 * Release. The other two tests cover how a failed enumeration reads through the module and how
 * version fields become text. The simulated machine is shared by the whole process, so each test
 * resets it before and after use.
 */
#include <gtest/gtest.h>

#include "framework/AVDevice/audio_device/AudioDeviceModuleImpl.h"
#include "framework/AVDevice/audio_device/win/AudioDeviceUtilityWindows.h"
#include "framework/AVDevice/audio_device/win/AudioDeviceWindowsCore.h"
#include "platform/Machine.h"
#include "platform/SystemInfo.h"
#include "support/OsPresetNames.h"

namespace {

using kivsim::OsPreset;
using webrtc::AudioDeviceModule;
using webrtc::AudioDeviceModuleImpl;

struct PlatformCase {
    OsPreset preset;
    bool coreAudio;
    const char* description;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlatformCase; otherwise a failure would print the struct's raw bytes.
void PrintTo(const PlatformCase& c, std::ostream* os) { *os << kivsim::OsPresetName(c.preset); }

class ModuleOnPlatform : public ::testing::TestWithParam<PlatformCase> {
protected:
    void SetUp() override { kivsim::ResetMachine(); }
    void TearDown() override {
        // Counted before the reset, so that the number reflects what the test itself left behind.
        EXPECT_EQ(kivsim::LiveComObjects(), 0);
        kivsim::ResetMachine();
    }
};

TEST_P(ModuleOnPlatform, ChoosesTheBackEndByVersion) {
    const PlatformCase& c = GetParam();
    kivsim::SetOsVersion(c.preset);
    EXPECT_EQ(webrtc::AudioDeviceWindowsCore::CoreAudioIsSupported(), c.coreAudio);
    EXPECT_EQ(webrtc::AudioDeviceUtilityWindows::OsDescription(), c.description);

    AudioDeviceModule* module = AudioDeviceModuleImpl::Create(65635);
    ASSERT_NE(module, nullptr);
    // Create hands over an object that holds no reference yet: this AddRef makes the count 1, and
    // the Release at the end brings it back to 0.
    EXPECT_EQ(module->AddRef(), 1);
    // The starting value differs from both expected answers, so a call that returned 0 without
    // writing the layer would be noticed.
    webrtc::AudioLayer layer = webrtc::kPlatformDefaultAudio;
    ASSERT_EQ(module->ActiveAudioLayer(layer), 0);
    EXPECT_EQ(layer, c.coreAudio ? webrtc::kWindowsCoreAudio : webrtc::kWindowsWaveAudio);
    // The module's own layer changes only when it falls back to the Wave API.
    EXPECT_EQ(static_cast<AudioDeviceModuleImpl*>(module)->PlatformAudioLayer(),
              c.coreAudio ? webrtc::kPlatformDefaultAudio : webrtc::kWindowsWaveAudio);

    // Nothing reaches the back end before Init.
    EXPECT_EQ(module->RecordingDevices(), -1);
    EXPECT_FALSE(module->MicrophoneIsInitialized());
    // 77 is a marker: a refused read has to leave the caller's variable alone.
    uint32_t volume = 77;
    EXPECT_EQ(module->GetSpeakerVolume(volume), -1);
    EXPECT_EQ(volume, 77u);
    ASSERT_EQ(module->Init(), 0);
    EXPECT_EQ(module->Init(), 0);
    EXPECT_TRUE(module->Initialized());
    EXPECT_EQ(module->RecordingDevices(), 1);  // both back ends see the one microphone
    EXPECT_EQ(module->LastError(), 0);
    EXPECT_EQ(module->Release(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Presets, ModuleOnPlatform,
    ::testing::Values(
        PlatformCase{OsPreset::kWindowsXpSp3, false, "Microsoft Windows XP Professional Service Pack 3 (build 2600)"},
        PlatformCase{OsPreset::kWindowsVistaRtm, false, "Microsoft Windows Vista  (build 6000), 64-bit"},
        PlatformCase{OsPreset::kWindowsVistaSp1, true, "Microsoft Windows Vista  Service Pack 1 (build 6001), 64-bit"},
        PlatformCase{OsPreset::kWindows7Sp1, true, "Microsoft Windows 7  Service Pack 1 (build 7601), 64-bit"}),
    kivsim::OsPresetCaseName());

TEST(AudioDeviceModuleCounts, ABackEndFailureReadsAsItsUint16Form) {
    kivsim::ResetMachine();
    AudioDeviceModule* module = AudioDeviceModuleImpl::Create(65635);
    ASSERT_NE(module, nullptr);
    module->AddRef();
    ASSERT_EQ(module->Init(), 0);
    EXPECT_EQ(module->PlayoutDevices(), 1);
    // The count of 2 covers the two enumerations below, one for each data flow.
    kivsim::InjectFailure("IMMDeviceEnumerator::EnumAudioEndpoints", E_FAIL, 2);
    // The back end's -1 converted to an unsigned 16-bit number is 65536 - 1 = 65535. A failure
    // after Init therefore looks like a large positive count, unlike the plain -1 given before
    // Init.
    EXPECT_EQ(module->RecordingDevices(), 65535);
    EXPECT_EQ(module->PlayoutDevices(), 65535);
    EXPECT_EQ(module->Release(), 0);
    EXPECT_EQ(kivsim::LiveComObjects(), 0);
    kivsim::ResetMachine();
}

TEST(OsDescription, ServersEditionsAndArchitectures) {
    kivsim::ResetMachine();
    struct Case {
        DWORD major, minor;
        BYTE productType;
        WORD suite;
        WORD architecture;
        bool native;
        const char* expected;
    };
    // The comparison is exact, double blanks included. The 5.x rows show no bit width even though
    // an architecture is set, and an unlisted version such as 10.0 keeps the prefix without a
    // product name.
    const Case cases[] = {
        {6, 1, VER_NT_SERVER, 0, PROCESSOR_ARCHITECTURE_INTEL, true, "Microsoft Windows Server 2008 R2  (build 1), 32-bit"},
        {6, 0, VER_NT_SERVER, 0, PROCESSOR_ARCHITECTURE_UNKNOWN, false, "Microsoft Windows Server 2008  (build 1)"},
        {5, 1, VER_NT_WORKSTATION, VER_SUITE_PERSONAL, PROCESSOR_ARCHITECTURE_AMD64, true,
         "Microsoft Windows XP Home Edition (build 1)"},
        {5, 0, VER_NT_SERVER, VER_SUITE_DATACENTER, PROCESSOR_ARCHITECTURE_INTEL, true,
         "Microsoft Windows 2000 Datacenter Server (build 1)"},
        {5, 0, VER_NT_SERVER, VER_SUITE_ENTERPRISE, PROCESSOR_ARCHITECTURE_INTEL, true,
         "Microsoft Windows 2000 Advanced Server (build 1)"},
        {5, 2, VER_NT_SERVER, 0, PROCESSOR_ARCHITECTURE_INTEL, true, "Microsoft Windows Server 2003 (build 1)"},
        {10, 0, VER_NT_WORKSTATION, 0, PROCESSOR_ARCHITECTURE_IA64, true, "Microsoft  (build 1), 64-bit"},
        {4, 0, VER_NT_WORKSTATION, 0, PROCESSOR_ARCHITECTURE_INTEL, true, ""},
    };
    for (const Case& c : cases) {
        kivsim::OsVersion v;
        v.major = c.major;
        v.minor = c.minor;
        v.build = 1;
        v.servicePack = "";
        v.productType = c.productType;
        v.suiteMask = c.suite;
        v.processorArchitecture = c.architecture;
        v.hasNativeSystemInfo = c.native;
        kivsim::SetOsVersion(v);
        EXPECT_EQ(webrtc::AudioDeviceUtilityWindows::OsDescription(), c.expected) << c.major << "." << c.minor;
    }
    // 0 is how GetVersionExW itself reports failure; the description is then empty, as for version
    // 4.0.
    kivsim::InjectFailure("GetVersionExW", 0);
    EXPECT_EQ(webrtc::AudioDeviceUtilityWindows::OsDescription(), "");
    kivsim::ResetMachine();
}

}  // namespace
