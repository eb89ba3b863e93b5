/*
 * Drives CAVDeviceHelper on the simulated machine: device lists, selection by id, volume scaling,
 * level metering and the life of the watcher window. Typically a test arranges endpoints, lets the
 * fixture create and initialize the manager, acts through it and reads the effect back from the
 * simulated device. DeviceHooks can replace the audio module by one with another volume range or
 * by none at all. Machine, hooks, timings and watcher pointers are global to the process, so these
 * tests cannot run side by side in it, and the manager must be gone before leaks are counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/AVDevice/DeviceChangeWatcher.h"
#include "framework/AVDevice/DeviceTimings.h"
#include "framework/AVDevice/audio_device/AudioDeviceModuleImpl.h"
#include "framework/AVDevice/audio_device/RefCountImpl.h"
#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/WinUser.h"
#include "support/TestSupport.h"

namespace {

using kivsim::AudioEndpoint;
using webrtc::CAVDeviceHelper;

class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        DeviceTimings timings;
        timings.settleDelayMs = 0;
        DeviceTimings::SetForTest(timings);
    }
    void TearDown() override {
        // The manager goes first because it holds COM objects and a window of its own, which the
        // counts below would otherwise report. The hooks and timings are put back only when
        // nothing uses them any more.
        m_manager.reset();
        DeviceHooks::SetForTest(DeviceHooks{});
        DeviceTimings::SetForTest(DeviceTimings{});
        EXPECT_EQ(kivsim::LiveComObjects(), 0);
        EXPECT_EQ(kivsim::LiveComAllocations(), 0);
        EXPECT_EQ(kivsim::ComInitializations(), 0);
        EXPECT_EQ(kivsim::LiveWindows(), 0);
        kivsim::ResetMachine();
    }
    // Call this before the manager is created and started, since a factory set later would not
    // affect a module that already exists. The other hooks keep their default values.
    static void UseModule(DeviceHooks::ModuleFactory factory) {
        DeviceHooks hooks;
        hooks.makeModule = factory;
        DeviceHooks::SetForTest(hooks);
    }
    // The fixture keeps ownership, so the reference is valid until TearDown. A failing Init is
    // recorded but does not stop the test, so tests that expect Init to fail create the manager
    // themselves.
    CAVDeviceHelper& Start() {
        m_manager = std::make_unique<CAVDeviceHelper>();
        EXPECT_EQ(m_manager->Init(), 0);
        return *m_manager;
    }
    // Needs a manager in m_manager. The result 0 is expected even without an audio module, where
    // the answer is an empty list and not an error.
    std::vector<tagKIVDEVICE> Mics() {
        std::vector<tagKIVDEVICE> list;
        EXPECT_EQ(m_manager->GetMicList(list), 0);
        return list;
    }

    std::unique_ptr<CAVDeviceHelper> m_manager;
};

TEST_F(DeviceManagerTest, ListsCarryIdsNamesAndTheDefault) {
    AudioEndpoint a = kivsim::MakeMicrophone("Mic A", 1);
    AudioEndpoint b = kivsim::MakeMicrophone("Mic B", 2);
    AudioEndpoint c = kivsim::MakeMicrophone("Mic C", 3);
    AudioEndpoint s = kivsim::MakeSpeaker("Speaker", 1);
    kivsim::SetAudioEndpoints({a, b, c, s});
    // The default is the middle one of three, so a list that simply marked its first or last entry
    // would fail.
    kivsim::SetDefaultAudioEndpoint(eCapture, b.id);
    CAVDeviceHelper& m = Start();

    std::vector<tagKIVDEVICE> mics = Mics();
    ASSERT_EQ(mics.size(), 3u);
    const AudioEndpoint* expected[] = {&a, &b, &c};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(mics[i].id, expected[i]->id.c_str());
        EXPECT_STREQ(mics[i].name, expected[i]->name.c_str());
        EXPECT_EQ(mics[i].isDefault, i == 1 ? 1 : 0);
    }
    std::vector<tagKIVDEVICE> speakers;
    ASSERT_EQ(m.GetSpeakerList(speakers), 0);
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_EQ(speakers[0].isDefault, 1);
    std::vector<tagKIVDEVICE> cameras;
    ASSERT_EQ(m.GetCameraList(cameras), 0);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_STREQ(cameras[0].name, "Integrated Camera");

    int count = 0;
    m.GetMicCount(count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(m.GetCurrMicDeviceId(), b.id);  // nothing chosen: the default, stored now
    kivsim::SetDefaultAudioEndpoint(eCapture, c.id);
    EXPECT_EQ(m.GetCurrMicDeviceId(), b.id);
}

TEST_F(DeviceManagerTest, LongNamesAreCutAtACharacterBoundary) {
    // A text field keeps at most 255 bytes. 254 bytes and the two of the next character would make
    // 256, so that character is dropped whole and 254 bytes remain, not 255 with half a character
    // at the end.
    std::string name(254, 'x');
    name += "\xC3\xA4yz";  // "ä" would straddle byte 255
    AudioEndpoint mic = kivsim::MakeMicrophone(name, 1);
    mic.id = std::string(300, 'i');
    kivsim::SetAudioEndpoints({mic});
    Start();
    std::vector<tagKIVDEVICE> mics = Mics();
    ASSERT_EQ(mics.size(), 1u);
    EXPECT_EQ(std::strlen(mics[0].name), 254u);
    EXPECT_EQ(std::string(mics[0].name), std::string(254, 'x'));
    EXPECT_EQ(std::strlen(mics[0].id), 255u);
    // The 300-byte id is listed cut to 255 bytes, yet the entry is marked as the default.
    // Comparing the cut id with the full default id would lose the mark.
    EXPECT_EQ(mics[0].isDefault, 1);

    struct Case {
        std::string text;
        std::size_t kept;
    };
    const Case cases[] = {
        {std::string(255, 'a'), 255},
        {std::string(256, 'a'), 255},
        {std::string(253, 'a') + "\xE2\x82\xAC", 253},              // "€" needs bytes 253..255
        {std::string(252, 'a') + "\xE2\x82\xAC", 255},              // ends exactly at 255
        {std::string(252, 'a') + "\xF0\x9F\x8E\xA4", 252},          // four bytes from 252
        {"", 0},
    };
    for (const Case& c : cases) {
        tagKIVDEVICE record;
        // Filling the field first makes a missing terminator visible: for the empty text strlen
        // would count the leftover 'z' bytes instead of giving 0.
        std::memset(record.id, 'z', sizeof(record.id));
        CAVDeviceHelper::CopyDeviceText(record.id, c.text);
        EXPECT_EQ(std::strlen(record.id), c.kept) << c.text.size();
        EXPECT_EQ(std::string(record.id), c.text.substr(0, c.kept));
    }
}

struct SelectCase {
    const char* label;
    int mics;             // microphones on the machine (Mic 1 .. Mic n)
    std::string given;    // "#2" names Mic 2's id
    int result;
    std::string current;  // GetCurrMicDeviceId afterwards ("#n" as above)
    int defaultMic = 1;   // the system's default microphone
    std::string before;   // selected (successfully) first; "" = nothing
    int opened = 0;       // the microphone the volume then acts on; 0 = not checked
};

void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.label; }

// Adds only the parameter interface. TestWithParam would bring a second ::testing::Test base
// beside the one of the fixture.
class MicSelection : public DeviceManagerTest, public ::testing::WithParamInterface<SelectCase> {
protected:
    // "#2" becomes '2' - '0' = 2 and so the id of microphone 2. Just one digit is understood;
    // other texts, such as "" and "nosuch", pass through unchanged.
    std::string Resolve(const std::string& text) {
        if (text.size() == 2 && text[0] == '#') return kivsim::MakeMicrophone("", text[1] - '0').id;
        return text;
    }
};

TEST_P(MicSelection, ResultAndCurrentId) {
    const SelectCase& c = GetParam();
    // The speaker is present in all cases, so the "none present" cases lack microphones only, not
    // audio devices altogether.
    std::vector<AudioEndpoint> endpoints{kivsim::MakeSpeaker("Speaker", 1)};
    for (int i = 1; i <= c.mics; ++i) endpoints.push_back(kivsim::MakeMicrophone("Mic " + std::to_string(i), i));
    kivsim::SetAudioEndpoints(endpoints);
    // With no microphone there is no endpoint that could be made the default, and the assertion
    // would fail.
    if (c.mics > 0) {
        ASSERT_TRUE(kivsim::SetDefaultAudioEndpoint(eCapture, Resolve("#" + std::to_string(c.defaultMic))));
    }
    CAVDeviceHelper& m = Start();
    if (!c.before.empty()) {
        ASSERT_EQ(m.SetCurrMicDeviceId(Resolve(c.before)), 0);
    }
    // Result and stored id are separate matters: "nosuch" is answered with -1 and is still the
    // current id afterwards, while an empty id on a machine without microphones stores nothing.
    EXPECT_EQ(m.SetCurrMicDeviceId(Resolve(c.given)), c.result);
    EXPECT_EQ(m.GetCurrMicDeviceId(), Resolve(c.current));
    if (c.opened == 0) return;
    // The volume shows which microphone is really open, which the stored id alone does not prove.
    // 51 of 255 is 0.2, and microphones that were not touched keep 1.0.
    ASSERT_EQ(m.SetMicVolume(51), 0);
    for (int i = 1; i <= c.mics; ++i) {
        const std::string id = Resolve("#" + std::to_string(i));
        EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(id)->volume, i == c.opened ? 0.2f : 1.0f) << "Mic " << i;
    }
}

// The labels are handed to gtest unchanged as test names, so they may hold only letters, digits
// and underscores and must differ from each other.
INSTANTIATE_TEST_SUITE_P(Cases, MicSelection,
                         ::testing::Values(SelectCase{"known", 2, "#2", 0, "#2", 1, "", 0},
                                           SelectCase{"unknown_is_stored", 2, "nosuch", -1, "nosuch", 1, "", 0},
                                           SelectCase{"empty_selects_the_default", 2, "", 0, "#1", 1, "", 0},
                                           SelectCase{"none_present", 0, "", -1, "", 1, "", 0},
                                           SelectCase{"none_present_named", 0, "#1", -1, "#1", 1, "", 0},
                                           // The empty id opens the system's default, which
                                           // need not be the first in the list...
                                           SelectCase{"empty_opens_the_system_default", 3, "", 0, "#2", 2, "", 2},
                                           // ...and leaves a stored choice as it was.
                                           SelectCase{"empty_keeps_the_stored_id", 3, "", 0, "#3", 2, "#3", 3}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DeviceManagerTest, VolumeFollowsTheSelectedDevice) {
    AudioEndpoint a = kivsim::MakeMicrophone("Mic A", 1);
    AudioEndpoint b = kivsim::MakeMicrophone("Mic B", 2);
    AudioEndpoint sa = kivsim::MakeSpeaker("Speaker A", 1);
    AudioEndpoint sb = kivsim::MakeSpeaker("Speaker B", 2);
    kivsim::SetAudioEndpoints({a, b, sa, sb});
    CAVDeviceHelper& m = Start();

    // The second device of each kind is chosen, so that a volume call still acting on the default
    // opened by Init would change the first one and be noticed.
    ASSERT_EQ(m.SetCurrMicDeviceId(b.id), 0);
    ASSERT_EQ(m.SetCurrSpeakerDeviceId(sb.id), 0);
    ASSERT_EQ(m.SetMicVolume(51), 0);
    ASSERT_EQ(m.SetSpeakerVolume(102), 0);
    EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(b.id)->volume, 0.2f);
    EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(a.id)->volume, 1.0f);
    // A speaker's volume is kept in its session volume, a microphone's in the endpoint volume
    // checked above. 102 of 255 is 0.4.
    EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(sb.id)->sessionVolume, 0.4f);
    EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(sa.id)->sessionVolume, 1.0f);

    // The devices that were default at Init go; the selected ones still answer.
    kivsim::UnplugAudioEndpoint(a.id);
    kivsim::UnplugAudioEndpoint(sa.id);
    int volume = -5;
    ASSERT_EQ(m.GetMicVolume(volume), 0);
    EXPECT_EQ(volume, 51);
    ASSERT_EQ(m.GetSpeakerVolume(volume), 0);
    EXPECT_EQ(volume, 102);
}

TEST_F(DeviceManagerTest, VolumeRoundTripsOverTheWholeScale) {
    CAVDeviceHelper& m = Start();
    // A volume passes through a float level between 0 and 1, so v / 255 * 255 can land slightly
    // below v. All 256 values come back exactly only if the way back rounds.
    for (unsigned v = 0; v <= 255; ++v) {
        int back = -1;
        ASSERT_EQ(m.SetMicVolume(v), 0);
        ASSERT_EQ(m.GetMicVolume(back), 0);
        ASSERT_EQ(back, static_cast<int>(v));
        ASSERT_EQ(m.SetSpeakerVolume(v), 0);
        ASSERT_EQ(m.GetSpeakerVolume(back), 0);
        ASSERT_EQ(back, static_cast<int>(v));
    }
    EXPECT_EQ(m.SetMicVolume(256), -1);
    EXPECT_EQ(m.SetSpeakerVolume(256), -1);

    // At the maximum already, 255 writes nothing.
    const std::string call = "IAudioEndpointVolume::SetMasterVolumeLevelScalar";
    // Relies on the loop having left the microphone at 255. Going to 254 afterwards must write
    // once, which shows that the counter does react.
    int writes = kivsim::CallCount(call);
    ASSERT_EQ(m.SetMicVolume(255), 0);
    EXPECT_EQ(kivsim::CallCount(call), writes);
    ASSERT_EQ(m.SetMicVolume(254), 0);
    EXPECT_EQ(kivsim::CallCount(call), writes + 1);

    kivsim::InjectFailure("ISimpleAudioVolume::GetMasterVolume", E_FAIL);
    // 17 serves as a marker: a failed read must leave the caller's variable as it was.
    int kept = 17;
    EXPECT_EQ(m.GetSpeakerVolume(kept), -1);
    EXPECT_EQ(kept, 17);
}

// A module whose speaker reports a range of 0, as a mixer without a volume control may.
class ZeroRangeModule : public webrtc::AudioDeviceModuleImpl {
public:
    // The two calls set up the platform device under the module, so whatever is not overridden
    // works as usual and Init can succeed. The check comes first, before the objects for that
    // platform are created.
    explicit ZeroRangeModule(int32_t id) : AudioDeviceModuleImpl(id, webrtc::kPlatformDefaultAudio) {
        CheckPlatform();
        CreatePlatformSpecificObjects();
    }
    int32_t MaxSpeakerVolume(uint32_t& maxVolume) const override {
        maxVolume = 0;
        return 0;
    }
};

TEST_F(DeviceManagerTest, SpeakerWithoutARangeGivesNoVolume) {
    // RefCountImpl supplies the reference counting that the module class leaves open, so the
    // object ends with its last reference and not through a delete here.
    UseModule([](int32_t id) -> webrtc::AudioDeviceModule* { return new webrtc::RefCountImpl<ZeroRangeModule>(id); });
    CAVDeviceHelper& m = Start();
    int volume = 33;
    // Scaling back to 0..255 would divide by the range, here 0, so the read gives -1 and keeps the
    // 33. Setting needs no such division: 200 * 0 / 255 is 0, which is accepted.
    EXPECT_EQ(m.GetSpeakerVolume(volume), -1);
    EXPECT_EQ(volume, 33);
    EXPECT_EQ(m.SetSpeakerVolume(200), 0);  // scaled to 0 of 0
}

// A module whose microphone and speaker run over 0..1000 and keep what they are set to.
class WideRangeModule : public webrtc::AudioDeviceModuleImpl {
public:
    static constexpr uint32_t kMax = 1000;
    explicit WideRangeModule(int32_t id) : AudioDeviceModuleImpl(id, webrtc::kPlatformDefaultAudio) {
        CheckPlatform();
        CreatePlatformSpecificObjects();
    }
    // The comma operator stores the value and then yields 0, the success result; the methods below
    // use the same form.
    int32_t MaxMicrophoneVolume(uint32_t& maxVolume) const override { return maxVolume = kMax, 0; }
    int32_t MaxSpeakerVolume(uint32_t& maxVolume) const override { return maxVolume = kMax, 0; }
    int32_t SetMicrophoneVolume(uint32_t volume) override { return mic = volume, 0; }
    int32_t SetSpeakerVolume(uint32_t volume) override { return speaker = volume, 0; }
    int32_t GetMicrophoneVolume(uint32_t& volume) const override { return volume = mic, 0; }
    int32_t GetSpeakerVolume(uint32_t& volume) const override { return volume = speaker, 0; }
    // Static, so that the test can read the values without a pointer to the module, which is
    // created inside the factory. They are not reset between tests.
    static inline std::atomic<uint32_t> mic{0};
    static inline std::atomic<uint32_t> speaker{0};
};

// The exported 0..255 scale is mapped onto another range with rounding, both ways.
TEST_F(DeviceManagerTest, VolumeIsScaledToTheDeviceRangeWithRounding) {
    UseModule([](int32_t id) -> webrtc::AudioDeviceModule* { return new webrtc::RefCountImpl<WideRangeModule>(id); });
    CAVDeviceHelper& m = Start();
    // The values tell rounding from truncation: 128 * 1000 / 255 is 501.96, so 502 is expected and
    // not 501, and 1 gives 3.92 and therefore 4.
    const struct {
        unsigned exported;
        uint32_t device;  // exported * 1000 / 255, rounded
    } cases[] = {{1, 4}, {2, 8}, {128, 502}, {200, 784}, {254, 996}};
    for (const auto& c : cases) {
        ASSERT_EQ(m.SetMicVolume(c.exported), 0);
        EXPECT_EQ(WideRangeModule::mic.load(), c.device) << c.exported;
        ASSERT_EQ(m.SetSpeakerVolume(c.exported), 0);
        EXPECT_EQ(WideRangeModule::speaker.load(), c.device) << c.exported;
        int back = -1;
        ASSERT_EQ(m.GetMicVolume(back), 0);
        // The way back has to round as well: 254 is stored as 996, and 996 * 255 / 1000 is 253.98,
        // which truncation would turn into 253.
        EXPECT_EQ(back, static_cast<int>(c.exported));
        ASSERT_EQ(m.GetSpeakerVolume(back), 0);
        EXPECT_EQ(back, static_cast<int>(c.exported));
    }
}

TEST_F(DeviceManagerTest, AFailedCountReadsAsNoDevice) {
    CAVDeviceHelper& m = Start();
    // The watcher counts the devices once as its loop starts; the failures are for the calls below.
    ASSERT_TRUE(kivtest::WaitUntil([] { return g_hDetectorWnd.load() != nullptr; }));
    // Two failures, one for each of the two calls below. The count reports its failure as -1,
    // whereas the list treats it as no devices and still returns 0. A count by the watcher at this
    // point would use up one of them, hence the wait.
    kivsim::InjectFailure("IMMDeviceEnumerator::EnumAudioEndpoints", E_FAIL, 2);
    int count = 0;
    m.GetMicCount(count);
    EXPECT_EQ(count, -1);
    std::vector<tagKIVDEVICE> speakers;
    EXPECT_EQ(m.GetSpeakerList(speakers), 0);
    EXPECT_TRUE(speakers.empty());
}

TEST_F(DeviceManagerTest, WithoutAModuleOnlyCamerasWork) {
    UseModule([](int32_t) -> webrtc::AudioDeviceModule* { return nullptr; });
    // Created by hand because Start expects Init to succeed.
    m_manager = std::make_unique<CAVDeviceHelper>();
    EXPECT_EQ(m_manager->Init(), -1);
    int count = 0;
    m_manager->GetMicCount(count);
    EXPECT_EQ(count, -1);
    EXPECT_TRUE(Mics().empty());
    EXPECT_EQ(m_manager->SetCurrMicDeviceId(""), -1);
    int volume = 0;
    EXPECT_EQ(m_manager->GetMicVolume(volume), -1);
    EXPECT_EQ(m_manager->SetSpeakerVolume(1), -1);
    // Listing cameras does not go through the audio module, so it works even after the failed
    // Init.
    std::vector<tagKIVDEVICE> cameras;
    EXPECT_EQ(m_manager->GetCameraList(cameras), 0);
    EXPECT_EQ(cameras.size(), 1u);
    EXPECT_EQ(g_hDetectorWnd.load(), nullptr);
}

TEST_F(DeviceManagerTest, CameraListMarksTheFirstAndFailsOnABadId) {
    kivsim::Camera badId = kivsim::MakeUsbCamera("Bad", 3);
    // An empty path is not the same as an unset one: an unset path makes the name serve as the id,
    // but an empty one gives no usable id, and that fails the whole listing.
    badId.devicePath = "";
    kivsim::SetCameras({kivsim::MakeUsbCamera("One", 1), kivsim::MakeUsbCamera("screen-capture-recorder", 2),
                        kivsim::MakeUsbCamera("Two", 2)});
    CAVDeviceHelper& m = Start();
    std::vector<tagKIVDEVICE> cameras;
    ASSERT_EQ(m.GetCameraList(cameras), 0);
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_STREQ(cameras[0].name, "One");
    EXPECT_EQ(cameras[0].isDefault, 1);
    EXPECT_STREQ(cameras[1].name, "Two");
    EXPECT_EQ(cameras[1].isDefault, 0);
    // A camera id is stored without being looked up, so even a text that names no camera gives 0,
    // unlike an unknown microphone id.
    EXPECT_EQ(m.SetCurrCameraDeviceId("anything"), 0);
    EXPECT_EQ(m.GetCurrCameraDeviceId(), "anything");

    kivsim::SetCameras({kivsim::MakeUsbCamera("One", 1), badId});
    // The vector still holds the two cameras from the first call, so finding it empty shows that a
    // failed listing clears it and does not return "One" alone.
    EXPECT_EQ(m.GetCameraList(cameras), -1);
    EXPECT_TRUE(cameras.empty());
}

TEST_F(DeviceManagerTest, FindDeviceByIdReturnsACopy) {
    CAVDeviceHelper& m = Start();
    std::vector<tagKIVDEVICE> mics = Mics();
    ASSERT_EQ(mics.size(), 1u);
    tagKIVDEVICE found = m.FindDeviceById(mics[0].id, mics);
    EXPECT_STREQ(found.name, mics[0].name);
    // An unknown id gives an empty record, not what an earlier call found.
    tagKIVDEVICE missing = m.FindDeviceById("nosuch", mics);
    EXPECT_STREQ(missing.id, "");
    EXPECT_STREQ(missing.name, "");
    EXPECT_EQ(missing.isDefault, 0);
}

TEST_F(DeviceManagerTest, LevelsDecayByQuarters) {
    // Init is left out on purpose: metering works on the samples passed in and needs no audio
    // module. Its calls return 1 where the device calls return 0.
    m_manager = std::make_unique<CAVDeviceHelper>();
    CAVDeviceHelper& m = *m_manager;
    int level = -1;
    EXPECT_EQ(m.GetMicLevel(level), 1);
    EXPECT_EQ(level, 0);

    const int16_t loud[] = {100, -5000, 300};
    struct Step {
        const int16_t* samples;
        int count;
        int level;
    };
    // The peak is the largest magnitude, so -5000 counts as 5000. After each update a quarter is
    // kept in whole numbers, as 1250 / 4 = 312. A count of 0 or null samples adds no peak, so
    // those steps show the decay alone, and the null pointer must not be read despite its count of
    // 5.
    const Step steps[] = {{loud, 3, 4}, {loud, 0, 1}, {nullptr, 5, 1}, {loud, 0, 0}};  // peak 5000, 1250, 312, 78
    for (const Step& s : steps) {
        EXPECT_EQ(m.UpdateMicLevel(s.samples, s.count), 1);
        m.GetMicLevel(level);
        EXPECT_EQ(level, s.level);
    }
    struct First {
        int16_t peak;
        int level;
    };
    // 250 still gives level 0 while 300 gives 1, so small peaks show only above a threshold.
    // -32768 has no positive int16_t counterpart, so its magnitude needs care; it must give 9.
    // Each value gets a new helper so that no decayed peak from the one before takes part.
    for (First f : {First{300, 1}, First{250, 0}, First{-32768, 9}, First{15000, 7}}) {
        CAVDeviceHelper fresh;
        fresh.UpdateSpeakerLevel(&f.peak, 1);
        fresh.GetSpeakerLevel(level);
        EXPECT_EQ(level, f.level) << f.peak;
    }
}

TEST_F(DeviceManagerTest, InitAndUnInitAgainAndAgain) {
    m_manager = std::make_unique<CAVDeviceHelper>();
    // One and the same manager is used throughout, so UnInit has to leave a state from which Init
    // can start again. Both watcher pointers must be null as soon as UnInit returns, without
    // waiting, or a later cycle could meet the old watcher.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(m_manager->Init(), 0);
        m_manager->UnInit();
        EXPECT_EQ(g_hDetectorWnd.load(), nullptr);
        EXPECT_EQ(g_pDeviceChangeWatcher.load(), nullptr);
    }
    EXPECT_EQ(kivsim::DeviceNotifications(), 0);
}

}  // namespace

namespace {

TEST_F(DeviceManagerTest, WatcherStoppedBeforeItsLoopStarts) {
    m_manager = std::make_unique<CAVDeviceHelper>();
    // Init is not called, so this is the only watcher; its constructor alone makes it reachable
    // through the global pointer, before any loop runs.
    CDeviceChangeWatcher watcher(m_manager.get());
    EXPECT_EQ(g_pDeviceChangeWatcher.load(), &watcher);
    EXPECT_EQ(watcher.CheckAudioDevices(), -1);  // not running yet
    EXPECT_EQ(watcher.Stop(), 0);
    // A repeated stop is not an error, so callers need not remember whether they have stopped the
    // watcher already.
    EXPECT_EQ(watcher.Stop(), 0);
    // A loop that starts after the stop returns at once and leaves no window behind.
    EXPECT_EQ(watcher.MessageLoop(nullptr), 0);
    EXPECT_EQ(kivsim::LiveWindows(), 0);
    EXPECT_EQ(g_hDetectorWnd.load(), nullptr);
    EXPECT_EQ(g_pDeviceChangeWatcher.load(), nullptr);
    EXPECT_EQ(watcher.CheckVideoDevices(), -1);
}

TEST_F(DeviceManagerTest, WatcherWindowLivesOnItsLoopThread) {
    CAVDeviceHelper& m = Start();
    // The window is created on the loop's own thread and may not exist yet when Init returns, so
    // the handle has to be waited for before it is used.
    ASSERT_TRUE(kivtest::WaitUntil([] { return g_hDetectorWnd.load() != nullptr; }));
    auto info = kivsim::GetWindowInfo(g_hDetectorWnd.load());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->className, "detector_window");
    EXPECT_EQ(info->title, "mc");
    EXPECT_FALSE(info->visible);
    // Windows lets only the thread that created a window destroy it. The call must fail here, and
    // the window has to be closed by its own loop thread, which UnInit must see finished before it
    // returns.
    EXPECT_FALSE(DestroyWindow(g_hDetectorWnd.load()));  // not from another thread
    m.UnInit();
    EXPECT_EQ(g_hDetectorWnd.load(), nullptr);
    EXPECT_EQ(kivsim::LiveWindows(), 0);
}

}  // namespace
