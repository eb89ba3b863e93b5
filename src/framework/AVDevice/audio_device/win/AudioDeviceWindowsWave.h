// The Wave back end, for systems without Core Audio (Windows XP, Vista without a service pack).
// Not built yet: it initialises, reports no device and fails every selection and control, so a
// host on such a system sees no microphone and no speaker (cameras are listed as everywhere).
#pragma once

#include <atomic>

#include "framework/AVDevice/audio_device/AudioDeviceGeneric.h"

namespace webrtc {

class AudioDeviceWindowsWave : public AudioDeviceGeneric {
public:
    explicit AudioDeviceWindowsWave(int32_t id);
    ~AudioDeviceWindowsWave() override;

    int32_t ActiveAudioLayer(AudioLayer& audioLayer) const override;
    int32_t Init() override;
    int32_t Terminate() override;
    bool Initialized() const override;

    int16_t PlayoutDevices() override;
    int16_t RecordingDevices() override;
    int32_t PlayoutDeviceName(uint16_t index, std::string& name, std::string& guid) override;
    int32_t RecordingDeviceName(uint16_t index, std::string& name, std::string& guid) override;
    int32_t SetPlayoutDevice(WindowsDeviceType device) override;
    int32_t SetPlayoutDevice(uint16_t index) override;
    int32_t SetRecordingDevice(WindowsDeviceType device) override;
    int32_t SetRecordingDevice(uint16_t index) override;

    int32_t SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) override;
    int32_t WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) const override;

    int32_t InitSpeaker() override;
    bool SpeakerIsInitialized() const override;
    int32_t InitMicrophone() override;
    bool MicrophoneIsInitialized() const override;

    int32_t SpeakerVolumeIsAvailable(bool& available) override;
    int32_t SetSpeakerVolume(uint32_t volume) override;
    int32_t GetSpeakerVolume(uint32_t& volume) const override;
    int32_t MaxSpeakerVolume(uint32_t& maxVolume) const override;
    int32_t MinSpeakerVolume(uint32_t& minVolume) const override;
    int32_t SpeakerVolumeStepSize(uint16_t& stepSize) const override;

    int32_t MicrophoneVolumeIsAvailable(bool& available) override;
    int32_t SetMicrophoneVolume(uint32_t volume) override;
    int32_t GetMicrophoneVolume(uint32_t& volume) const override;
    int32_t MaxMicrophoneVolume(uint32_t& maxVolume) const override;
    int32_t MinMicrophoneVolume(uint32_t& minVolume) const override;
    int32_t MicrophoneVolumeStepSize(uint16_t& stepSize) const override;

    int32_t SpeakerMuteIsAvailable(bool& available) override;
    int32_t SetSpeakerMute(bool enable) override;
    int32_t GetSpeakerMute(bool& enabled) const override;
    int32_t MicrophoneMuteIsAvailable(bool& available) override;
    int32_t SetMicrophoneMute(bool enable) override;
    int32_t GetMicrophoneMute(bool& enabled) const override;
    int32_t MicrophoneBoostIsAvailable(bool& available) override;
    int32_t SetMicrophoneBoost(bool enable) override;
    int32_t MicrophoneBoost(bool& enabled) const override;

private:
    [[maybe_unused]] int32_t m_id;
    std::atomic<bool> m_initialized{false};
};

}  // namespace webrtc
