// The audio device module: counts, names and selects microphones and speakers and controls
// their volume, mute and boost, through the platform's back end. Reference counted: the owner
// takes a reference with AddRef and gives it back with Release, which deletes the module at 0.
#pragma once

#include <cstdint>
#include <string>

#include "framework/AVDevice/audio_device/AudioDeviceDefines.h"
#include "framework/AVDevice/audio_device/RefCountedModule.h"

namespace webrtc {

class AudioDeviceModule : public RefCountedModule {
public:
    virtual int32_t ActiveAudioLayer(AudioLayer& audioLayer) const = 0;
    virtual int32_t LastError() const = 0;

    virtual int32_t Init() = 0;
    virtual int32_t Terminate() = 0;
    virtual bool Initialized() const = 0;

    // The back end's count as uint16 widened to int (its failure, -1, reads 65535); -1 before Init.
    virtual int32_t PlayoutDevices() = 0;
    virtual int32_t RecordingDevices() = 0;
    virtual int32_t PlayoutDeviceName(uint16_t index, std::string& name, std::string& guid) = 0;
    virtual int32_t RecordingDeviceName(uint16_t index, std::string& name, std::string& guid) = 0;

    virtual int32_t SetPlayoutDevice(WindowsDeviceType device) = 0;
    virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
    virtual int32_t SetRecordingDevice(WindowsDeviceType device) = 0;
    virtual int32_t SetRecordingDevice(uint16_t index) = 0;

    virtual int32_t SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) = 0;
    virtual int32_t WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) const = 0;

    virtual int32_t InitSpeaker() = 0;
    virtual bool SpeakerIsInitialized() const = 0;
    virtual int32_t InitMicrophone() = 0;
    virtual bool MicrophoneIsInitialized() const = 0;

    virtual int32_t SpeakerVolumeIsAvailable(bool& available) = 0;
    virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
    virtual int32_t GetSpeakerVolume(uint32_t& volume) const = 0;
    virtual int32_t MaxSpeakerVolume(uint32_t& maxVolume) const = 0;
    virtual int32_t MinSpeakerVolume(uint32_t& minVolume) const = 0;
    virtual int32_t SpeakerVolumeStepSize(uint16_t& stepSize) const = 0;

    virtual int32_t MicrophoneVolumeIsAvailable(bool& available) = 0;
    virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
    virtual int32_t GetMicrophoneVolume(uint32_t& volume) const = 0;
    virtual int32_t MaxMicrophoneVolume(uint32_t& maxVolume) const = 0;
    virtual int32_t MinMicrophoneVolume(uint32_t& minVolume) const = 0;
    virtual int32_t MicrophoneVolumeStepSize(uint16_t& stepSize) const = 0;

    virtual int32_t SpeakerMuteIsAvailable(bool& available) = 0;
    virtual int32_t SetSpeakerMute(bool enable) = 0;
    virtual int32_t GetSpeakerMute(bool& enabled) const = 0;
    virtual int32_t MicrophoneMuteIsAvailable(bool& available) = 0;
    virtual int32_t SetMicrophoneMute(bool enable) = 0;
    virtual int32_t GetMicrophoneMute(bool& enabled) const = 0;
    virtual int32_t MicrophoneBoostIsAvailable(bool& available) = 0;
    virtual int32_t SetMicrophoneBoost(bool enable) = 0;
    virtual int32_t MicrophoneBoost(bool& enabled) const = 0;
};

}  // namespace webrtc
