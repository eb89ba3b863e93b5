/*
 * Drives AudioDeviceWindowsCore directly, without the module on top, against a simulated machine
 * with two microphones and one speaker. The fixture installs the endpoints before it creates and
 * initialises the back end. The tests then follow the order the back end insists on: select a
 * device, initialise the speaker or microphone, and only then set its volume or mute. Results are
 * checked from both sides, through the back end's getters and in the state of the simulated
 * endpoints. At the end the fixture checks that no COM object, allocation or initialisation
 * outlives the back end.
 */
#include <gtest/gtest.h>

#include <memory>

#include "framework/AVDevice/audio_device/win/AudioDeviceWindowsCore.h"
#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"

namespace {

using kivsim::AudioEndpoint;
using webrtc::AudioDeviceWindowsCore;

class CoreAudioBackEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        m_micA = kivsim::MakeMicrophone("Mic A", 1);
        m_micB = kivsim::MakeMicrophone("Mic B", 2);
        m_speaker = kivsim::MakeSpeaker("Speaker", 1);
        // Order matters: Mic A gets index 0 and Mic B index 1, and Mic A also serves as the
        // default microphone until a test names another.
        kivsim::SetAudioEndpoints({m_micA, m_micB, m_speaker});
        m_core = std::make_unique<AudioDeviceWindowsCore>(7);
        ASSERT_EQ(m_core->Init(), 0);
    }
    void TearDown() override {
        // The back end holds COM objects while it lives, so it has to be destroyed before the
        // counts below can be expected to reach 0.
        m_core.reset();
        EXPECT_EQ(kivsim::LiveComObjects(), 0);
        EXPECT_EQ(kivsim::LiveComAllocations(), 0);
        EXPECT_EQ(kivsim::ComInitializations(), 0);
        kivsim::ResetMachine();
    }

    // These are the test's own copies, good for their ids; the current volume and mute state has
    // to be looked up with FindAudioEndpoint.
    AudioEndpoint m_micA, m_micB, m_speaker;
    std::unique_ptr<AudioDeviceWindowsCore> m_core;
};

TEST_F(CoreAudioBackEndTest, NamesIdsAndTheDefaultIndex) {
    EXPECT_EQ(m_core->RecordingDevices(), 2);
    EXPECT_EQ(m_core->PlayoutDevices(), 1);
    std::string name, guid;
    ASSERT_EQ(m_core->RecordingDeviceName(1, name, guid), 0);
    EXPECT_EQ(name, "Mic B");
    EXPECT_EQ(guid, m_micB.id);
    // The default is changed after Init, and the default index must follow it at once instead of
    // remembering Mic A.
    kivsim::SetDefaultAudioEndpoint(eCapture, m_micB.id);
    ASSERT_EQ(m_core->RecordingDeviceName(webrtc::kDefaultDeviceIndex, name, guid), 0);
    EXPECT_EQ(guid, m_micB.id);
    // One past the end in both directions of flow: two microphones allow 0 and 1, one speaker
    // allows only 0.
    EXPECT_EQ(m_core->RecordingDeviceName(2, name, guid), -1);
    EXPECT_EQ(m_core->PlayoutDeviceName(1, name, guid), -1);
}

TEST_F(CoreAudioBackEndTest, WithoutCaptureEndpoints) {
    // The endpoints are replaced after Init, so the count of 0 shows that the back end enumerates
    // anew when asked. Having no device is a valid count, while naming, selecting or initialising
    // one fails.
    kivsim::SetAudioEndpoints({m_speaker});
    std::string name = "kept", guid = "kept";
    EXPECT_EQ(m_core->RecordingDevices(), 0);
    EXPECT_EQ(m_core->RecordingDeviceName(0, name, guid), -1);
    EXPECT_EQ(m_core->RecordingDeviceName(webrtc::kDefaultDeviceIndex, name, guid), -1);
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(m_core->SetRecordingDevice(webrtc::kDefaultDevice), -1);
    EXPECT_EQ(m_core->InitMicrophone(), -1);
    uint32_t max = 0;
    EXPECT_EQ(m_core->MaxMicrophoneVolume(max), -1);
}

