// The device stack's log lines, as the library writes them into kiv_logs/kiv_log.txt.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/KIVUtility.h"
#include "framework/AVDevice/DeviceChangeWatcher.h"
#include "framework/AVDevice/DeviceTimings.h"
#include "framework/AVDevice/audio_device/win/AudioDeviceWindowsCore.h"
#include "kiv/kiv.h"
#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/SystemInfo.h"
#include "support/TestSupport.h"

namespace {

// The file name is appended without a separator, so GetExeDir has to return a path that ends in
// one.
std::string LogPath() { return KIVUtility::UnicodeToAnsi(KIVUtility::GetExeDir()) + "kiv_logs/kiv_log.txt"; }

// The texts of the log's lines (what follows the last " | ").
std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    std::istringstream in(kivtest::ReadFile(LogPath()));
    std::string line;
    while (std::getline(in, line)) {
        // The last bar is used so that bars in the line's prefix do not matter; a message that
        // itself contained " | " would be reduced to its tail. The 3 skips the separator, and
        // lines without one are left out.
        std::size_t bar = line.rfind(" | ");
        if (bar != std::string::npos) texts.push_back(line.substr(bar + 3));
    }
    return texts;
}

// Compares whole texts, not parts of them, so trailing blanks and a carriage return count. The
// expected texts that end in "deviceIdx = 0  \r" depend on this.
bool Logged(const std::vector<std::string>& texts, const std::string& text) {
    for (const std::string& t : texts) {
        if (t == text) return true;
    }
    return false;
}

class DeviceLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        DeviceTimings timings;
        timings.settleDelayMs = 1;
        DeviceTimings::SetForTest(timings);
    }
    void TearDown() override { kivsim::ResetMachine(); }
    // One Init and UnInit on an emptied log; the texts logged.
    std::vector<std::string> FreshCycle() {
        // The log is emptied while the library is initialized, so the returned texts begin with
        // the shutdown of this first cycle and go on with the whole second one. Start-up lines can
        // therefore only come from the second Init.
        kiv::Init();
        kiv::ResetLog();
        kiv::UnInit();
        kiv::Init();
        kiv::UnInit();
        return LogTexts();
    }
    // Runs `body` between Init and UnInit on a fresh log; the texts logged.
    template <class Body>
    std::vector<std::string> Run(Body body) {
        kiv::Init();
        // Emptied after Init, so that a start-up line cannot satisfy an expectation meant for the
        // body. What UnInit logs is still included.
        kiv::ResetLog();
        body();
        kiv::UnInit();
        return LogTexts();
    }
};

TEST_F(DeviceLogTest, StartAndStop) {
    // No endpoints are set here, so the two friendly names expected below belong to the devices a
    // reset machine starts with.
    std::vector<std::string> texts = FreshCycle();
    for (const char* text : {"CAVDeviceHelper::CAVDeviceHelper() - ctor", "current platform is WIN32",
                             "Windows Core Audio APIs will be utilized",
                             "OS info: Microsoft Windows 7  Service Pack 1 (build 7601), 64-bit",
                             "friendly name: \"Speakers (High Definition Audio Device)\"",
                             "friendly name: \"Microphone (High Definition Audio Device)\"",
                             "webrtc::AudioDeviceModuleImpl::~AudioDeviceModuleImpl destroyed",
                             "CAVDeviceHelper::~CAVDeviceHelper() - dtor"}) {
        EXPECT_TRUE(Logged(texts, text)) << text;
    }
}

TEST_F(DeviceLogTest, OlderSystemsFallBackToWave) {
    // Has to be set before FreshCycle, because the choice between Core Audio and Wave is made
    // during Init. Vista without a service pack lies just below the required SP1.
    kivsim::SetOsVersion(kivsim::OsPreset::kWindowsVistaRtm);
    std::vector<std::string> texts = FreshCycle();
    EXPECT_TRUE(Logged(texts, "*** Windows Core Audio is only supported on Vista SP1 or later => will revert to the "
                              "Wave API ***"));
    EXPECT_TRUE(Logged(texts, "Windows Core Audio is *not* supported => Wave APIs will be utilized instead"));
}

