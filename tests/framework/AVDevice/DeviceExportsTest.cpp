// kiv::device end to end: the default machine through the exports, hot plug reaching the
// host's device callback, and repeated start and stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/AVDevice/DeviceChangeWatcher.h"
#include "framework/AVDevice/DeviceTimings.h"
#include "framework/CallbackEventMgr.h"
#include "kiv/kiv.h"
#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/SystemInfo.h"
#include "platform/WinMM.h"
#include "platform/WinUser.h"
#include "support/OsPresetNames.h"
#include "support/TestSupport.h"

namespace {

using kivsim::AudioEndpoint;
using Event = std::pair<int, unsigned>;  // device type, event id

// Guards g_events, which the library's callback fills while the test thread polls it.
std::mutex g_eventsMutex;
std::vector<Event> g_events;

// Stores the type as a plain number so that events compare with literals: a camera plugged in
// becomes {2, 10002}. The user pointer is unused because the tests register the callback with
// nullptr.
void OnDevice(kiv::enumDeviceType type, unsigned eventId, void*) {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    g_events.emplace_back(static_cast<int>(type), eventId);
}

// Returns a copy, so that callers compare and poll without holding the lock and cannot block the
// callback.
std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    return g_events;
}

// GetDevices allocates the array and the caller frees it with delete[], which is harmless when the
// pointer is still null. A failed call and an empty list both come back as an empty vector.
std::vector<tagKIVDEVICE> Devices(kiv::enumDeviceType type) {
    tagKIVDEVICE* records = nullptr;
    int count = 0;
    std::vector<tagKIVDEVICE> list;
    if (kiv::device::GetDevices(type, &records, count) == 0 && records) list.assign(records, records + count);
    delete[] records;
    return list;
}

// The export writes no terminating zero, so the buffer starts zeroed and one byte is kept back
// from the size passed in. A failure reads as an empty string.
std::string CurrentId(kiv::enumDeviceType type) {
    char buffer[300] = {};
    return kiv::device::GetCurrentDeviceId(type, buffer, sizeof(buffer) - 1) == 0 ? buffer : "";
}

// The same number gives the same id again, which is why tests can plug Mic(2) in one place and
// unplug Mic(2).id in another.
AudioEndpoint Mic(int n) { return kivsim::MakeMicrophone("Mic " + std::to_string(n), n); }
AudioEndpoint Speaker(int n) { return kivsim::MakeSpeaker("Speaker " + std::to_string(n), n); }
kivsim::Camera Cam(int n) { return kivsim::MakeUsbCamera("Camera " + std::to_string(n), n); }

class DeviceExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        DeviceTimings timings;
        // Has to be set before Init starts the watcher; a delay of 1 ms keeps the many waits for
        // events short.
        timings.settleDelayMs = 1;
        DeviceTimings::SetForTest(timings);
        // Events an earlier test of this process left queued would be delivered at our Init.
        KIVEvent stale;
        // PopEvent returns 0 as long as it took an event out, so the empty loop stops when the
        // queue is drained.
        while (CCallbackEventMgr::GetInstance()->PopEvent(stale) == 0) {
        }
        std::lock_guard<std::mutex> lock(g_eventsMutex);
        g_events.clear();
    }
    void TearDown() override {
        // Comes first because the window, the notifications and the COM objects counted below
        // belong to the running library. It also runs when a test stopped early at a failed
        // ASSERT.
        kiv::UnInit();
        EXPECT_EQ(g_hDetectorWnd.load(), nullptr);
        EXPECT_EQ(kivsim::LiveComObjects(), 0);
        EXPECT_EQ(kivsim::ComInitializations(), 0);
        EXPECT_EQ(kivsim::LiveWindows(), 0);
        EXPECT_EQ(kivsim::DeviceNotifications(), 0);
        EXPECT_EQ(kivsim::OpenWaveAndMixerHandles(), 0);
        kivsim::ResetMachine();
    }
    // Starts the library and waits until the watcher listens.
    void Start() {
        ASSERT_EQ(kiv::Init(), 0);
        ASSERT_EQ(kiv::device::SetCallback(OnDevice, nullptr), 0);
        // Two registrations are awaited, audio and then video. A change made before they exist
        // could go unseen, and a test waiting for its event would hang until the timeout.
        ASSERT_TRUE(kivtest::WaitUntil([] { return kivsim::DeviceNotifications() == 2; }));
    }
};

