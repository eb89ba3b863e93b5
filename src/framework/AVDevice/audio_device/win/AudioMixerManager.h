// Volume, mute and boost of the selected speaker and microphone through the WinMM mixers: finds
// on each mixer the destination line that drives the speakers and the one that feeds wave
// input, with their control ids, maps a wave device to its mixer, opens it and reads and writes
// control values by id.
#pragma once

#include <cstdint>
#include <functional>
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
    // The speaker operations and the microphone operations are one operation on either line.
    enum class LineKind { kSpeaker, kMicrophone };
    // The line a mixer has of one kind and its control ids; a speaker line has no on/off control.
    struct LineInfo {
        uint32_t dwLineID = 0;
        bool lineIsValid = false;
        uint32_t dwVolumeControlID = 0;
        bool volumeControlIsValid = false;
        uint32_t dwMuteControlID = 0;
        bool muteControlIsValid = false;
        uint32_t dwOnOffControlID = 0;
        bool onOffControlIsValid = false;
    };
    // The open mixer of one kind and what enumeration found on every mixer for that kind.
    struct Side {
        HMIXER handle = nullptr;
        UINT mixerID = 0;
        LineInfo state[kMaxNumberOfMixers];
    };
    Side& SideOf(LineKind kind) { return kind == LineKind::kSpeaker ? m_output : m_input; }
    const Side& SideOf(LineKind kind) const { return kind == LineKind::kSpeaker ? m_output : m_input; }

    // Opens the mixer of the wave device of that kind, chosen by index or by type.
    int32_t OpenDevice(LineKind kind, bool byIndex, WindowsDeviceType device, uint16_t index);
    int32_t CloseLine(LineKind kind);
    // Records on every mixer the first destination `take` accepts (it fills the line's record and
    // answers true when the mixer is done); -1 when no mixer has a line of that kind.
    using TakeDestination = std::function<bool(UINT mixId, const MIXERLINEW& line, LineInfo& info)>;
    int32_t EnumerateLines(const char* logAs, LineKind kind, const TakeDestination& take);
    // The microphone controls of wave-in destination `line` of mixer `mixId`; false: go on with
    // the next destination.
    bool FindMicrophoneControls(UINT mixId, const MIXERLINEW& line, LineInfo& info) const;
    // The line of the open mixer of that kind; nullptr (logged) when none is open. Callers hold the lock.
    const LineInfo* OpenLine(LineKind kind) const;
    // One helper per operation, for either line; each takes the lock.
    // The volume control record of the open mixer of that kind.
    int32_t Bounds(LineKind kind, MIXERCONTROLW& control) const;
    int32_t ControlIsAvailable(LineKind kind, bool LineInfo::*valid, bool& available) const;
    int32_t SetVolume(LineKind kind, uint32_t volume);
    int32_t GetVolume(const char* logAs, LineKind kind, uint32_t& volume) const;
    int32_t MaxVolume(LineKind kind, uint32_t& maxVolume) const;
    int32_t MinVolume(LineKind kind, uint32_t& minVolume) const;
    int32_t VolumeStepSize(LineKind kind, uint16_t& stepSize) const;
    // A switch (mute, boost) of the open mixer; `noControl` is logged when the line has none.
    const LineInfo* SwitchLine(const char* logAs, LineKind kind, bool LineInfo::*valid, const char* noControl) const;
    int32_t SetSwitch(const char* logAs, LineKind kind, bool LineInfo::*valid, uint32_t LineInfo::*id, bool enable,
                      const char* noControl);
    int32_t GetSwitch(const char* logAs, LineKind kind, bool LineInfo::*valid, uint32_t LineInfo::*id, bool& enabled,
                      const char* noControl) const;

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
    Side m_output;
    Side m_input;
};

}  // namespace webrtc
