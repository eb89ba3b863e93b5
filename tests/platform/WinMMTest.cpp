// The WinMM wave and mixer view agrees with the device registry and behaves as the calls do:
// device numbers follow the active endpoints, mixers come and go with their devices, handles
// stay bound to what they opened, and control details are checked against the control.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/SystemInfo.h"
#include "platform/WideText.h"
#include "platform/WinMM.h"

namespace {

using kivsim::AudioEndpoint;

// These endpoints are shared by the tests and never changed; plugging and unplugging acts on the
// registry and refers to them by id.
const AudioEndpoint kMicA = kivsim::MakeMicrophone("Mic A", 1);
const AudioEndpoint kMicB = kivsim::MakeMicrophone("Mic B", 2);
const AudioEndpoint kSpeaker = kivsim::MakeSpeaker("Speaker", 1);

// Starts each test with three active endpoints and expects all wave and mixer handles to be closed
// by its end.
class WinMMTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        // The speaker sits between the microphones so that the numberings differ: Mic B is wave
        // input 1 but mixer 2.
        kivsim::SetAudioEndpoints({kMicA, kSpeaker, kMicB});
    }
    void TearDown() override {
        // Counted before the reset, so that the reset cannot hide a handle left open.
        EXPECT_EQ(kivsim::OpenWaveAndMixerHandles(), 0);
        kivsim::ResetMachine();
    }
};

std::string InName(UINT device) {
    WAVEINCAPSW caps{};
    if (waveInGetDevCapsW(device, &caps, sizeof(caps)) != MMSYSERR_NOERROR) return "<none>";
    return WideToAnsi(caps.szPname);
}

// The derived fields have to agree with each other: a block is 2 bytes per channel, and the byte
// rate is 48000 blocks. Mono gives 2 and 96000, stereo 4 and 192000.
WAVEFORMATEX Pcm16(WORD channels) {
    return WAVEFORMATEX{WAVE_FORMAT_PCM, channels, 48000, 48000u * 2 * channels, static_cast<WORD>(2 * channels), 16, 0};
}

TEST_F(WinMMTest, WaveDevicesFollowTheRegistry) {
    EXPECT_EQ(waveInGetNumDevs(), 2u);
    EXPECT_EQ(waveOutGetNumDevs(), 1u);
    EXPECT_EQ(InName(0), "Mic A");
    EXPECT_EQ(InName(1), "Mic B");
    // Each active endpoint has a mixer, inputs and outputs alike: 2 + 1.
    EXPECT_EQ(mixerGetNumDevs(), 3u);
    kivsim::UnplugAudioEndpoint(kMicA.id);
    EXPECT_EQ(waveInGetNumDevs(), 1u);
    // Numbers are positions among the active endpoints, so Mic B moves from 1 to 0 and number 1 no
    // longer exists.
    EXPECT_EQ(InName(0), "Mic B");
    EXPECT_EQ(InName(1), "<none>");
    EXPECT_EQ(mixerGetNumDevs(), 2u);
}