struct MachineCase {
    kivsim::OsPreset preset;
    const char* micName;
    const char* speakerName;
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << kivsim::OsPresetName(c.preset); }

// DeviceExportsTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base and make its members ambiguous.
class DefaultMachine : public DeviceExportsTest, public ::testing::WithParamInterface<MachineCase> {};

// The same host session on every system version: before Vista SP1 through the Wave API and the
// mixers, whose device names hold 31 characters.
TEST_P(DefaultMachine, ThroughTheExports) {
    // Set before Start, because the audio back end is chosen from the version when the library
    // comes up.
    kivsim::SetOsVersion(GetParam().preset);
    Start();
    struct Kind {
        kiv::enumDeviceType type;
        const char* name;
    };
    for (Kind kind : {Kind{kiv::kDeviceMic, GetParam().micName}, Kind{kiv::kDeviceSpeaker, GetParam().speakerName},
                      Kind{kiv::kDeviceCamera, "Integrated Camera"}}) {
        std::vector<tagKIVDEVICE> list = Devices(kind.type);
        ASSERT_EQ(list.size(), 1u) << kind.name;
        EXPECT_STREQ(list[0].name, kind.name);
        EXPECT_EQ(list[0].isDefault, 1);
        ASSERT_EQ(kiv::device::SetDevice(kind.type, list[0].id), 0);

        const std::string id = list[0].id;
        // Four bytes more than the id, all filled with a marker, so that writing past the given
        // size becomes visible. For an id of n characters, bytes 0 to n-1 are written and byte n
        // is still '#'.
        std::vector<char> buffer(id.size() + 4, '#');
        ASSERT_EQ(kiv::device::GetCurrentDeviceId(kind.type, buffer.data(), static_cast<int>(id.size())), 0);
        EXPECT_EQ(std::string(buffer.data(), id.size()), id);
        EXPECT_EQ(buffer[id.size()], '#');  // no terminating zero
        // Refilled for the failing call: with room for one character less than the id, nothing at
        // all may be written, not even a shortened id.
        std::fill(buffer.begin(), buffer.end(), '#');
        EXPECT_EQ(kiv::device::GetCurrentDeviceId(kind.type, buffer.data(), static_cast<int>(id.size()) - 1), -1);
        EXPECT_EQ(buffer[0], '#');
    }
    for (kiv::enumDeviceType type : {kiv::kDeviceMic, kiv::kDeviceSpeaker}) {
        for (int v = 0; v <= 255; ++v) {
            ASSERT_EQ(kiv::device::SetVolume(type, v), 0);
            ASSERT_EQ(kiv::device::GetVolume(type, kiv::kVolumeValue), v);
        }
        EXPECT_EQ(kiv::device::SetVolume(type, 300), 0);  // refused inside, always 0 outside
        // The refused 300 leaves the 255 that the loop set last, so the value is neither clamped
        // anew nor wrapped to 300 - 256 = 44.
        EXPECT_EQ(kiv::device::GetVolume(type, kiv::kVolumeValue), 255);
        EXPECT_EQ(kiv::device::GetVolume(type, kiv::kVolumeLevel), 0);
        // The volume is the endpoint's (Core Audio: the speaker's is this process's session).
        ASSERT_EQ(kiv::device::SetVolume(type, 51), 0);
        // Holds for the presets instantiated below, where Windows 7 alone uses Core Audio. Vista
        // SP1 uses it too, so adding that preset here would need this condition extended.
        const bool wave = GetParam().preset != kivsim::OsPreset::kWindows7Sp1;
        for (const AudioEndpoint& e : kivsim::AudioEndpoints()) {
            if (e.flow == (type == kiv::kDeviceMic ? eCapture : eRender)) {
                // 51 / 255 = 0.2. A microphone's volume is read from the endpoint on both paths; a
                // speaker's is read there on the Wave path and from the session with Core Audio.
                // The tolerance allows for 0.2 being stored as a float.
                EXPECT_NEAR(type == kiv::kDeviceMic || wave ? e.volume : e.sessionVolume, 0.2, 1e-6);
            }
        }
    }
}