TEST_F(DeviceLogTest, FailuresAreLoggedWithTheSystemsTexts) {
    // The id follows from the number and not from the name, so an empty name is enough to get the
    // id of microphone 1.
    const std::string mic = kivsim::MakeMicrophone("", 1).id;
    std::vector<std::string> texts = Run([&] {
        kiv::device::SetDevice(kiv::kDeviceMic, "nosuch");
        kiv::device::SetVolume(kiv::kDeviceMic, 256);
        kiv::device::SetVolume(kiv::kDeviceSpeaker, 256);
        // The list reads two items; the selection's own read fails.
        kivsim::InjectFailure("IMMDeviceCollection::Item", E_FAIL, 1, 2);
        kiv::device::SetDevice(kiv::kDeviceMic, mic.c_str());
        kivsim::SetAudioEndpoints({kivsim::MakeMicrophone("A", 1), kivsim::MakeMicrophone("B", 2)});
        // A core of its own is used because the exported SetDevice takes an id and offers no way
        // to pass a bad index. With two microphones the valid indexes are 0 and 1, which gives the
        // "[0,1]" in the expected text.
        webrtc::AudioDeviceWindowsCore core(1);
        core.SetRecordingDevice(uint16_t{3});
        // Selects by role instead of by index, so InitMicrophone has to ask for the default
        // endpoint, which is the call made to fail next.
        core.SetRecordingDevice(webrtc::kDefaultDevice);
        kivsim::InjectFailure("IMMDeviceEnumerator::GetDefaultAudioEndpoint", E_FAIL);
        core.InitMicrophone();
    });
    // E_FAIL is 0x80004005 and its system text is "Unspecified error", so both expected texts
    // follow from the injected failures.
    for (const std::string& text : std::vector<std::string>{
             "uniqueDeviceGUID not correct, Call SetCurrMicDeviceId(): return = S_FALSE",
             "SetMicVolume(volume=256)",
             "SetMicVolume() invalid argument",
             "SetSpeakerVolume() invalid argument",
             "SetCurrMicDeviceId\xEF\xBC\x9A" + mic + " failed.",
             "Core Audio method failed (hr=0x80004005",
             "Error details: Unspecified error",
             "device index is out of range [0,1]",
         }) {
        EXPECT_TRUE(Logged(texts, text)) << text;
    }
    // Lines of shared helpers carry the name of the operation that was called.
    EXPECT_TRUE(Logged(texts, "failed to initialize the capturing enpoint device"));
    // LogTexts cuts off the prefix that holds the operation name, so the file is read again line
    // by line. This loop would also pass if no such line existed; the Logged checks above rule
    // that out.
    std::istringstream in(kivtest::ReadFile(LogPath()));
    for (std::string line; std::getline(in, line);) {
        if (line.find("device index is out of range") != std::string::npos) {
            EXPECT_NE(line.find("::webrtc::AudioDeviceWindowsCore::SetRecordingDevice@"), std::string::npos) << line;
        }
        if (line.find("failed to initialize the capturing enpoint device") != std::string::npos) {
            EXPECT_NE(line.find("::webrtc::AudioDeviceWindowsCore::InitMicrophone@"), std::string::npos) << line;
        }
    }
}