TEST_F(WinMMTest, HandlesStayWithWhatTheyOpened) {
    const WAVEFORMATEX format = Pcm16(1);
    HWAVEIN waveIn = nullptr;
    // Device 1 is Mic B at this point. The handle keeps meaning Mic B even after the numbers shift
    // below.
    ASSERT_EQ(waveInOpen(&waveIn, 1, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // A value that no mixer here has, so that the result must have been written by the call.
    UINT mixerId = 99;
    // Handles of several kinds pass through the same parameter; the flag says which kind this one
    // is.
    ASSERT_EQ(mixerGetID(reinterpret_cast<HMIXEROBJ>(waveIn), &mixerId, MIXER_OBJECTF_HWAVEIN), MMSYSERR_NOERROR);
    EXPECT_EQ(mixerId, 2u);  // Mic A, Speaker, Mic B
    HMIXER mixer = nullptr;
    ASSERT_EQ(mixerOpen(&mixer, mixerId, 0, 0, MIXER_OBJECTF_MIXER), MMSYSERR_NOERROR);
    kivsim::UnplugAudioEndpoint(kMicA.id);  // renumbers: Mic B's mixer is now 1
    ASSERT_EQ(mixerGetID(reinterpret_cast<HMIXEROBJ>(mixer), &mixerId, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
    EXPECT_EQ(mixerId, 1u);
    kivsim::UnplugAudioEndpoint(kMicB.id);
    // With Mic B gone both handles are still open, so the answer is a missing driver and not an
    // invalid handle.
    EXPECT_EQ(mixerGetID(reinterpret_cast<HMIXEROBJ>(mixer), &mixerId, MIXER_OBJECTF_HMIXER), MMSYSERR_NODRIVER);
    EXPECT_EQ(mixerGetID(reinterpret_cast<HMIXEROBJ>(waveIn), &mixerId, MIXER_OBJECTF_HWAVEIN), MMSYSERR_NODRIVER);
    // A handle whose device has gone still has to be closed. Only the second close finds it
    // invalid.
    EXPECT_EQ(mixerClose(mixer), MMSYSERR_NOERROR);
    EXPECT_EQ(mixerClose(mixer), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(waveInClose(waveIn), MMSYSERR_NOERROR);
}

TEST_F(WinMMTest, OpeningRules) {
    const WAVEFORMATEX mono = Pcm16(1);
    WAVEFORMATEX bad = mono;
    // 16-bit mono needs a block of 2 bytes, so 3 contradicts the other fields.
    bad.nBlockAlign = 3;
    HWAVEIN waveIn = nullptr;
    EXPECT_EQ(waveInOpen(&waveIn, 0, &bad, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    // The two microphones are numbers 0 and 1, which makes 2 the first number out of range.
    EXPECT_EQ(waveInOpen(&waveIn, 2, &mono, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    // A query only asks whether the format would work. It needs no place for a handle and leaves
    // nothing to close.
    EXPECT_EQ(waveInOpen(nullptr, WAVE_MAPPER, &mono, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    // The communication-device flag is known from Windows 7 on.
    EXPECT_EQ(waveInOpen(nullptr, WAVE_MAPPER, &mono, 0, 0, WAVE_FORMAT_QUERY | WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE),
              MMSYSERR_NOERROR);
    kivsim::SetOsVersion(kivsim::OsPreset::kWindowsXpSp3);
    EXPECT_EQ(waveInOpen(nullptr, WAVE_MAPPER, &mono, 0, 0, WAVE_FORMAT_QUERY | WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE),
              MMSYSERR_INVALFLAG);
    // A mixer by the wave mapper's number: no such wave device.
    HMIXER mixer = nullptr;
    EXPECT_EQ(mixerOpen(&mixer, WAVE_MAPPER, 0, 0, MIXER_OBJECTF_WAVEIN), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(mixer, nullptr);
    // The injected code is returned by the next mixerOpen as it stands, although mixer 0 exists.
    kivsim::InjectFailure("mixerOpen", MMSYSERR_ALLOCATED);
    EXPECT_EQ(mixerOpen(&mixer, 0, 0, 0, MIXER_OBJECTF_MIXER), MMSYSERR_ALLOCATED);
}

// Reads the controls of a line of mixer 0.
std::vector<MIXERCONTROLW> Controls(DWORD lineId, DWORD count) {
    // The array is sized first because the request passes on its address. The count should be the
    // line's own number of controls, since all of them are asked for at once.
    std::vector<MIXERCONTROLW> controls(count);
    // A null object together with the MIXER_OBJECTF_MIXER flag used below is read as mixer number
    // 0. The zero in braces fills the field for a single control, which a request for all does not
    // use.
    MIXERLINECONTROLSW lc{sizeof(MIXERLINECONTROLSW), lineId, {0}, count, sizeof(MIXERCONTROLW), controls.data()};
    EXPECT_EQ(mixerGetLineControlsW(nullptr, &lc, MIXER_OBJECTF_MIXER | MIXER_GETLINECONTROLSF_ALL), MMSYSERR_NOERROR);
    return controls;
}

TEST_F(WinMMTest, ControlDetailsAreCheckedAgainstTheControl) {
    // With one endpoint and one mixer left, mixer 0 is certain to be the one under test.
    kivsim::SetAudioEndpoints({kMicA});
    kivsim::SetMixers({kivsim::PresetMixer(kivsim::MixerPreset::kStereoMux, "", kMicA.id)});
    MIXERLINEW line{};
    line.cbStruct = sizeof(line);
    // The component type is the search key; the call fills in the rest of the line, including its
    // id and number of controls.
    line.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    ASSERT_EQ(mixerGetLineInfoW(nullptr, &line, MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_COMPONENTTYPE), MMSYSERR_NOERROR);
    ASSERT_EQ(line.cControls, 1u);
    const MIXERCONTROLW mux = Controls(line.dwLineID, 1)[0];
    ASSERT_EQ(mux.dwControlType, MIXERCONTROL_CONTROLTYPE_MUX);
    ASSERT_EQ(mux.cMultipleItems, 3u);
    // Without the uniform flag each channel has values of its own, so the channel count matters in
    // the cases below.
    EXPECT_EQ(mux.fdwControl & MIXERCONTROL_CONTROLF_UNIFORM, 0u);

    struct Case {
        DWORD channels, items, size;
        MMRESULT expected;
    };
    // The first two cases are valid: both channels, or one channel standing for all. Each of the
    // others changes one number of the valid 2, 3, 4: a third channel, two items where the control
    // has three, or 2 bytes where a value takes 4.
    for (Case c : {Case{2, 3, 4, MMSYSERR_NOERROR}, Case{1, 3, 4, MMSYSERR_NOERROR}, Case{3, 3, 4, MMSYSERR_INVALPARAM},
                   Case{2, 2, 4, MMSYSERR_INVALPARAM}, Case{2, 3, 2, MMSYSERR_INVALPARAM}}) {
        // Eight values leave room for the largest valid request, 2 channels with 3 items each.
        std::vector<LONG> values(8, -7);
        MIXERCONTROLDETAILS d{sizeof(d), mux.dwControlID, c.channels, {}, c.size, values.data()};
        // The item count shares a union with a window handle, so it is assigned by name after the
        // braces left that union empty.
        d.cMultipleItems = c.items;
        EXPECT_EQ(mixerGetControlDetailsW(nullptr, &d, MIXER_OBJECTF_MIXER | MIXER_GETCONTROLDETAILSF_VALUE), c.expected)
            << c.channels << " channels, " << c.items << " items, " << c.size << " bytes";
    }
    // List texts name the source lines they select.
    std::vector<MIXERCONTROLDETAILS_LISTTEXTW> texts(3);
    MIXERCONTROLDETAILS d{sizeof(d), mux.dwControlID, 1, {}, sizeof(MIXERCONTROLDETAILS_LISTTEXTW), texts.data()};
    d.cMultipleItems = 3;
    ASSERT_EQ(mixerGetControlDetailsW(nullptr, &d, MIXER_OBJECTF_MIXER | MIXER_GETCONTROLDETAILSF_LISTTEXT), MMSYSERR_NOERROR);
    EXPECT_EQ(WideToAnsi(texts[2].szName), "Microphone");
    EXPECT_EQ(texts[2].dwParam2, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE);
    // One channel written sets both; a fader refuses values out of its bounds.
    std::vector<LONG> one = {1, 0, 0};
    // The record is reused from the text request: one channel and three items stay, only the
    // element size and the buffer change.
    d.cbDetails = sizeof(LONG);
    d.paDetails = one.data();
    ASSERT_EQ(mixerSetControlDetails(nullptr, &d, MIXER_OBJECTF_MIXER | MIXER_SETCONTROLDETAILSF_VALUE), MMSYSERR_NOERROR);
    // Values are stored channel by channel: the first three belong to the left, the next three to
    // the right, and both now select item 0.
    EXPECT_EQ(kivsim::MixerControlValues("Recording Source"), (std::vector<LONG>{1, 0, 0, 1, 0, 0}));
    MIXERLINEW mic{};
    mic.cbStruct = sizeof(mic);
    mic.dwDestination = line.dwDestination;
    // Source 0 is the first line feeding the destination; the first of its controls is taken as
    // the fader.
    mic.dwSource = 0;
    ASSERT_EQ(mixerGetLineInfoW(nullptr, &mic, MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_SOURCE), MMSYSERR_NOERROR);
    const MIXERCONTROLW volume = Controls(mic.dwLineID, mic.cControls)[0];
    LONG tooLoud = 70000;
    MIXERCONTROLDETAILS v{sizeof(v), volume.dwControlID, 1, {}, sizeof(LONG), &tooLoud};
    EXPECT_EQ(mixerSetControlDetails(nullptr, &v, MIXER_OBJECTF_MIXER | MIXER_SETCONTROLDETAILSF_VALUE), MMSYSERR_INVALPARAM);
    // The value is still the refused 70000, yet the unknown control is what gets reported, so the
    // id is judged before the value.
    v.dwControlID = 999;
    EXPECT_EQ(mixerSetControlDetails(nullptr, &v, MIXER_OBJECTF_MIXER | MIXER_SETCONTROLDETAILSF_VALUE), MIXERR_INVALCONTROL);
}

}  // namespace