// The cut names are exactly 31 characters long: "Speakers" is two letters shorter than
// "Microphone", so two more letters of "Audio" fit in.
INSTANTIATE_TEST_SUITE_P(
    Presets, DefaultMachine,
    ::testing::Values(MachineCase{kivsim::OsPreset::kWindowsXpSp3, "Microphone (High Definition Aud", "Speakers (High Definition Audio"},
                      MachineCase{kivsim::OsPreset::kWindowsVistaRtm, "Microphone (High Definition Aud",
                                  "Speakers (High Definition Audio"},
                      MachineCase{kivsim::OsPreset::kWindows7Sp1, "Microphone (High Definition Audio Device)",
                                  "Speakers (High Definition Audio Device)"}),
    kivsim::OsPresetCaseName());

struct PresetCase {
    kivsim::OsPreset preset;
    std::size_t audioDevices;  // microphones and speakers each
};

void PrintTo(const PresetCase& c, std::ostream* os) { *os << kivsim::OsPresetName(c.preset); }

// Kept apart from DefaultMachine because its parameter is an expected device count instead of
// names.
class OnPreset : public DeviceExportsTest, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(OnPreset, ListsPerSystemVersion) {
    kivsim::SetOsVersion(GetParam().preset);
    Start();
    EXPECT_EQ(Devices(kiv::kDeviceMic).size(), GetParam().audioDevices);
    EXPECT_EQ(Devices(kiv::kDeviceSpeaker).size(), GetParam().audioDevices);
    EXPECT_EQ(Devices(kiv::kDeviceCamera).size(), 1u);
    // An empty id asks for the system default, which can be selected only if there is a device of
    // that kind; with the one microphone of the presets below the answer is 0.
    EXPECT_EQ(kiv::device::SetDevice(kiv::kDeviceMic, ""), GetParam().audioDevices ? 0 : -1);
    kivsim::PlugCamera(Cam(4));
    // The camera path does not depend on the audio back end, so its event shows on each preset
    // that the watcher is running.
    ASSERT_TRUE(kivtest::WaitUntil([] { return !Events().empty(); }));
    EXPECT_EQ(Events().front(), (Event{2, 10002}));
}

INSTANTIATE_TEST_SUITE_P(Presets, OnPreset,
                         ::testing::Values(PresetCase{kivsim::OsPreset::kWindowsXpSp3, 1},
                                           PresetCase{kivsim::OsPreset::kWindowsVistaRtm, 1},
                                           PresetCase{kivsim::OsPreset::kWindowsVistaSp1, 1},
                                           PresetCase{kivsim::OsPreset::kWindows7Sp1, 1}),
                         kivsim::OsPresetCaseName());

