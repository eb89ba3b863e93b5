// The Core Audio back end: active render and capture endpoints, their friendly names and ids,
// selection by index or by role, the process's session volume on the output endpoint and the
// endpoint volume and mute of both. Used on Windows Vista SP1 and later.
#pragma once

#include <mutex>

#include "framework/AVDevice/audio_device/AudioDeviceGeneric.h"
#include "platform/CoreAudio.h"

namespace webrtc {

class AudioDeviceWindowsCore : public AudioDeviceGeneric {
public:
    explicit AudioDeviceWindowsCore(int32_t id);
    ~AudioDeviceWindowsCore() override;

    static bool CoreAudioIsSupported();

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
    static constexpr std::size_t kTextLength = 260;  // UTF-16 characters of a name or id buffer

    int32_t _RefreshDeviceList(EDataFlow dir);
    int16_t _DeviceListCount(EDataFlow dir);
    // The friendly name (or the id) of the default endpoint of the console role, or of item
    // `index` of the stored collection.
    int32_t _GetEndpointText(EDataFlow dir, bool defaultDevice, int index, bool name, WCHAR* buffer, int bufferLen);
    int32_t _GetDeviceName(IMMDevice* device, WCHAR* buffer, int bufferLen);
    int32_t _GetDeviceID(IMMDevice* device, WCHAR* buffer, int bufferLen);
    // From the stored collection of the direction.
    int32_t _GetCollectionItem(EDataFlow dir, int index, IMMDevice** device);
    // From a fresh enumeration of the active endpoints.
    int32_t _GetListDevice(EDataFlow dir, int index, IMMDevice** device);
    int32_t _GetDefaultDevice(EDataFlow dir, ERole role, IMMDevice** device);
    int32_t _DeviceName(bool playout, uint16_t index, std::string& name, std::string& guid);
    // Selections log under the name of the operation called (`logAs`).
    int32_t _SelectByIndex(bool playout, uint16_t index, const char* logAs);
    int32_t _SelectByRole(bool playout, WindowsDeviceType device, const char* logAs);
    // Takes the selected endpoint of a direction again as it was chosen: by index from a fresh
    // enumeration, or by role. Under the lock; logs under `logAs` (InitSpeaker, InitMicrophone).
    int32_t _ReopenEndpoint(bool playout, const char* logAs);
    // One call on the volume control of an initialised device, under the volume lock.
    template <class Volume, class Call>
    int32_t _VolumeCall(const bool& initialized, IMMDevice* const& endpoint, Volume* const& control, Call call) const;
    // Whether `read` succeeds on the endpoint volume of the device (activated for the call).
    template <class Read>
    int32_t _EndpointVolumeAnswers(IMMDevice* device, bool& available, Read read) const;
    // Sets the endpoint's mute when `set` is given, else reads it into `get`.
    int32_t _EndpointMute(IMMDevice* device, const bool* set, bool* get) const;
    // The friendly name of an endpoint, logged after a selection under the selection's name.
    void _LogFriendlyName(IMMDevice* device, const char* logAs);
    void _TraceCOMError(HRESULT hr) const;

    HRESULT m_comInit;
    mutable std::recursive_mutex m_critSect;
    mutable std::mutex m_volumeMutex;
    [[maybe_unused]] int32_t m_id;
    IMMDeviceEnumerator* m_ptrEnumerator = nullptr;
    IMMDeviceCollection* m_ptrRenderCollection = nullptr;
    IMMDeviceCollection* m_ptrCaptureCollection = nullptr;
    IMMDevice* m_ptrDeviceOut = nullptr;
    IMMDevice* m_ptrDeviceIn = nullptr;
    IAudioEndpointVolume* m_ptrCaptureVolume = nullptr;
    ISimpleAudioVolume* m_ptrRenderSimpleVolume = nullptr;
    bool m_initialized = false;
    bool m_speakerIsInitialized = false;
    bool m_microphoneIsInitialized = false;
    bool m_usingInputDeviceIndex = false;
    bool m_usingOutputDeviceIndex = false;
    WindowsDeviceType m_inputDevice = kDefaultDevice;
    WindowsDeviceType m_outputDevice = kDefaultDevice;
    uint16_t m_inputDeviceIndex = 0;
    uint16_t m_outputDeviceIndex = 0;
};

}  // namespace webrtc
