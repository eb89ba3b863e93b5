// The Wave back end, for systems without Core Audio (Windows XP, Vista without a service pack):
// device counts and names from waveIn/waveOut, the selection remembered by index or by role, and
// every volume, mute and boost operation through the mixer of the selected device. It carries no
// audio: no wave device is opened for playout or recording.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "framework/AVDevice/audio_device/AudioDeviceGeneric.h"
#include "framework/AVDevice/audio_device/win/AudioMixerManager.h"
#include "platform/WinMM.h"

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
    // Name and id of a wave device of one direction (`playout`).
    int32_t DeviceName(bool playout, uint16_t index, std::string& name, std::string& guid);
    int32_t SelectDevice(bool playout, uint16_t index);
    // Whether the wave-out device (device 0 while none is open) has a volume; logs why not.
    bool WaveOutVolumeSupported(const char* logAs) const;
    // Initialises, asks `query` of the mixer, closes again; `available` false when it cannot start.
    template <class Query>
    int32_t AskOnce(bool playout, bool& available, Query query);

    // Serialises initialisation, termination, the selection and the wave-out volume.
    mutable std::mutex m_critSect;
    [[maybe_unused]] int32_t m_id;
    std::unique_ptr<AudioMixerManager> m_mixerManager;
    bool m_usingInputDeviceIndex = false;
    WindowsDeviceType m_inputDevice = kDefaultDevice;
    uint16_t m_inputDeviceIndex = 0;
    bool m_usingOutputDeviceIndex = false;
    WindowsDeviceType m_outputDevice = kDefaultDevice;
    uint16_t m_outputDeviceIndex = 0;
    HWAVEOUT m_hWaveOut = nullptr;  // no operation opens a wave-out device
    std::atomic<bool> m_initialized{false};
    std::atomic<uint32_t> m_minMicVolume{0};
    std::atomic<uint32_t> m_maxMicVolume{0};
};

}  // namespace webrtc