TEST_F(DeviceExportsTest, VolumeActsOnTheSelectedDevice) {
    AudioEndpoint a = kivsim::MakeMicrophone("Mic A", 1);
    AudioEndpoint b = kivsim::MakeMicrophone("Mic B", 2);
    kivsim::SetAudioEndpoints({a, b, kivsim::MakeSpeaker("Speaker", 1)});
    Start();
    ASSERT_EQ(kiv::device::SetDevice(kiv::kDeviceMic, b.id.c_str()), 0);
    kiv::device::SetVolume(kiv::kDeviceMic, 102);
    // 102 / 255 = 0.4 on the selected microphone, while the default one is untouched.
    EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(b.id)->volume, 0.4f);
    EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(a.id)->volume, 1.0f);
    kivsim::UnplugAudioEndpoint(a.id);  // the device that was default at Init
    // B has moved from second to first place in the list, yet the volume read is still its own:
    // the choice made by id follows the device, not the position.
    EXPECT_EQ(kiv::device::GetVolume(kiv::kDeviceMic, kiv::kVolumeValue), 102);
}

struct PlugCase {
    const char* label;
    std::vector<AudioEndpoint> endpoints;     // the machine at Init
    std::vector<kivsim::Camera> cameras;
    // Runs on the test thread after Start, so it may call the exports as well as change the
    // machine.
    std::function<void()> change;             // made once the watcher listens
    std::vector<Event> expected;              // in this order, then nothing more
    std::string currentMicAfter;              // "" = not checked
};


void PrintTo(const PlugCase& c, std::ostream* os) { *os << c.label; }

class HotPlug : public DeviceExportsTest, public ::testing::WithParamInterface<PlugCase> {};

TEST_P(HotPlug, EventsReachTheDeviceCallback) {
    const PlugCase& c = GetParam();
    kivsim::SetAudioEndpoints(c.endpoints);
    kivsim::SetCameras(c.cameras);
    Start();
    c.change();
    // One more event of a known kind: once it is in, everything before it has been delivered.
    kivsim::PlugCamera(Cam(9));
    // The marker camera's own event closes the list: for mic_plugged the full expectation is {0,
    // 10002}, {2, 10002}.
    std::vector<Event> expected = c.expected;
    expected.emplace_back(2, 10002);
    // Waiting for "at least" lets a surplus event end the wait too; the comparison below then
    // shows the whole list instead of a mere timeout.
    ASSERT_TRUE(kivtest::WaitUntil([&] { return Events().size() >= expected.size(); }));
    EXPECT_EQ(Events(), expected);
    if (!c.currentMicAfter.empty()) {
        EXPECT_EQ(CurrentId(kiv::kDeviceMic), c.currentMicAfter);
    }
}

// The first number is the device type as OnDevice stores it (0 microphone, 1 speaker, 2 camera),
// the second the event id: 10001 removed, 10002 added, 10003 default changed, 10004 current device
// gone.
const Event kMicAdded{0, 10002}, kMicRemoved{0, 10001}, kMicDefault{0, 10003}, kMicCurrentGone{0, 10004};
const Event kSpeakerRemoved{1, 10001}, kCameraAdded{2, 10002}, kCameraRemoved{2, 10001}, kCameraDefault{2, 10003},
    kCameraCurrentGone{2, 10004};

