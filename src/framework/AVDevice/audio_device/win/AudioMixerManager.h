// Volume, mute and boost of the selected speaker and microphone through the WinMM mixers: finds
// on each mixer the destination line that drives the speakers and the one that feeds wave
// input, with their control ids, maps a wave device to its mixer, opens it and reads and writes
// control values by id.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "framework/AVDevice/audio_device/AudioDeviceDefines.h"
#include "platform/WinMM.h"

namespace webrtc {

class AudioMixerManager {
public:
    static constexpr uint32_t kMaxNumberOfMixers = 40;

    explicit AudioMixerManager(int32_t id);
    ~AudioMixerManager();

    int32_t Close();
    int32_t CloseSpeaker();
    int32_t CloseMicrophone();

    int32_t EnumerateSpeakers();
    int32_t EnumerateMicrophones();
    // Open the mixer of the wave device: -1 when the wave device cannot be opened (its mixer is
    // then unknown) or the mixer has no usable line of that direction.
    int32_t OpenSpeaker(WindowsDeviceType device);
    int32_t OpenSpeaker(uint16_t index);
    int32_t OpenMicrophone(WindowsDeviceType device);
    int32_t OpenMicrophone(uint16_t index);
    bool SpeakerIsInitialized() const;
    bool MicrophoneIsInitialized() const;

    int32_t SpeakerVolumeIsAvailable(bool& available);
    int32_t SetSpeakerVolume(uint32_t volume);
    int32_t GetSpeakerVolume(uint32_t& volume) const;
    int32_t MaxSpeakerVolume(uint32_t& maxVolume) const;
    int32_t MinSpeakerVolume(uint32_t& minVolume) const;
    int32_t SpeakerVolumeStepSize(uint16_t& stepSize) const;
    int32_t SpeakerMuteIsAvailable(bool& available);
    int32_t SetSpeakerMute(bool enable);
    int32_t GetSpeakerMute(bool& enabled) const;

    int32_t MicrophoneVolumeIsAvailable(bool& available);
    int32_t SetMicrophoneVolume(uint32_t volume);
    int32_t GetMicrophoneVolume(uint32_t& volume) const;
    int32_t MaxMicrophoneVolume(uint32_t& maxVolume) const;
    int32_t MinMicrophoneVolume(uint32_t& minVolume) const;
    int32_t MicrophoneVolumeStepSize(uint16_t& stepSize) const;
    int32_t MicrophoneMuteIsAvailable(bool& available);
    int32_t SetMicrophoneMute(bool enable);
    int32_t GetMicrophoneMute(bool& enabled) const;
    int32_t MicrophoneBoostIsAvailable(bool& available);
    int32_t SetMicrophoneBoost(bool enable);
    int32_t MicrophoneBoost(bool& enabled) const;

private:
    struct SpeakerLineInfo {
        uint32_t dwLineID = 0;
        bool speakerIsValid = false;
        uint32_t dwVolumeControlID = 0;
        bool volumeControlIsValid = false;
        uint32_t dwMuteControlID = 0;
        bool muteControlIsValid = false;
    };
    struct MicrophoneLineInfo {
        uint32_t dwLineID = 0;
        bool microphoneIsValid = false;
        uint32_t dwVolumeControlID = 0;
        bool volumeControlIsValid = false;
        uint32_t dwMuteControlID = 0;
        bool muteControlIsValid = false;
        uint32_t dwOnOffControlID = 0;
        bool onOffControlIsValid = false;
    };

    // Opens the mixer of the output (`output`) or input wave device chosen by index or by type.
    int32_t OpenDevice(bool output, bool byIndex, WindowsDeviceType device, uint16_t index);
    // The microphone controls of wave-in destination `line` of mixer `mixId`; false: go on with
    // the next destination.
    bool FindMicrophoneControls(UINT mixId, const MIXERLINEW& line, MicrophoneLineInfo& info) const;
    const SpeakerLineInfo* OutputLine() const;
    const MicrophoneLineInfo* InputLine() const;
    // The volume control record of the open output (`output`) or input mixer.
    int32_t Bounds(bool output, MIXERCONTROLW& control) const;
    // A switch of the open mixer; `noControl` is logged when the line has none.
    int32_t SetSwitch(const char* logAs, bool output, bool valid, DWORD id, bool enable, const char* noControl);
    int32_t GetSwitch(const char* logAs, bool output, bool valid, DWORD id, bool& enabled, const char* noControl) const;

    bool GetCapabilities(UINT mixId, MIXERCAPSW& caps, bool trace = false) const;
    bool GetDestinationLineInfo(UINT mixId, DWORD destId, MIXERLINEW& line, bool trace = false) const;
    bool GetSourceLineInfo(UINT mixId, DWORD destId, DWORD srcId, MIXERLINEW& line, bool trace = false) const;
    bool GetAllLineControls(UINT mixId, const MIXERLINEW& line, std::vector<MIXERCONTROLW>& controls,
                            bool trace = false) const;
    // The value operations address the open mixer by its handle, so a mixer renumbered by a
    // hot plug is never mistaken for another; `mixId` is for the log.
    bool GetLineControl(HMIXER mixer, DWORD dwControlID, MIXERCONTROLW& control) const;
    bool GetControlDetails(UINT mixId, const MIXERCONTROLW& control, bool trace = false) const;
    bool GetUnsignedControlValue(HMIXER mixer, UINT mixId, DWORD dwControlID, DWORD& dwValue) const;
    bool SetUnsignedControlValue(HMIXER mixer, UINT mixId, DWORD dwControlID, DWORD dwValue) const;
    bool SetBooleanControlValue(HMIXER mixer, UINT mixId, DWORD dwControlID, bool value) const;
    bool GetBooleanControlValue(HMIXER mixer, UINT mixId, DWORD dwControlID, bool& value) const;
    bool GetSelectedMuxSource(UINT mixId, DWORD dwControlID, DWORD cMultipleItems, UINT& index) const;

    void TraceStatusAndSupportFlags(DWORD fdwLine) const;
    void TraceTargetType(DWORD dwType) const;
    void TraceComponentType(DWORD dwComponentType) const;
    void TraceControlType(DWORD dwControlType) const;
    void TraceControlStatusAndSupportFlags(DWORD fdwControl) const;
    void TraceWaveInError(MMRESULT error) const;
    void TraceWaveOutError(MMRESULT error) const;

    mutable std::mutex m_critSect;
    [[maybe_unused]] int32_t m_id;
    HMIXER m_outputMixerHandle = nullptr;
    UINT m_outputMixerID = 0;
    HMIXER m_inputMixerHandle = nullptr;
    UINT m_inputMixerID = 0;
    SpeakerLineInfo m_speakerState[kMaxNumberOfMixers];
    MicrophoneLineInfo m_microphoneState[kMaxNumberOfMixers];
};

}  // namespace webrtc
