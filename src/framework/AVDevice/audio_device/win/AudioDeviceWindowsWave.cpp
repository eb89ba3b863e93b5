#include "framework/AVDevice/audio_device/win/AudioDeviceWindowsWave.h"

#include "common/KIVLog.h"

namespace webrtc {

AudioDeviceWindowsWave::AudioDeviceWindowsWave(int32_t id) : m_id(id) { KIV_LOG(1, "%s created\n", KIV_FUNCTION_NAME); }
AudioDeviceWindowsWave::~AudioDeviceWindowsWave() { KIV_LOG(1, "%s destroyed\n", KIV_FUNCTION_NAME); }

int32_t AudioDeviceWindowsWave::ActiveAudioLayer(AudioLayer& audioLayer) const {
    audioLayer = kWindowsWaveAudio;
    return 0;
}
int32_t AudioDeviceWindowsWave::Init() {
    m_initialized = true;
    return 0;
}
int32_t AudioDeviceWindowsWave::Terminate() {
    m_initialized = false;
    return 0;
}
bool AudioDeviceWindowsWave::Initialized() const { return m_initialized; }

int16_t AudioDeviceWindowsWave::PlayoutDevices() { return 0; }
int16_t AudioDeviceWindowsWave::RecordingDevices() { return 0; }
int32_t AudioDeviceWindowsWave::PlayoutDeviceName(uint16_t, std::string&, std::string&) { return -1; }
int32_t AudioDeviceWindowsWave::RecordingDeviceName(uint16_t, std::string&, std::string&) { return -1; }
int32_t AudioDeviceWindowsWave::SetPlayoutDevice(WindowsDeviceType) { return -1; }
int32_t AudioDeviceWindowsWave::SetPlayoutDevice(uint16_t) { return -1; }
int32_t AudioDeviceWindowsWave::SetRecordingDevice(WindowsDeviceType) { return -1; }
int32_t AudioDeviceWindowsWave::SetRecordingDevice(uint16_t) { return -1; }

int32_t AudioDeviceWindowsWave::SetWaveOutVolume(uint16_t, uint16_t) { return -1; }
int32_t AudioDeviceWindowsWave::WaveOutVolume(uint16_t&, uint16_t&) const { return -1; }

int32_t AudioDeviceWindowsWave::InitSpeaker() { return -1; }
bool AudioDeviceWindowsWave::SpeakerIsInitialized() const { return false; }
int32_t AudioDeviceWindowsWave::InitMicrophone() { return -1; }
bool AudioDeviceWindowsWave::MicrophoneIsInitialized() const { return false; }

int32_t AudioDeviceWindowsWave::SpeakerVolumeIsAvailable(bool&) { return -1; }
int32_t AudioDeviceWindowsWave::SetSpeakerVolume(uint32_t) { return -1; }
int32_t AudioDeviceWindowsWave::GetSpeakerVolume(uint32_t&) const { return -1; }
int32_t AudioDeviceWindowsWave::MaxSpeakerVolume(uint32_t&) const { return -1; }
int32_t AudioDeviceWindowsWave::MinSpeakerVolume(uint32_t&) const { return -1; }
int32_t AudioDeviceWindowsWave::SpeakerVolumeStepSize(uint16_t&) const { return -1; }

int32_t AudioDeviceWindowsWave::MicrophoneVolumeIsAvailable(bool&) { return -1; }
int32_t AudioDeviceWindowsWave::SetMicrophoneVolume(uint32_t) { return -1; }
int32_t AudioDeviceWindowsWave::GetMicrophoneVolume(uint32_t&) const { return -1; }
int32_t AudioDeviceWindowsWave::MaxMicrophoneVolume(uint32_t&) const { return -1; }
int32_t AudioDeviceWindowsWave::MinMicrophoneVolume(uint32_t&) const { return -1; }
int32_t AudioDeviceWindowsWave::MicrophoneVolumeStepSize(uint16_t&) const { return -1; }

int32_t AudioDeviceWindowsWave::SpeakerMuteIsAvailable(bool&) { return -1; }
int32_t AudioDeviceWindowsWave::SetSpeakerMute(bool) { return -1; }
int32_t AudioDeviceWindowsWave::GetSpeakerMute(bool&) const { return -1; }
int32_t AudioDeviceWindowsWave::MicrophoneMuteIsAvailable(bool&) { return -1; }
int32_t AudioDeviceWindowsWave::SetMicrophoneMute(bool) { return -1; }
int32_t AudioDeviceWindowsWave::GetMicrophoneMute(bool&) const { return -1; }
int32_t AudioDeviceWindowsWave::MicrophoneBoostIsAvailable(bool&) { return -1; }
int32_t AudioDeviceWindowsWave::SetMicrophoneBoost(bool) { return -1; }
int32_t AudioDeviceWindowsWave::MicrophoneBoost(bool&) const { return -1; }

}  // namespace webrtc
