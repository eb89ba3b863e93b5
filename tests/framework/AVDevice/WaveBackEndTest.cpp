// The Wave back end and its mixer manager over the simulated WinMM: device names and ids, the
// microphone and speaker controls each mixer layout yields, volume, mute and boost round trips,
// and the limits of the mixer search.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/AVDevice/audio_device/win/AudioDeviceWindowsWave.h"
#include "framework/AVDevice/audio_device/win/AudioMixerManager.h"
#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/SystemInfo.h"
#include "platform/WinMM.h"
#include "support/LogCapture.h"

namespace {

using kivsim::AudioEndpoint;
using kivsim::MixerPreset;
using webrtc::AudioDeviceWindowsWave;
using webrtc::AudioMixerManager;

// Both names fit the 31 characters a wave caps structure can hold (29 and 27), so the shortening
// in the name test leaves them whole. Change them to longer ones and the expected names there
// become prefixes.
const AudioEndpoint kMic = kivsim::MakeMicrophone("Microphone (USB Audio Device)", 1);
const AudioEndpoint kSpeaker = kivsim::MakeSpeaker("Speakers (USB Audio Device)", 1);

// Every test starts on Windows XP SP3 with exactly one microphone and one speaker. A test that
// needs another system, more devices or explicit mixers sets them in its own body, before the
// calls that depend on them.
class WaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        kivsim::SetOsVersion(kivsim::OsPreset::kWindowsXpSp3);
        kivsim::SetAudioEndpoints({kMic, kSpeaker});
    }
    void TearDown() override {
        // The devices and managers under test are locals of the test bodies, so they are already
        // destroyed here. Any wave or mixer handle still counted was leaked. The count has to be
        // read before the reset, while it still describes what the test left behind.
        EXPECT_EQ(kivsim::OpenWaveAndMixerHandles(), 0);
        kivsim::ResetMachine();
    }
};

// ---- names and ids -------------------------------------------------------------------------

struct NameCase {
    const char* label;
    kivsim::OsPreset preset;
    kivsim::WaveInstanceId driver;
    // Appended to the function name to form the failure key, for example
    // "waveInMessage(DRV_QUERYFUNCTIONINSTANCEID)". It must not be null, because the test reads
    // its first character to tell whether there is anything to inject.
    const char* failingMessage;  // injected for both directions, or ""
    bool idIsEndpointId;      // else the product name
};

// GoogleTest finds this by argument lookup and prints the label when a case fails. Without it the
// parameter would be shown as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class WaveNames : public WaveTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(WaveNames, IdFromTheDriverOrTheName) {
    // The system version, drivers and failures are in place before the device object exists, so
    // they hold from Init onwards. Both directions get the same driver behaviour, and the loop
    // below then expects the same outcome from each.
    const NameCase& c = GetParam();
    kivsim::SetOsVersion(c.preset);
    kivsim::SetWaveDriver(kMic.id, kivsim::WaveDriver{c.driver});
    kivsim::SetWaveDriver(kSpeaker.id, kivsim::WaveDriver{c.driver});
    if (*c.failingMessage) {
        for (const char* call : {"waveInMessage", "waveOutMessage"}) {
            kivsim::InjectFailure(std::string(call) + c.failingMessage, MMSYSERR_NOTSUPPORTED, kivsim::kAlways);
        }
    }
    AudioDeviceWindowsWave wave(1);
    ASSERT_EQ(wave.Init(), 0);
    for (bool playout : {false, true}) {
        const AudioEndpoint& e = playout ? kSpeaker : kMic;
        std::string name, guid;
        // There is one device per direction, so index 0 and the default index must give the same
        // name and id. Both list elements have to be of type uint16_t or the list's type cannot be
        // deduced.
        for (uint16_t index : {uint16_t{0}, webrtc::kDefaultDeviceIndex}) {
            ASSERT_EQ(playout ? wave.PlayoutDeviceName(index, name, guid) : wave.RecordingDeviceName(index, name, guid), 0);
            EXPECT_EQ(name, e.name.substr(0, 31));  // the caps hold 31 characters
            // When no usable endpoint id comes back, the product name takes its place. The guid is
            // therefore filled in either case and the call still returns 0.
            EXPECT_EQ(guid, c.idIsEndpointId ? e.id : name);
        }
        // Index 1 is the first one past the end, as each direction has a single device.
        EXPECT_EQ(playout ? wave.PlayoutDeviceName(1, name, guid) : wave.RecordingDeviceName(1, name, guid), -1);
    }
}

