// The audio device module over one Windows back end: Core Audio where the system supports it,
// else the Wave API. Every operation but the first few forwards to the back end once the
// module is initialised and answers -1 (false for the two "is initialised" queries) before.
#pragma once

#include <atomic>
#include <memory>

#include "framework/AVDevice/audio_device/AudioDeviceGeneric.h"
#include "framework/AVDevice/audio_device/AudioDeviceModule.h"
#include "framework/AVDevice/audio_device/AudioDeviceUtility.h"

namespace webrtc {

class AudioDeviceModuleImpl : public AudioDeviceModule {
public:
    // A new module with reference count 0, or null when no back end could be made.
    static AudioDeviceModule* Create(int32_t id, AudioLayer audioLayer = kPlatformDefaultAudio);

    AudioDeviceModuleImpl(int32_t id, AudioLayer audioLayer);
    ~AudioDeviceModuleImpl() override;

    int32_t CheckPlatform();
    int32_t CreatePlatformSpecificObjects();

    int32_t Id() const { return m_id; }
    AudioLayer PlatformAudioLayer() const { return m_audioLayer; }

    int32_t ActiveAudioLayer(AudioLayer& audioLayer) const override;
    int32_t LastError() const override;
    int32_t Init() override;
    int32_t Terminate() override;
    bool Initialized() const override;

    int32_t PlayoutDevices() override;
    int32_t RecordingDevices() override;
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
    // Runs a back-end getter; the value reaches `out` only when the back end did not fail.
    template <class T, class Getter>
    int32_t Get(T& out, Getter getter) const;

    std::unique_ptr<AudioDeviceUtility> m_pUtility;
    std::unique_ptr<AudioDeviceGeneric> m_pAudioDevice;
    int32_t m_id;
    AudioLayer m_audioLayer;
    std::atomic<bool> m_initialized{false};
    int32_t m_lastError = 0;
};

}  // namespace webrtc