TEST_F(CoreAudioBackEndTest, UnreadableNamesAndIdsAreListedAsNotAvailable) {
    AudioEndpoint nameless = kivsim::MakeMicrophone("", 3);
    nameless.hasFriendlyName = false;
    kivsim::SetAudioEndpoints({nameless});
    std::string name, guid;
    ASSERT_EQ(m_core->RecordingDeviceName(0, name, guid), 0);
    EXPECT_EQ(name, "<Device not available>");
    EXPECT_EQ(guid, nameless.id);
    // Two separate steps of one lookup fail here, the first costing the name and the second the
    // id. The lookup still returns 0, so the device keeps its place in the list.
    kivsim::InjectFailure("IMMDevice::OpenPropertyStore", E_FAIL);
    kivsim::InjectFailure("IMMDevice::GetId", E_FAIL);
    ASSERT_EQ(m_core->RecordingDeviceName(0, name, guid), 0);
    EXPECT_EQ(name, "<Device not available>");
    EXPECT_EQ(guid, "<Device not available>");
}

TEST_F(CoreAudioBackEndTest, SelectionByIndexChecksTheRange) {
    // The explicit uint16_t makes this a selection by index, as opposed to the kDefaultDevice
    // selections in the other tests. With two microphones 3 is out of range.
    EXPECT_EQ(m_core->SetRecordingDevice(uint16_t{3}), -1);
    EXPECT_EQ(m_core->SetRecordingDevice(uint16_t{1}), 0);
    ASSERT_EQ(m_core->InitMicrophone(), 0);
    ASSERT_EQ(m_core->SetMicrophoneVolume(51), 0);
    // 51 / 255 = 0.2 on the selected Mic B, while Mic A stays at full volume.
    EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(m_micB.id)->volume, 0.2f);
    EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(m_micA.id)->volume, 1.0f);
    // A selection by index fails at initialisation once that index is gone.
    kivsim::UnplugAudioEndpoint(m_micA.id);
    EXPECT_EQ(m_core->InitMicrophone(), -1);
}

TEST_F(CoreAudioBackEndTest, VolumesRoundTripAndNeedInitialisation) {
    uint32_t v = 0;
    EXPECT_EQ(m_core->SetSpeakerVolume(10), -1);  // no speaker initialised yet
    EXPECT_EQ(m_core->MaxSpeakerVolume(v), -1);
    ASSERT_EQ(m_core->SetPlayoutDevice(webrtc::kDefaultDevice), 0);
    ASSERT_EQ(m_core->InitSpeaker(), 0);
    ASSERT_EQ(m_core->SetRecordingDevice(webrtc::kDefaultDevice), 0);
    ASSERT_EQ(m_core->InitMicrophone(), 0);
    // The volume is held as a fraction, so each of the 256 values has to survive the way there and
    // back: 51 becomes 0.2 and must read as 51 again, not 50.
    for (uint32_t volume = 0; volume <= 255; ++volume) {
        ASSERT_EQ(m_core->SetSpeakerVolume(volume), 0);
        ASSERT_EQ(m_core->GetSpeakerVolume(v), 0);
        ASSERT_EQ(v, volume);
        ASSERT_EQ(m_core->SetMicrophoneVolume(volume), 0);
        ASSERT_EQ(m_core->GetMicrophoneVolume(v), 0);
        ASSERT_EQ(v, volume);
    }
    // The loop ended at 255, which is 1.0, and the speaker's value is found in the session volume.
    EXPECT_FLOAT_EQ(kivsim::FindAudioEndpoint(m_speaker.id)->sessionVolume, 1.0f);
    EXPECT_EQ(m_core->SetSpeakerVolume(256), -1);
    EXPECT_EQ(m_core->SetMicrophoneVolume(256), -1);
    // Written straight into the endpoint, because no whole volume from 0 to 255 lands exactly on
    // one half.
    kivsim::UpdateAudioEndpoint(m_speaker.id, [](AudioEndpoint& e) { e.sessionVolume = 0.5f; });
    ASSERT_EQ(m_core->GetSpeakerVolume(v), 0);
    EXPECT_EQ(v, 128u);  // 127.5 rounds away from zero
    ASSERT_EQ(m_core->MaxSpeakerVolume(v), 0);
    EXPECT_EQ(v, 255u);
    uint16_t step = 0;
    ASSERT_EQ(m_core->MicrophoneVolumeStepSize(step), 0);
    EXPECT_EQ(step, 1);

    kivsim::InjectFailure("ISimpleAudioVolume::SetMasterVolume", E_FAIL);
    EXPECT_EQ(m_core->SetSpeakerVolume(3), -1);
    // A failed microphone read answers 0, not the caller's old value.
    kivsim::InjectFailure("IAudioEndpointVolume::GetMasterVolumeLevelScalar", E_FAIL);
    v = 77;
    EXPECT_EQ(m_core->GetMicrophoneVolume(v), -1);
    EXPECT_EQ(v, 0u);
    kivsim::UnplugAudioEndpoint(m_micA.id);
    EXPECT_EQ(m_core->GetMicrophoneVolume(v), -1);  // the endpoint is gone
}