// The first two rows use the same driver setting and differ only in the system version, so that
// alone decides between name and endpoint id. The last row lets the size query through and fails
// only the query for the id itself. Labels become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Drivers, WaveNames,
    ::testing::Values(
        NameCase{"xp_drivers_know_no_id", kivsim::OsPreset::kWindowsXpSp3, kivsim::WaveInstanceId::kSystem, "", false},
        NameCase{"vista_drivers_give_the_endpoint_id", kivsim::OsPreset::kWindowsVistaRtm,
                 kivsim::WaveInstanceId::kSystem, "", true},
        NameCase{"size_refused", kivsim::OsPreset::kWindowsVistaRtm, kivsim::WaveInstanceId::kNotSupported, "", false},
        NameCase{"size_zero", kivsim::OsPreset::kWindowsVistaRtm, kivsim::WaveInstanceId::kZeroSize, "", false},
        NameCase{"empty_id", kivsim::OsPreset::kWindowsVistaRtm, kivsim::WaveInstanceId::kEmpty, "", false},
        NameCase{"id_without_terminator", kivsim::OsPreset::kWindowsVistaRtm, kivsim::WaveInstanceId::kUnterminated,
                 "", true},
        NameCase{"id_query_fails", kivsim::OsPreset::kWindowsVistaRtm, kivsim::WaveInstanceId::kSystem,
                 "(DRV_QUERYFUNCTIONINSTANCEID)", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(WaveTest, NoDeviceHasNoName) {
    kivsim::SetAudioEndpoints({});
    AudioDeviceWindowsWave wave(1);
    wave.Init();
    std::string name, guid;
    EXPECT_EQ(wave.RecordingDevices(), 0);
    EXPECT_EQ(wave.PlayoutDeviceName(webrtc::kDefaultDeviceIndex, name, guid), -1);
    EXPECT_EQ(wave.RecordingDeviceName(0, name, guid), -1);
    // With no device the unsigned range test lets every index through; opening fails later.
    EXPECT_EQ(wave.SetRecordingDevice(uint16_t{3}), 0);
    // The successful selection above says nothing about a device being there; this is the first
    // call after it that reports the absence.
    EXPECT_EQ(wave.InitMicrophone(), -1);
}

TEST_F(WaveTest, SelectionOutOfRangeIsRefused) {
    kivsim::SetAudioEndpoints({kMic, kivsim::MakeMicrophone("Line In (USB Audio Device)", 2), kSpeaker});
    kivtest::LogCapture log;
    AudioDeviceWindowsWave wave(1);
    wave.Init();
    // Two microphones make 1 the highest valid index, which is the upper bound the log line
    // prints.
    EXPECT_EQ(wave.SetRecordingDevice(uint16_t{3}), -1);
    EXPECT_EQ(log.Count("device index is out of range [0,1]"), 1);
    // A refused selection does not block a later valid one on the same object.
    EXPECT_EQ(wave.SetRecordingDevice(uint16_t{1}), 0);
    uint32_t max = 0;
    EXPECT_EQ(wave.MaxMicrophoneVolume(max), -1);  // before InitMicrophone
}

// ---- controls per mixer layout ---------------------------------------------------------------

struct LayoutCase {
    const char* label;
    MixerPreset preset;
    // The control a microphone volume write lands on: "" = the microphone endpoint's own
    // volume (a bound control), "-" = none.
    const char* micVolumeControl;
    // For this and the next two flags, false means that both the set and the get must return -1,
    // not that the control reads as off.
    bool micMute;
    bool micBoost;
    bool speakerMute;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.label; }

class MixerLayouts : public WaveTest, public ::testing::WithParamInterface<LayoutCase> {};

// Each layout goes through the same sequence: select, open, write and read back each control, then
// query availability. Controls the layout lacks must fail their calls without disturbing the
// others.
TEST_P(MixerLayouts, ControlsFoundAndRoundTrips) {
    const LayoutCase& c = GetParam();
    // A single mixer serves both endpoints, so the microphone search also meets the lines of the
    // other sources and must choose among them.
    kivsim::SetMixers({kivsim::PresetMixer(c.preset, kSpeaker.id, kMic.id)});
    AudioDeviceWindowsWave wave(1);
    ASSERT_EQ(wave.Init(), 0);
    ASSERT_EQ(wave.SetRecordingDevice(uint16_t{0}), 0);
    ASSERT_EQ(wave.SetPlayoutDevice(webrtc::kDefaultDevice), 0);
    ASSERT_EQ(wave.InitSpeaker(), 0);
    ASSERT_EQ(wave.InitMicrophone(), 0);
    EXPECT_TRUE(wave.SpeakerIsInitialized());
    EXPECT_TRUE(wave.MicrophoneIsInitialized());

    // Speaker: a 0..65535 fader on the endpoint's volume.
    uint32_t max = 0, v = 0;
    ASSERT_EQ(wave.MaxSpeakerVolume(max), 0);
    EXPECT_EQ(max, 65535u);
    // 65535 is 255 * 257, so a multiple of 257 is an exact step of a 0..255 scale as well: 257 *
    // 128 = 32896 is step 128. Together with both ends of the range, such levels come back
    // unchanged.
    for (uint32_t level : {0u, 257u * 128, 65535u}) {
        ASSERT_EQ(wave.SetSpeakerVolume(level), 0);
        ASSERT_EQ(wave.GetSpeakerVolume(v), 0);
        EXPECT_EQ(v, level);
    }
    // The loop ended on 65535, which is full scale and so 1.0 on the endpoint.
    EXPECT_NEAR(kivsim::FindAudioEndpoint(kSpeaker.id)->volume, 1.0f, 1e-6);
    bool on = false;
    EXPECT_EQ(wave.SetSpeakerMute(true), c.speakerMute ? 0 : -1);
    EXPECT_EQ(wave.GetSpeakerMute(on), c.speakerMute ? 0 : -1);
    // A failed get leaves the flag at the false it was given, so one comparison covers layouts
    // with and without a mute.
    EXPECT_EQ(on, c.speakerMute);
    EXPECT_EQ(kivsim::FindAudioEndpoint(kSpeaker.id)->mute, c.speakerMute);

    // Microphone.
    const std::string target = c.micVolumeControl;
    if (target == "-") {
        EXPECT_EQ(wave.MaxMicrophoneVolume(max), -1);
        EXPECT_EQ(wave.SetMicrophoneVolume(1000), -1);
        EXPECT_EQ(wave.GetMicrophoneVolume(v), -1);
    } else {
        ASSERT_EQ(wave.MaxMicrophoneVolume(max), 0);
        EXPECT_EQ(max, 65535u);
        // 12336 is 257 * 48, so a bound control puts the endpoint at 48/255, about 0.188.
        ASSERT_EQ(wave.SetMicrophoneVolume(12336), 0);
        ASSERT_EQ(wave.GetMicrophoneVolume(v), 0);
        EXPECT_EQ(v, 12336u);
        if (target.empty()) {
            EXPECT_NEAR(kivsim::FindAudioEndpoint(kMic.id)->volume, 12336.0 / 65535, 1e-6);
        } else {
            EXPECT_EQ(kivsim::MixerControlValues(target).value().front(), 12336) << target;
            // The write landed on another source's fader, so the microphone endpoint must still be
            // at full volume.
            EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(kMic.id)->volume, 1.0f);
        }
    }
    // The speaker mute may have left this true, and a failed get does not overwrite it; without
    // the reset, layouts lacking a microphone mute would fail the comparison.
    on = false;
    EXPECT_EQ(wave.SetMicrophoneMute(true), c.micMute ? 0 : -1);
    EXPECT_EQ(wave.GetMicrophoneMute(on), c.micMute ? 0 : -1);
    EXPECT_EQ(on, c.micMute);
    on = false;
    EXPECT_EQ(wave.SetMicrophoneBoost(true), c.micBoost ? 0 : -1);
    EXPECT_EQ(wave.MicrophoneBoost(on), c.micBoost ? 0 : -1);
    EXPECT_EQ(on, c.micBoost);

    // The availability queries open and close again.
    bool available = false;
    // The query itself succeeds even where there is no boost; only the flag carries the answer.
    EXPECT_EQ(wave.MicrophoneBoostIsAvailable(available), 0);
    EXPECT_EQ(available, c.micBoost);
    // A caller that asks for availability therefore loses an open microphone and must call
    // InitMicrophone again before using its controls.
    EXPECT_FALSE(wave.MicrophoneIsInitialized());
    EXPECT_EQ(wave.SpeakerVolumeIsAvailable(available), 0);
    EXPECT_TRUE(available);
    EXPECT_FALSE(wave.SpeakerIsInitialized());
    EXPECT_EQ(wave.SetSpeakerVolume(0), -1);  // no open output mixer any more
    EXPECT_EQ(wave.Terminate(), 0);
}

// In these rows a boost appears only where the volume lands on the microphone's own control, while
// a mute can also belong to Line In. The two rows without a volume control have no microphone mute
// or boost either. The last row shows that volumes work with no mute or boost at all.
INSTANTIATE_TEST_SUITE_P(
    Presets, MixerLayouts,
    ::testing::Values(
        LayoutCase{"source_controls", MixerPreset::kMicrophoneSourceControls, "", true, true, true},
        LayoutCase{"reverse_mux_on_the_microphone", MixerPreset::kReverseMux, "", true, true, true},
        LayoutCase{"reverse_mux_on_line_in", MixerPreset::kReverseMuxLineSelected, "Line In Volume", true, false, true},
        // The search takes the items as listed in reverse: a multiplexer in natural order on the
        // microphone (item 0 of 3) makes it control the third source, the CD.
        LayoutCase{"natural_order_mux", MixerPreset::kNaturalOrderMux, "CD Volume", false, false, true},
        LayoutCase{"stereo_mux_on_line_in", MixerPreset::kStereoMux, "Line In Volume", true, false, true},
        LayoutCase{"master_controls", MixerPreset::kMasterControls, "", true, true, true},
        LayoutCase{"master_controls_two_sources", MixerPreset::kMasterControlsTwoSources, "-", false, false, true},
        LayoutCase{"multi_select_mixer", MixerPreset::kMultiSelectMixer, "-", false, false, true},
        LayoutCase{"no_microphone_source", MixerPreset::kNoMicrophoneSource, "Line In Volume", true, false, true},
        LayoutCase{"disconnected_lines_skipped", MixerPreset::kDisconnectedLines, "", true, true, true},
        LayoutCase{"more_than_twenty_controls", MixerPreset::kManyControls, "", true, true, true},
        LayoutCase{"volumes_only", MixerPreset::kNoMuteNoBoost, "", false, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(WaveTest, StandardMixersFollowTheEndpoints) {
    // Without explicit mixers each endpoint has its own; the XP default machine works as is.
    AudioDeviceWindowsWave wave(1);
    wave.Init();
    // No device was selected beforehand, so opening has to work with the initial selection.
    ASSERT_EQ(wave.InitMicrophone(), 0);
    ASSERT_EQ(wave.InitSpeaker(), 0);
    ASSERT_EQ(wave.SetMicrophoneVolume(257 * 77), 0);
    // 257 * 77 = 19789, and 19789 / 65535 is exactly 77 / 255.
    EXPECT_NEAR(kivsim::FindAudioEndpoint(kMic.id)->volume, 77.0 / 255, 1e-6);
    ASSERT_EQ(wave.SetMicrophoneBoost(true), 0);
    EXPECT_EQ(kivsim::MixerControlValues("Microphone Boost").value(), std::vector<LONG>{1});
    // The mute is set on the endpoint, not through the wave object, so the getter passes only if
    // it reads the mixer's present state.
    kivsim::UpdateAudioEndpoint(kSpeaker.id, [](AudioEndpoint& e) { e.mute = true; });
    bool muted = false;
    ASSERT_EQ(wave.GetSpeakerMute(muted), 0);
    EXPECT_TRUE(muted);
    // The selected microphone goes away: its mixer with it.
    kivsim::UnplugAudioEndpoint(kMic.id);
    uint32_t v = 0;
    // The microphone was opened successfully before the unplugging; the getter must fail now and
    // not return the level written earlier.
    EXPECT_EQ(wave.GetMicrophoneVolume(v), -1);
    EXPECT_EQ(wave.InitMicrophone(), -1);
}

// ---- the mixer manager's limits --------------------------------------------------------------

TEST_F(WaveTest, MoreThanFortyMixersAreRefused) {
    std::vector<kivsim::Mixer> mixers;
    for (int i = 0; i < 39; ++i) mixers.push_back(kivsim::PlainMixer("Card " + std::to_string(i)));
    kivsim::SetMixers(mixers);  // 39 + the microphone's and the speaker's: 41
    // Confirms the count first, so that the refusals below come from the 41st mixer and not from a
    // wrong setup.
    ASSERT_EQ(mixerGetNumDevs(), 41u);
    AudioMixerManager manager(1);
    EXPECT_EQ(manager.EnumerateSpeakers(), -1);
    EXPECT_EQ(manager.EnumerateMicrophones(), -1);
    // 38 cards and the two standard mixers make 40, the largest number accepted. The same manager
    // is used again, which shows that an earlier refusal does not stick.
    mixers.pop_back();
    kivsim::SetMixers(mixers);
    EXPECT_EQ(manager.EnumerateSpeakers(), 0);
    EXPECT_EQ(manager.EnumerateMicrophones(), 0);
}

TEST_F(WaveTest, OpeningFailuresAndFallbacks) {
    kivtest::LogCapture log;
    AudioMixerManager manager(1);
    ASSERT_EQ(manager.EnumerateSpeakers(), 0);
    // Before Windows 7 the wave mapper knows no communication device.
    EXPECT_EQ(manager.OpenSpeaker(webrtc::kDefaultCommunicationDevice), 0);
    EXPECT_EQ(log.Count("unable to open default communication device => using default instead"), 1);
    EXPECT_TRUE(manager.SpeakerIsInitialized());
    // A mixer that cannot be opened: the open "succeeds", the speaker is not initialised.
    kivsim::InjectFailure("mixerOpen", MMSYSERR_ALLOCATED);
    EXPECT_EQ(manager.OpenSpeaker(uint16_t{0}), 0);
    EXPECT_FALSE(manager.SpeakerIsInitialized());
    // MMSYSERR_ALLOCATED has the value 4, which is the error number in the log line.
    EXPECT_EQ(log.Count("mixerOpen() failed (err=4"), 1);
    // The failed open left no speaker mixer to close, so closing reports -1 although the open
    // returned 0.
    EXPECT_EQ(manager.CloseSpeaker(), -1);
    // The microphone's mixer has no speaker line.
    kivsim::SetMixers({kivsim::PresetMixer(MixerPreset::kReverseMux, "", kMic.id)});
    ASSERT_EQ(manager.EnumerateSpeakers(), 0);  // the speaker's own standard mixer
    ASSERT_EQ(manager.EnumerateMicrophones(), 0);
    EXPECT_EQ(manager.OpenMicrophone(uint16_t{0}), 0);
    EXPECT_EQ(manager.CloseMicrophone(), 0);
    EXPECT_EQ(manager.Close(), 0);
}

// A wave device that cannot be opened leaves its mixer unknown: the init fails and no volume
// reaches another device's mixer (mixer 0 belongs to the first device of that direction).
TEST_F(WaveTest, AFailedWaveOpenControlsNoOtherDevice) {
    const AudioEndpoint mic2 = kivsim::MakeMicrophone("Microphone (Webcam)", 2);
    const AudioEndpoint speaker2 = kivsim::MakeSpeaker("Speakers (HDMI)", 2);
    struct Case {
        const char* name;
        bool output;
        bool byIndex;  // else the default device
    } cases[] = {
        {"second microphone", false, true},
        {"default microphone", false, false},
        {"second speaker", true, true},
        {"default speaker", true, false},
    };
    // The endpoints are set anew for each case, so a volume changed by one case does not carry
    // over into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivsim::SetAudioEndpoints({kMic, mic2, kSpeaker, speaker2});
        const std::string first = c.output ? kSpeaker.id : kMic.id;
        const double before = kivsim::FindAudioEndpoint(first)->volume;
        {
            AudioDeviceWindowsWave wave(1);
            wave.Init();
            if (c.output) {
                ASSERT_EQ(c.byIndex ? wave.SetPlayoutDevice(uint16_t{1}) : wave.SetPlayoutDevice(webrtc::kDefaultDevice), 0);
            } else {
                ASSERT_EQ(c.byIndex ? wave.SetRecordingDevice(uint16_t{1})
                                    : wave.SetRecordingDevice(webrtc::kDefaultDevice),
                          0);
            }
            // Injected after Init and the selection, so the failure hits the wave open made while
            // the speaker or microphone is being initialised.
            kivsim::InjectFailure(c.output ? "waveOutOpen" : "waveInOpen", MMSYSERR_ALLOCATED);
            EXPECT_EQ(c.output ? wave.InitSpeaker() : wave.InitMicrophone(), -1);
            EXPECT_FALSE(c.output ? wave.SpeakerIsInitialized() : wave.MicrophoneIsInitialized());
            // 257 * 40 = 10280 is about 0.157 of full scale, far enough from a full fader for a
            // misdirected write to show in the next check.
            EXPECT_EQ(c.output ? wave.SetSpeakerVolume(257 * 40) : wave.SetMicrophoneVolume(257 * 40), -1);
            // An exact comparison is fine for this floating-point value, since an untouched volume
            // is read back unchanged.
            EXPECT_EQ(kivsim::FindAudioEndpoint(first)->volume, before) << "another device's volume moved";
            kivsim::ClearFailures();
            // The same object must recover once the device can be opened, with no new Init or
            // selection.
            EXPECT_EQ(c.output ? wave.InitSpeaker() : wave.InitMicrophone(), 0) << "the next init opens it";
        }
    }
}

TEST_F(WaveTest, WaveOutVolumeOfDeviceZero) {
    kivtest::LogCapture log;
    AudioDeviceWindowsWave wave(1);
    wave.Init();
    ASSERT_EQ(wave.SetWaveOutVolume(0x8000, 0x4000), 0);
    // The left channel is the low word and the right channel the high word: 0x8000 and 0x4000
    // combine to 0x40008000.
    EXPECT_EQ(kivsim::WaveOutVolumeOf(kSpeaker.id), 0x40008000u);
    uint16_t left = 0, right = 0;
    ASSERT_EQ(wave.WaveOutVolume(left, right), 0);
    EXPECT_EQ(left, 0x8000);
    EXPECT_EQ(right, 0x4000);
    // The set and the get each fall back to the default device, hence at least two messages.
    EXPECT_GE(log.Count("no open playout device exists => using default"), 2);
    kivsim::SetWaveDriver(kSpeaker.id, kivsim::WaveDriver{kivsim::WaveInstanceId::kSystem, WAVECAPS_VOLUME});
    // Without WAVECAPS_LRVOLUME the left value goes to both channels and the right one is dropped:
    // 0x1000 and 0x2000 give 0x10001000. The driver was swapped under a live object, so its
    // capabilities must be looked up again at this call.
    ASSERT_EQ(wave.SetWaveOutVolume(0x1000, 0x2000), 0);  // one volume for both channels
    EXPECT_EQ(log.Count("device does not support volume control on both channels"), 1);
    EXPECT_EQ(kivsim::WaveOutVolumeOf(kSpeaker.id), 0x10001000u);
    kivsim::SetWaveDriver(kSpeaker.id, kivsim::WaveDriver{kivsim::WaveInstanceId::kSystem, 0});
    // With neither volume capability, reading is refused as well as writing.
    EXPECT_EQ(wave.SetWaveOutVolume(1, 1), -1);
    EXPECT_EQ(wave.WaveOutVolume(left, right), -1);
}

}  // namespace