// Losing a device that is not the current one gives a single removed event, as with the second
// speaker. Losing the current one gives two, the "current gone" event first. Without any SetDevice
// the default counts as current, which is why the cases with a single microphone or camera also
// expect both.
INSTANTIATE_TEST_SUITE_P(
    Changes, HotPlug,
    ::testing::Values(
        PlugCase{"mic_plugged", {Mic(1), Speaker(1)}, {Cam(1)}, [] { kivsim::PlugAudioEndpoint(Mic(2)); }, {kMicAdded}, ""},
        PlugCase{"other_speaker_unplugged",
                 {Mic(1), Speaker(1), Speaker(2)},
                 {Cam(1)},
                 [] { kivsim::UnplugAudioEndpoint(Speaker(2).id); },
                 {kSpeakerRemoved}, ""},
        PlugCase{"current_mic_unplugged",
                 {Mic(1), Mic(2), Speaker(1)},
                 {Cam(1)},
                 [] {
                     // Selecting Mic 2 makes it the current device without making it the default;
                     // once it is unplugged, the current id has to fall back to Mic 1.
                     kiv::device::SetDevice(kiv::kDeviceMic, Mic(2).id.c_str());
                     kivsim::UnplugAudioEndpoint(Mic(2).id);
                 },
                 {kMicCurrentGone, kMicRemoved},
                 Mic(1).id},
        PlugCase{"only_mic_unplugged_without_a_choice",
                 {Mic(1), Speaker(1)},
                 {Cam(1)},
                 [] { kivsim::UnplugAudioEndpoint(Mic(1).id); },
                 {kMicCurrentGone, kMicRemoved},
                 ""},
        PlugCase{"only_camera_unplugged",
                 {Mic(1), Speaker(1)},
                 {Cam(1)},
                 [] { kivsim::UnplugCamera(Cam(1).friendlyName.value()); },
                 {kCameraCurrentGone, kCameraRemoved}, ""},
        PlugCase{"first_look_records_the_defaults",
                 {Mic(1), Mic(2), Speaker(1)},
                 {Cam(1)},
                 [] { kivsim::SetDefaultAudioEndpoint(eCapture, Mic(2).id); },
                 {},
                 ""},
        PlugCase{"default_mic_changed",
                 {Mic(1), Mic(2), Speaker(1)},
                 {Cam(1)},
                 [] {
                     // A notice without any real change makes the watcher look once and remember
                     // Mic 1 as the default. Without it the change below would be taken in by the
                     // first look and give no event, as in the case above.
                     kivsim::NotifyDeviceInterface(KSCATEGORY_AUDIO, true);
                     kivsim::SetDefaultAudioEndpoint(eCapture, Mic(2).id);
                 },
                 {kMicDefault}, ""},
        PlugCase{"camera_in_front_then_a_second_notice",
                 {Mic(1), Speaker(1)},
                 {Cam(1)},
                 [] {
                     kivsim::NotifyDeviceInterface(KSCATEGORY_VIDEO, true);  // the first look
                     // Position 0 puts the new camera ahead of Cam 1, so it is both an added
                     // device and the new default. This plug and the notice after it must yield
                     // one event of each kind between them, without repeats.
                     kivsim::PlugCamera(Cam(2), 0);
                     kivsim::NotifyDeviceInterface(KSCATEGORY_VIDEO, true);
                 },
                 {kCameraAdded, kCameraDefault}, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// On XP the devices come from the Wave API (whose ids are the names) and hot plug reaches the
// host as with Core Audio.
TEST_F(DeviceExportsTest, HotPlugOnTheWavePath) {
    kivsim::SetOsVersion(kivsim::OsPreset::kWindowsXpSp3);
    kivsim::SetAudioEndpoints({Mic(1), Mic(2), Speaker(1)});
    Start();
    // On this path the name serves as the id, so it is passed directly instead of Mic(2).id, which
    // names the endpoint to the simulated machine.
    ASSERT_EQ(kiv::device::SetDevice(kiv::kDeviceMic, "Mic 2"), 0);
    kivsim::UnplugAudioEndpoint(Mic(2).id);
    kivsim::PlugAudioEndpoint(Speaker(2));
    kivsim::PlugCamera(Cam(9));
    // {1, 10002} is the added speaker. The camera is plugged last and so marks the end of what the
    // earlier changes can deliver.
    const std::vector<Event> expected = {kMicCurrentGone, kMicRemoved, {1, 10002}, kCameraAdded};
    ASSERT_TRUE(kivtest::WaitUntil([&] { return Events().size() >= expected.size(); }));
    EXPECT_EQ(Events(), expected);
    EXPECT_EQ(CurrentId(kiv::kDeviceMic), "Mic 1");
    EXPECT_EQ(Devices(kiv::kDeviceSpeaker).size(), 2u);
}

// The watcher reselects (and so re-enumerates the mixers) on its thread while the host reads
// and writes volumes on its own.
TEST_F(DeviceExportsTest, VolumesWhileDevicesComeAndGoOnXp) {
    kivsim::SetOsVersion(kivsim::OsPreset::kWindowsXpSp3);
    kivsim::SetAudioEndpoints({Mic(1), Mic(2), Speaker(1)});
    Start();
    ASSERT_EQ(kiv::device::SetDevice(kiv::kDeviceMic, "Mic 1"), 0);
    // Takes Mic 2 out and puts it back 20 times, so the machine ends as it began; Mic 1 is never
    // touched.
    std::thread plugger([] {
        for (int i = 0; i < 20; ++i) {
            kivsim::UnplugAudioEndpoint(Mic(2).id);
            kivsim::PlugAudioEndpoint(Mic(2));
        }
    });
    for (int i = 0; i < 200; ++i) {
        // The results are ignored because Mic 2 may be missing at any moment. An ASSERT here would
        // also return from the test before the join, and destroying a thread that can still be
        // joined ends the process.
        kiv::device::SetDevice(kiv::kDeviceMic, "Mic 2");  // the one that comes and goes
        kiv::device::SetVolume(kiv::kDeviceMic, i % 256);
        kiv::device::GetVolume(kiv::kDeviceMic, kiv::kVolumeValue);
        kiv::device::SetVolume(kiv::kDeviceSpeaker, i % 256);
    }
    // From here on the device list stands still, so selecting Mic 1 and reading back its volume
    // must work again whatever the loop met.
    plugger.join();
    ASSERT_EQ(kiv::device::SetDevice(kiv::kDeviceMic, "Mic 1"), 0);
    ASSERT_EQ(kiv::device::SetVolume(kiv::kDeviceMic, 77), 0);
    EXPECT_EQ(kiv::device::GetVolume(kiv::kDeviceMic, kiv::kVolumeValue), 77);
}

// Two identical devices on XP share one id (their name): the host sees two records with the
// same id, and selecting that id selects the first.
TEST_F(DeviceExportsTest, IdenticalHeadsetsShareAnIdOnXp) {
    kivsim::SetOsVersion(kivsim::OsPreset::kWindowsXpSp3);
    kivsim::SetAudioEndpoints({kivsim::MakeMicrophone("USB Headset", 1), kivsim::MakeMicrophone("USB Headset", 2),
                               Speaker(1)});
    Start();
    std::vector<tagKIVDEVICE> mics = Devices(kiv::kDeviceMic);
    ASSERT_EQ(mics.size(), 2u);
    EXPECT_STREQ(mics[0].id, "USB Headset");
    EXPECT_STREQ(mics[1].id, "USB Headset");
    EXPECT_EQ(mics[0].isDefault + mics[1].isDefault, 2);  // the default's id matches both
    // The id comes from the second record, but it is the same text as the first one's, so the
    // search stops at the first headset.
    ASSERT_EQ(kiv::device::SetDevice(kiv::kDeviceMic, mics[1].id), 0);
    kiv::device::SetVolume(kiv::kDeviceMic, 51);
    // The simulated machine still tells the headsets apart by their numbers: number 1 receives 51
    // / 255 = 0.2.
    EXPECT_NEAR(kivsim::FindAudioEndpoint(kivsim::MakeMicrophone("USB Headset", 1).id)->volume, 0.2, 1e-6);
}

struct SourceCase {
    const char* label;
    kivsim::OsPreset os;
    kivsim::MixerPreset mixer;
    bool byDefault;            // select with an empty id (the system default)
    const char* listControl;   // the recording-source control
    // Three items on two channels make six values: {0, 0, 1, 0, 0, 1} is the third item selected
    // on the first channel and then on the second.
    std::vector<LONG> after;   // its values after the selection, item after item, channel after channel
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.label; }

class MicSourceOnXp : public DeviceExportsTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(MicSourceOnXp, SelectingTheMicrophoneRecordsIt) {
    const SourceCase& c = GetParam();
    kivsim::SetOsVersion(c.os);
    kivsim::SetAudioEndpoints({Mic(1), Speaker(1)});
    // The mixer is tied to the endpoints by their ids, so it is built from the same Speaker(1) and
    // Mic(1) that were installed above.
    kivsim::SetMixers({kivsim::PresetMixer(c.mixer, Speaker(1).id, Mic(1).id)});
    Start();
    std::vector<tagKIVDEVICE> mics = Devices(kiv::kDeviceMic);
    ASSERT_EQ(mics.size(), 1u);
    ASSERT_EQ(kiv::device::SetDevice(kiv::kDeviceMic, c.byDefault ? "" : mics[0].id), 0);
    // Read right after SetDevice returns, without waiting: the recording source has to be switched
    // within the call itself.
    EXPECT_EQ(kivsim::MixerControlValues(c.listControl), c.after);
}

using kivsim::MixerPreset;
using kivsim::OsPreset;
// A mux records one source, so selecting the microphone turns {0, 1, 0} into {0, 0, 1}; a mixer
// records several, so the line keeps its 1 and the microphone gains one. In the last three rows
// SetDevice must still return 0 although the microphone is not switched on as a source.
INSTANTIATE_TEST_SUITE_P(
    Cases, MicSourceOnXp,
    ::testing::Values(
        // Items are CD Audio, Line In, Microphone (the sources in reverse).
        SourceCase{"microphone_already_selected", OsPreset::kWindowsXpSp3, MixerPreset::kReverseMux, false,
                   "Recording Source", {0, 0, 1}},
        SourceCase{"mux_moves_from_line_in", OsPreset::kWindowsXpSp3, MixerPreset::kReverseMuxLineSelected, false,
                   "Recording Source", {0, 0, 1}},
        SourceCase{"stereo_mux_moves_on_both_channels", OsPreset::kWindowsXpSp3, MixerPreset::kStereoMux, false,
                   "Recording Source", {0, 0, 1, 0, 0, 1}},
        // Items Line In, Microphone: a mixer control adds the microphone, keeps the line.
        SourceCase{"mixer_adds_the_microphone", OsPreset::kWindowsXpSp3, MixerPreset::kMultiSelectMixer, false,
                   "Recording Mixer", {1, 1}},
        SourceCase{"mixer_already_has_it", OsPreset::kWindowsXpSp3, MixerPreset::kMicrophoneAlreadyMixed, false,
                   "Recording Mixer", {0, 1}},
        SourceCase{"no_microphone_line", OsPreset::kWindowsXpSp3, MixerPreset::kNoMicrophoneSource, false,
                   "Recording Source", {0, 1}},
        // The default device has no wave-in number the mixer could be opened by.
        SourceCase{"default_device_left_alone", OsPreset::kWindowsXpSp3, MixerPreset::kReverseMuxLineSelected, true,
                   "Recording Source", {0, 1, 0}},
        SourceCase{"vista_leaves_the_source", OsPreset::kWindowsVistaRtm, MixerPreset::kReverseMuxLineSelected, false,
                   "Recording Source", {0, 1, 0}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DeviceExportsTest, AFailedAudioRegistrationLeavesVideoServed) {
    // Injected before Init, because the watcher registers while it starts.
    kivsim::InjectFailure("RegisterDeviceNotificationW", 0);  // the first: audio
    ASSERT_EQ(kiv::Init(), 0);
    kiv::device::SetCallback(OnDevice, nullptr);
    // Start cannot be used here: it waits for two registrations, and only the video one succeeds.
    ASSERT_TRUE(kivtest::WaitUntil([] { return kivsim::DeviceNotifications() == 1; }));
    // The microphone goes in before the camera, so an audio event that did get through would be
    // expected ahead of the camera's.
    kivsim::PlugAudioEndpoint(Mic(5));
    kivsim::PlugCamera(Cam(5));
    ASSERT_TRUE(kivtest::WaitUntil([] { return !Events().empty(); }));
    EXPECT_EQ(Events(), (std::vector<Event>{kCameraAdded}));
}

TEST_F(DeviceExportsTest, NoWindowMeansNoEvents) {
    kivsim::InjectFailure("CreateWindowExW", 0, kivsim::kAlways);
    ASSERT_EQ(kiv::Init(), 0);
    EXPECT_EQ(Devices(kiv::kDeviceMic).size(), 1u);
    // The watcher starts on its own, so the test waits until it has tried to create its window;
    // checking earlier would prove nothing. Listing devices works without it.
    ASSERT_TRUE(kivtest::WaitUntil([] { return kivsim::CallCount("CreateWindowExW") == 1; }));
    kivsim::PlugCamera(Cam(5));  // nobody listens: returns at once
    EXPECT_EQ(g_hDetectorWnd.load(), nullptr);
}

TEST_F(DeviceExportsTest, HundredStartsAndStops) {
    // One cycle first: sanitizer runtimes start a helper thread of their own with the first thread.
    ASSERT_EQ(kiv::Init(), 0);
    ASSERT_EQ(kiv::UnInit(), 0);
    // The baseline is taken after the warm-up cycle, so that a helper thread started by the
    // runtime is not mistaken for a leak later.
    const int threadsBefore = kivtest::ThreadCount();
    // Round 0 only starts and stops; round 1 also changes a device in each cycle.
    for (int round = 0; round < 2; ++round) {
        const bool plug = round == 1;
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(kiv::Init(), 0);
            if (plug) {
                kiv::device::SetCallback(OnDevice, nullptr);
                // Half of the plugs come while the watcher may still be starting, half once it listens.
                if (i % 4 >= 2) {
                    ASSERT_TRUE(kivtest::WaitUntil([] { return kivsim::DeviceNotifications() == 2; }));
                }
                if (i % 2 == 0) {
                    kivsim::PlugAudioEndpoint(Mic(2));
                } else {
                    kivsim::UnplugAudioEndpoint(Mic(2).id);
                }
            }
            // Follows the plug without a pause, so shutting down may overlap with the watcher
            // still handling the change.
            ASSERT_EQ(kiv::UnInit(), 0);
        }
        // Checked after 100 cycles, so even a single object left behind in one of them would show.
        EXPECT_EQ(kivsim::LiveComObjects(), 0);
        EXPECT_EQ(kivsim::LiveWindows(), 0);
        EXPECT_EQ(kivsim::DeviceNotifications(), 0);
        EXPECT_EQ(g_hDetectorWnd.load(), nullptr);
        EXPECT_TRUE(kivtest::ThreadCountReturnsTo(threadsBefore));
    }
}

TEST(DeviceDemo, ListsTheDevicesItFinds) {
    // The demo runs as a process of its own with its own simulated machine, so neither the fixture
    // nor a reset is needed here.
    const std::string demo = KIV_DEMO_PROGRAM;
    // Keeps the slash, so "/out/demo" gives "/out/kiv_logs/kiv_log.txt". Without a slash rfind
    // returns npos, npos + 1 wraps to 0, and the path becomes relative.
    const std::string logPath = demo.substr(0, demo.rfind('/') + 1) + "kiv_logs/kiv_log.txt";
    std::remove(logPath.c_str());  // the demo shows its whole log, which an earlier run would lengthen
    kivtest::RunResult result = kivtest::Run({demo});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Each listing is searched for as a substring, since the output also holds the log. A listing
    // includes its heading and its device line, so the count and the name must stand together.
    for (const char* listing : {"microphones: result 0, 1 found\n  Microphone (High Definition Audio Device) (default)\n",
                                "speakers: result 0, 1 found\n  Speakers (High Definition Audio Device) (default)\n",
                                "cameras: result 0, 1 found\n  Integrated Camera (default)\n"}) {
        EXPECT_NE(result.output.find(listing), std::string::npos) << listing << "\n" << result.output;
    }
}

}  // namespace