TEST_F(CoreAudioBackEndTest, MuteAvailabilityAndBoost) {
    bool available = false;
    // Availability needs a selected endpoint but no initialisation, as the calls before
    // InitSpeaker and InitMicrophone show; changing the mute state needs both.
    EXPECT_EQ(m_core->SpeakerMuteIsAvailable(available), -1);  // no endpoint selected
    ASSERT_EQ(m_core->SetPlayoutDevice(webrtc::kDefaultDevice), 0);
    ASSERT_EQ(m_core->SetRecordingDevice(webrtc::kDefaultDevice), 0);
    ASSERT_EQ(m_core->SpeakerMuteIsAvailable(available), 0);
    EXPECT_TRUE(available);
    ASSERT_EQ(m_core->SpeakerVolumeIsAvailable(available), 0);
    EXPECT_TRUE(available);
    ASSERT_EQ(m_core->MicrophoneVolumeIsAvailable(available), 0);
    EXPECT_TRUE(available);
    EXPECT_EQ(m_core->SetMicrophoneMute(true), -1);  // not initialised
    ASSERT_EQ(m_core->InitSpeaker(), 0);
    ASSERT_EQ(m_core->InitMicrophone(), 0);
    ASSERT_EQ(m_core->SetMicrophoneMute(true), 0);
    EXPECT_TRUE(kivsim::FindAudioEndpoint(m_micA.id)->mute);
    bool muted = false;
    ASSERT_EQ(m_core->GetMicrophoneMute(muted), 0);
    EXPECT_TRUE(muted);
    ASSERT_EQ(m_core->SetSpeakerMute(true), 0);
    EXPECT_TRUE(kivsim::FindAudioEndpoint(m_speaker.id)->mute);
    // The question is answered successfully with "no", whereas trying to switch the boost on is an
    // error.
    ASSERT_EQ(m_core->MicrophoneBoostIsAvailable(available), 0);
    EXPECT_FALSE(available);
    EXPECT_EQ(m_core->SetMicrophoneBoost(true), -1);
    uint16_t left = 0, right = 0;
    EXPECT_EQ(m_core->WaveOutVolume(left, right), -1);
    EXPECT_EQ(m_core->ResetAudioDevice(), -1);
}

TEST_F(CoreAudioBackEndTest, InitialisationFailuresLeaveNoObject) {
    ASSERT_EQ(m_core->SetPlayoutDevice(webrtc::kDefaultDevice), 0);
    // This fails late, once the session manager has been reached, so whatever InitSpeaker had
    // obtained by then must be given back; TearDown's object count proves it.
    kivsim::InjectFailure("IAudioSessionManager::GetSimpleAudioVolume", E_FAIL);
    EXPECT_EQ(m_core->InitSpeaker(), -1);
    EXPECT_FALSE(m_core->SpeakerIsInitialized());
    ASSERT_EQ(m_core->SetRecordingDevice(webrtc::kDefaultDevice), 0);
    kivsim::InjectFailure("IMMDevice::Activate", E_FAIL);
    EXPECT_EQ(m_core->InitMicrophone(), -1);
    kivsim::InjectFailure("IMMDeviceEnumerator::EnumAudioEndpoints", E_FAIL);
    EXPECT_EQ(m_core->PlayoutDevices(), -1);
    EXPECT_EQ(m_core->Terminate(), 0);
    EXPECT_FALSE(m_core->Initialized());
}

TEST_F(CoreAudioBackEndTest, NoEnumeratorMeansNoDevice) {
    m_core.reset();
    // The first back end is gone by now, so the failure can only hit the one built next. Its count
    // is -1, which sets it apart from the 0 of a machine without microphones.
    kivsim::InjectFailure("CoCreateInstance", E_FAIL);
    m_core = std::make_unique<AudioDeviceWindowsCore>(8);
    EXPECT_EQ(m_core->RecordingDevices(), -1);
    EXPECT_EQ(m_core->SetPlayoutDevice(webrtc::kDefaultDevice), -1);
}

}  // namespace