// ResetLog comes after the first Init, so the default selections of that start are not in the log.
// What remains is two selections by index, then two by role from the second Init, while the
// "nosuch" calls open nothing.
TEST_F(DeviceLogTest, SharedSelectionLinesNameTheOperationCalled) {
    const kivsim::AudioEndpoint mic = kivsim::MakeMicrophone("Mic", 1);
    const kivsim::AudioEndpoint speaker = kivsim::MakeSpeaker("Speaker", 1);
    // With one microphone and one speaker each is first in its own list, hence "deviceIdx = 0" in
    // both expected texts.
    kivsim::SetAudioEndpoints({mic, speaker});
    kiv::Init();
    kiv::ResetLog();
    kiv::device::SetDevice(kiv::kDeviceMic, "nosuch");
    kiv::device::SetDevice(kiv::kDeviceSpeaker, "nosuch");
    kiv::device::SetDevice(kiv::kDeviceMic, mic.id.c_str());  // selections by index
    kiv::device::SetDevice(kiv::kDeviceSpeaker, speaker.id.c_str());
    kiv::UnInit();
    kiv::Init();  // selections by role
    kiv::UnInit();
    const std::vector<std::string> texts = LogTexts();
    for (const std::string& text : std::vector<std::string>{
             "uniqueDeviceGUID not correct, Call SetCurrMicDeviceId(): return = S_FALSE",
             "uniqueDeviceGUID not correct, Call SetSpeaker(): return = S_FALSE",
             "Enter HarlixMedia::SetCurrMicDeviceId():uniqueDeviceID = " + mic.id + ", deviceIdx = 0  \r",
             "Enter HarlixMedia::SetAudioOutDevice():uniqueDeviceID = " + speaker.id + ", deviceIdx = 0  \r",
         }) {
        EXPECT_TRUE(Logged(texts, text)) << text;
    }
    // The operation names stand in the part of the line that LogTexts removes, so from here on the
    // raw file is searched.
    std::string log = kivtest::ReadFile(LogPath());
    for (const char* line : {"::webrtc::CAVDeviceHelper::SetCurrMicDeviceId@",
                             "::webrtc::CAVDeviceHelper::SetCurrSpeakerDeviceId@",
                             "::webrtc::AudioDeviceWindowsCore::SetRecordingDevice@"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // Every friendly-name line names a selection operation.
    std::istringstream in(log);
    // The count keeps the loop from passing on a log that has no friendly-name lines at all.
    int friendlyNames = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("friendly name: ") == std::string::npos) continue;
        ++friendlyNames;
        EXPECT_TRUE(line.find("::webrtc::AudioDeviceWindowsCore::SetRecordingDevice@") != std::string::npos ||
                    line.find("::webrtc::AudioDeviceWindowsCore::SetPlayoutDevice@") != std::string::npos)
            << line;
    }
    EXPECT_EQ(friendlyNames, 4);  // the two chosen devices, then both defaults at the second start
    // The helpers log under the name of the operation that called them. One that used its own
    // function name would put it in the file and fail here.
    for (const char* helper : {"_SetCurrAudioId", "_SelectBy", "_LogFriendlyName"}) {
        EXPECT_EQ(log.find(helper), std::string::npos) << helper;
    }
}

TEST_F(DeviceLogTest, CameraListingTexts) {
    // The two cameras each cause one of the texts: the one without a path needs its name as the
    // id, and the one named like the recorder is skipped. The skip text has blanks around its
    // hyphens, unlike the camera name it refers to.
    kivsim::Camera noPath;
    noPath.friendlyName = "No Path";
    kivsim::SetCameras({noPath, kivsim::MakeUsbCamera("screen-capture-recorder", 2)});
    std::vector<std::string> texts = Run([] {
        tagKIVDEVICE* records = nullptr;
        int count = 0;
        kiv::device::GetDevices(kiv::kDeviceCamera, &records, count);
        // The caller owns the array that GetDevices hands out. Since records starts as null, the
        // delete is also valid if nothing was allocated.
        delete[] records;
    });
    EXPECT_TRUE(Logged(texts, "Ignore screen - capture - recorder"));
    EXPECT_TRUE(Logged(texts, "Failed to get deviceUniqueIdUTF8 using deviceNameUTF8"));
}

}  // namespace
