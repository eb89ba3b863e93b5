#include "framework/AVDevice/audio_device/win/AudioMixerManager.h"

#include <cstring>
#include <string>

#include "common/KIVLog.h"
#include "platform/WideText.h"

namespace webrtc {

namespace {

constexpr DWORD kSampleRate = 48000;
constexpr WORD kBitsPerSample = 16;

std::string Ansi(const WCHAR* text, std::size_t capacity) {
    std::size_t n = 0;
    while (n < capacity && text[n] != 0) ++n;
    return WideToAnsi(std::u16string_view(text, n));
}

HMIXEROBJ MixerObject(UINT mixId) { return reinterpret_cast<HMIXEROBJ>(static_cast<std::uintptr_t>(mixId)); }

WAVEFORMATEX ProbeFormat(WORD channels) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = kSampleRate;
    f.wBitsPerSample = kBitsPerSample;
    f.nBlockAlign = static_cast<WORD>(channels * kBitsPerSample / 8);
    f.nAvgBytesPerSec = kSampleRate * f.nBlockAlign;
    f.cbSize = 0;
    return f;
}

bool Usable(const MIXERLINEW& line) {
    return line.cConnections > 0 && !(line.fdwLine & MIXERLINE_LINEF_DISCONNECTED) && (line.fdwLine & MIXERLINE_LINEF_ACTIVE);
}

bool IsOnOff(DWORD type, bool withBoolean) {
    return type == MIXERCONTROL_CONTROLTYPE_ONOFF || type == MIXERCONTROL_CONTROLTYPE_LOUDNESS ||
           (withBoolean && type == MIXERCONTROL_CONTROLTYPE_BOOLEAN);
}

}  // namespace

AudioMixerManager::AudioMixerManager(int32_t id) : m_id(id) { KIV_LOG(1, "%s constructed\n", KIV_FUNCTION_NAME); }

AudioMixerManager::~AudioMixerManager() {
    KIV_LOG(1, "%s destructed\n", KIV_FUNCTION_NAME);
    Close();
}

int32_t AudioMixerManager::Close() {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    std::lock_guard<std::mutex> lock(m_critSect);
    if (m_outputMixerHandle) {
        mixerClose(m_outputMixerHandle);
        m_outputMixerHandle = nullptr;
    }
    if (m_inputMixerHandle) {
        mixerClose(m_inputMixerHandle);
        m_inputMixerHandle = nullptr;
    }
    return 0;
}

int32_t AudioMixerManager::CloseSpeaker() {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    std::lock_guard<std::mutex> lock(m_critSect);
    if (!m_outputMixerHandle) return -1;
    if (m_outputMixerID < kMaxNumberOfMixers) m_speakerState[m_outputMixerID] = SpeakerLineInfo{};
    mixerClose(m_outputMixerHandle);
    m_outputMixerHandle = nullptr;
    return 0;
}

int32_t AudioMixerManager::CloseMicrophone() {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    std::lock_guard<std::mutex> lock(m_critSect);
    if (!m_inputMixerHandle) return -1;
    if (m_inputMixerID < kMaxNumberOfMixers) m_microphoneState[m_inputMixerID] = MicrophoneLineInfo{};
    mixerClose(m_inputMixerHandle);
    m_inputMixerHandle = nullptr;
    return 0;
}

// ---- enumeration ---------------------------------------------------------------------------

int32_t AudioMixerManager::EnumerateSpeakers() {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    std::lock_guard<std::mutex> lock(m_critSect);
    const UINT nDevices = mixerGetNumDevs();
    if (nDevices > kMaxNumberOfMixers) return -1;
    KIV_LOG(1, "#mixer devices: %u\n", nDevices);
    for (SpeakerLineInfo& s : m_speakerState) s = SpeakerLineInfo{};

    for (UINT mixId = 0; mixId < nDevices; ++mixId) {
        MIXERCAPSW caps{};
        bool found = false;
        if (GetCapabilities(mixId, caps)) {
            KIV_LOG(1, "[mixerID=%d] %s: ", static_cast<int>(mixId), Ansi(caps.szPname, MAXPNAMELEN).c_str());
            for (DWORD destId = 0; destId < caps.cDestinations && !found; ++destId) {
                MIXERLINEW line{};
                if (!GetDestinationLineInfo(mixId, destId, line)) continue;
                if (line.cControls == 0 || !Usable(line) ||
                    (line.dwComponentType != MIXERLINE_COMPONENTTYPE_DST_SPEAKERS &&
                     line.dwComponentType != MIXERLINE_COMPONENTTYPE_DST_HEADPHONES)) {
                    continue;
                }
                SpeakerLineInfo& info = m_speakerState[mixId];
                KIV_LOG(1, "found valid speaker/headphone (name: %s, ID: %u\n)",
                        Ansi(line.szName, MIXER_LONG_NAME_CHARS).c_str(), line.dwLineID);
                info.dwLineID = line.dwLineID;
                info.speakerIsValid = true;
                std::vector<MIXERCONTROLW> controls;
                if (GetAllLineControls(mixId, line, controls)) {
                    for (const MIXERCONTROLW& c : controls) {
                        const std::string name = Ansi(c.szName, MIXER_LONG_NAME_CHARS);
                        if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_VOLUME) {
                            info.dwVolumeControlID = c.dwControlID;
                            info.volumeControlIsValid = true;
                            KIV_LOG(1, "found volume control (name: %s, ID: %u\n)", name.c_str(), c.dwControlID);
                        } else if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_MUTE) {
                            info.dwMuteControlID = c.dwControlID;
                            info.muteControlIsValid = true;
                            KIV_LOG(1, "found mute control (name: %s, ID: %u\n)", name.c_str(), c.dwControlID);
                        }
                    }
                }
                found = true;
            }
        }
        if (!found) KIV_LOG(1, "unable to find a valid speaker destination line");
    }
    for (const SpeakerLineInfo& s : m_speakerState) {
        if (s.speakerIsValid) return 0;
    }
    KIV_LOG(1, "failed to locate any valid speaker line\n");
    return -1;
}

bool AudioMixerManager::FindMicrophoneControls(UINT mixId, const MIXERLINEW& line, MicrophoneLineInfo& info) const {
    // Takes the volume, mute and on/off controls of a list of controls.
    auto take = [&](const std::vector<MIXERCONTROLW>& controls, bool withBoolean) {
        for (const MIXERCONTROLW& c : controls) {
            const std::string name = Ansi(c.szName, MIXER_LONG_NAME_CHARS);
            if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_VOLUME) {
                info.dwVolumeControlID = c.dwControlID;
                info.volumeControlIsValid = true;
                KIV_LOG_AS(1, "webrtc::AudioMixerManager::EnumerateMicrophones", "found volume control (name: %s, ID: %u\n)",
                           name.c_str(), c.dwControlID);
            } else if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_MUTE) {
                info.dwMuteControlID = c.dwControlID;
                info.muteControlIsValid = true;
                KIV_LOG_AS(1, "webrtc::AudioMixerManager::EnumerateMicrophones", "found mute control (name: %s, ID: %u\n)",
                           name.c_str(), c.dwControlID);
            } else if (IsOnOff(c.dwControlType, withBoolean)) {
                info.dwOnOffControlID = c.dwControlID;
                info.onOffControlIsValid = true;
                KIV_LOG_AS(1, "webrtc::AudioMixerManager::EnumerateMicrophones", "found on/off control (name: %s, ID: %u\n)",
                           name.c_str(), c.dwControlID);
            }
        }
    };
    const char* const logAs = "webrtc::AudioMixerManager::EnumerateMicrophones";
    std::vector<MIXERCONTROLW> controls;
    if (line.cControls == 0) {
        KIV_LOG_AS(1, logAs, "this destination has no controls => must control source\n");
        for (DWORD srcId = 0; srcId < line.cConnections; ++srcId) {
            MIXERLINEW source{};
            if (!GetSourceLineInfo(mixId, line.dwDestination, srcId, source)) continue;
            if (source.dwComponentType != MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) continue;
            KIV_LOG_AS(1, logAs, "found microphone source ( name: %s, ID: %u\n)",
                       Ansi(source.szName, MIXER_LONG_NAME_CHARS).c_str(), source.dwLineID);
            if (GetAllLineControls(mixId, source, controls)) take(controls, false);
        }
        return true;
    }
    if (line.cControls == 1 && GetAllLineControls(mixId, line, controls) &&
        controls[0].dwControlType == MIXERCONTROL_CONTROLTYPE_MUX) {
        const MIXERCONTROLW mux = controls[0];
        UINT selection = 0;
        if (!GetSelectedMuxSource(mixId, mux.dwControlID, mux.cMultipleItems, selection)) {
            KIV_LOG_AS(1, logAs, "failed to detect which source to control\n");
            return true;
        }
        MIXERLINEW source{};
        if (!GetSourceLineInfo(mixId, line.dwDestination, selection, source) || source.cControls == 0 ||
            (source.fdwLine & MIXERLINE_LINEF_DISCONNECTED) || !(source.fdwLine & MIXERLINE_LINEF_ACTIVE)) {
            return false;
        }
        if (source.dwComponentType != MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) {
            TraceComponentType(source.dwComponentType);
            KIV_LOG_AS(1, logAs, "the selected (to be controlled) source is not a microphone type\n");
        }
        if (GetAllLineControls(mixId, source, controls)) {
            KIV_LOG_AS(1, logAs, "MUX selection is %u [0,%u]", selection, mux.cMultipleItems - 1);
            take(controls, false);
        }
        return true;
    }
    if (line.cConnections == 1) {
        MIXERLINEW source{};
        if (GetSourceLineInfo(mixId, line.dwDestination, 0, source)) {
            if (source.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) {
                KIV_LOG_AS(1, logAs, source.cControls > 0 ? "microphone source controls will not be controlled\n"
                                                          : "microphone source has no controls => use master controls instead\n");
            } else {
                TraceComponentType(source.dwComponentType);
                KIV_LOG_AS(1, logAs, "the connected (to be controlled) source is not a microphone type\n");
            }
        }
        if (GetAllLineControls(mixId, line, controls)) take(controls, true);
    } else {
        KIV_LOG_AS(1, logAs, "failed to locate valid microphone controls for this mixer\n");
    }
    return true;
}

int32_t AudioMixerManager::EnumerateMicrophones() {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    std::lock_guard<std::mutex> lock(m_critSect);
    const UINT nDevices = mixerGetNumDevs();
    if (nDevices > kMaxNumberOfMixers) return -1;
    KIV_LOG(1, "#mixer devices: %u\n", nDevices);
    for (MicrophoneLineInfo& m : m_microphoneState) m = MicrophoneLineInfo{};

    for (UINT mixId = 0; mixId < nDevices; ++mixId) {
        MIXERCAPSW caps{};
        bool done = false;
        if (GetCapabilities(mixId, caps)) {
            KIV_LOG(1, "[mixerID=%d] %s: ", static_cast<int>(mixId), Ansi(caps.szPname, MAXPNAMELEN).c_str());
            for (DWORD destId = 0; destId < caps.cDestinations && !done; ++destId) {
                MIXERLINEW line{};
                if (!GetDestinationLineInfo(mixId, destId, line)) continue;
                if (!Usable(line) || line.dwComponentType != MIXERLINE_COMPONENTTYPE_DST_WAVEIN) continue;
                MicrophoneLineInfo& info = m_microphoneState[mixId];
                KIV_LOG(1, "found valid Wave In destination (name: %s, ID: %u\n)",
                        Ansi(line.szName, MIXER_LONG_NAME_CHARS).c_str(), line.dwLineID);
                info.dwLineID = line.dwLineID;
                info.microphoneIsValid = true;
                done = FindMicrophoneControls(mixId, line, info);
            }
        }
        if (!done && !m_microphoneState[mixId].microphoneIsValid) {
            KIV_LOG(1, "unable to find a valid microphone destination line");
        }
    }
    for (const MicrophoneLineInfo& m : m_microphoneState) {
        if (m.microphoneIsValid) return 0;
    }
    KIV_LOG(1, "failed to locate any valid microphone line\n");
    return -1;
}

// ---- opening -------------------------------------------------------------------------------

int32_t AudioMixerManager::OpenDevice(bool output, bool byIndex, WindowsDeviceType device, uint16_t index) {
    const char* const logAs = output ? "webrtc::AudioMixerManager::OpenSpeaker" : "webrtc::AudioMixerManager::OpenMicrophone";
    HMIXER& mixer = output ? m_outputMixerHandle : m_inputMixerHandle;
    if (mixer) {
        mixerClose(mixer);
        mixer = nullptr;
    }
    // The wave device is opened only to learn its mixer.
    const WAVEFORMATEX format = ProbeFormat(output ? 2 : 1);
    std::uintptr_t wave = 0;
    auto open = [&](UINT id, DWORD flags, bool query) {
        MMRESULT r;
        if (output) {
            HWAVEOUT h = nullptr;
            r = waveOutOpen(query ? nullptr : &h, id, &format, 0, 0, flags);
            if (!query) wave = reinterpret_cast<std::uintptr_t>(h);
        } else {
            HWAVEIN h = nullptr;
            r = waveInOpen(query ? nullptr : &h, id, &format, 0, 0, flags);
            if (!query) wave = reinterpret_cast<std::uintptr_t>(h);
        }
        return r;
    };
    MMRESULT res;
    if (byIndex) {
        res = open(index, CALLBACK_NULL, false);
        if (res != MMSYSERR_NOERROR) {
            KIV_LOG_AS(1, logAs, output ? "waveOutOpen(deviceID=%u) failed (err=%d\n)" : "waveInOpen(deviceID=%u) failed (err=%d\n)",
                       index, static_cast<int>(res));
        }
    } else {
        if (device == kDefaultCommunicationDevice &&
            open(WAVE_MAPPER, CALLBACK_NULL | WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE | WAVE_FORMAT_QUERY, true) ==
                MMSYSERR_NOERROR) {
            res = open(WAVE_MAPPER, CALLBACK_NULL | WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE, false);
            KIV_LOG_AS(1, logAs, "opening default communication device\n");
        } else {
            res = open(WAVE_MAPPER, CALLBACK_NULL, false);
            if (device == kDefaultCommunicationDevice) {
                KIV_LOG_AS(1, logAs, "unable to open default communication device => using default instead\n");
            } else {
                KIV_LOG_AS(1, logAs, output ? "opening default output device\n" : "opening default input device\n");
            }
        }
        if (res != MMSYSERR_NOERROR) {
            KIV_LOG_AS(1, logAs, output ? "waveOutOpen() failed (err=%d\n)" : "waveInOpen() failed (err=%d\n)", static_cast<int>(res));
        }
    }
    if (res != MMSYSERR_NOERROR) {
        if (output) TraceWaveOutError(res);
        else TraceWaveInError(res);
        // Without the wave handle the mixer cannot be learnt: going on would control mixer 0,
        // another device's, and report success.
        return -1;
    }

    UINT mixId = 0;
    res = mixerGetID(reinterpret_cast<HMIXEROBJ>(wave), &mixId, output ? MIXER_OBJECTF_HWAVEOUT : MIXER_OBJECTF_HWAVEIN);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG_AS(1, logAs, output ? "mixerGetID(MIXER_OBJECTF_HWAVEOUT) failed (err=%d\n)" : "mixerGetID(MIXER_OBJECTF_HWAVEIN) failed (err=%d\n)",
                   static_cast<int>(res));
        mixId = 0;
    }
    KIV_LOG_AS(1, logAs, output ? "specified output device <=> mixer ID %u\n" : "specified input device <=> mixer ID %u\n", mixId);
    if (wave) {
        if (output) waveOutClose(reinterpret_cast<HWAVEOUT>(wave));
        else waveInClose(reinterpret_cast<HWAVEIN>(wave));
    }
    const bool usable = mixId < kMaxNumberOfMixers &&
                        (output ? m_speakerState[mixId].speakerIsValid : m_microphoneState[mixId].microphoneIsValid);
    if (!usable) {
        KIV_LOG_AS(1, logAs, output ? "it is not possible to control the speaker volume for this mixer device\n"
                                    : "it is not possible to control the microphone volume for this mixer device\n");
        return -1;
    }
    HMIXER handle = nullptr;
    res = mixerOpen(&handle, mixId, 0, 0, MIXER_OBJECTF_MIXER);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG_AS(1, logAs, "mixerOpen() failed (err=%d\n)", static_cast<int>(res));
        handle = nullptr;
    }
    mixer = handle;
    (output ? m_outputMixerID : m_inputMixerID) = mixId;
    if (handle) {
        KIV_LOG_AS(1, logAs, output ? "the output mixer device is now open (0x%x\n)" : "the input mixer device is now open (0x%x\n)",
                   static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)));
    }
    return 0;
}

int32_t AudioMixerManager::OpenSpeaker(WindowsDeviceType device) {
    KIV_LOG(1, device == kDefaultCommunicationDevice ? "AudioMixerManager::OpenSpeaker(kDefaultCommunicationDevice)\n"
                                                     : "AudioMixerManager::OpenSpeaker(kDefaultDevice)\n");
    std::lock_guard<std::mutex> lock(m_critSect);
    return OpenDevice(true, false, device, 0);
}

int32_t AudioMixerManager::OpenSpeaker(uint16_t index) {
    KIV_LOG(1, "AudioMixerManager::OpenSpeaker(index=%d\n)", index);
    std::lock_guard<std::mutex> lock(m_critSect);
    return OpenDevice(true, true, kDefaultDevice, index);
}

int32_t AudioMixerManager::OpenMicrophone(WindowsDeviceType device) {
    KIV_LOG(1, device == kDefaultCommunicationDevice ? "AudioMixerManager::OpenMicrophone(kDefaultCommunicationDevice)\n"
                                                     : "AudioMixerManager::OpenMicrophone(kDefaultDevice)\n");
    std::lock_guard<std::mutex> lock(m_critSect);
    return OpenDevice(false, false, device, 0);
}

int32_t AudioMixerManager::OpenMicrophone(uint16_t index) {
    KIV_LOG(1, "AudioMixerManager::OpenMicrophone(index=%d\n)", index);
    std::lock_guard<std::mutex> lock(m_critSect);
    return OpenDevice(false, true, kDefaultDevice, index);
}

bool AudioMixerManager::SpeakerIsInitialized() const {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    std::lock_guard<std::mutex> lock(m_critSect);
    return m_outputMixerHandle != nullptr;
}

bool AudioMixerManager::MicrophoneIsInitialized() const {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    std::lock_guard<std::mutex> lock(m_critSect);
    return m_inputMixerHandle != nullptr;
}

// ---- controls ------------------------------------------------------------------------------
// Every operation holds the lock: the watcher's thread reselects (and so re-enumerates) while the
// host's thread reads and writes values.

const AudioMixerManager::SpeakerLineInfo* AudioMixerManager::OutputLine() const {
    if (!m_outputMixerHandle || m_outputMixerID >= kMaxNumberOfMixers) {
        KIV_LOG_AS(1, "webrtc::AudioMixerManager", "no avaliable output mixer exists\n");
        return nullptr;
    }
    return &m_speakerState[m_outputMixerID];
}

const AudioMixerManager::MicrophoneLineInfo* AudioMixerManager::InputLine() const {
    if (!m_inputMixerHandle || m_inputMixerID >= kMaxNumberOfMixers) {
        KIV_LOG_AS(1, "webrtc::AudioMixerManager", "no avaliable input mixer exists\n");
        return nullptr;
    }
    return &m_microphoneState[m_inputMixerID];
}

int32_t AudioMixerManager::Bounds(bool output, MIXERCONTROLW& control) const {
    DWORD id = 0;
    if (output) {
        const SpeakerLineInfo* line = OutputLine();
        if (!line) return -1;
        id = line->dwVolumeControlID;
    } else {
        const MicrophoneLineInfo* line = InputLine();
        if (!line) return -1;
        id = line->dwVolumeControlID;
    }
    return GetLineControl(output ? m_outputMixerHandle : m_inputMixerHandle, id, control) ? 0 : -1;
}

int32_t AudioMixerManager::SetSwitch(const char* logAs, bool output, bool valid, DWORD id, bool enable, const char* noControl) {
    if (!valid) {
        KIV_LOG_AS(1, logAs, "%s", noControl);
        return -1;
    }
    return SetBooleanControlValue(output ? m_outputMixerHandle : m_inputMixerHandle, output ? m_outputMixerID : m_inputMixerID,
                                  id, enable)
               ? 0
               : -1;
}

int32_t AudioMixerManager::GetSwitch(const char* logAs, bool output, bool valid, DWORD id, bool& enabled, const char* noControl) const {
    if (!valid) {
        KIV_LOG_AS(1, logAs, "%s", noControl);
        return -1;
    }
    bool value = false;
    if (!GetBooleanControlValue(output ? m_outputMixerHandle : m_inputMixerHandle, 0, id, value)) return -1;
    enabled = value;
    return 0;
}

namespace {
constexpr char kNoSpeakerMute[] = "it is not possible to mute this speaker line\n";
constexpr char kNoMicrophoneMute[] = "it is not possible to mute this microphone line\n";
constexpr char kNoBoost[] = "no boost control exists for this wave-in line\n";
}  // namespace

int32_t AudioMixerManager::SpeakerVolumeIsAvailable(bool& available) {
    std::lock_guard<std::mutex> lock(m_critSect);
    const SpeakerLineInfo* line = OutputLine();
    if (!line) return -1;
    available = line->volumeControlIsValid;
    return 0;
}

int32_t AudioMixerManager::SetSpeakerVolume(uint32_t volume) {
    std::lock_guard<std::mutex> lock(m_critSect);
    const SpeakerLineInfo* line = OutputLine();
    if (!line) return -1;
    return SetUnsignedControlValue(m_outputMixerHandle, m_outputMixerID, line->dwVolumeControlID, volume) ? 0 : -1;
}

int32_t AudioMixerManager::GetSpeakerVolume(uint32_t& volume) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    const SpeakerLineInfo* line = OutputLine();
    if (!line) return -1;
    DWORD value = 0;
    if (!GetUnsignedControlValue(m_outputMixerHandle, m_outputMixerID, line->dwVolumeControlID, value)) {
        KIV_LOG(1, "GetUnsignedControlValue failed.\n");
        return -1;
    }
    volume = value;
    KIV_LOG(1, "GetSpeakerVolume:%d\n", static_cast<int>(value));
    return 0;
}

int32_t AudioMixerManager::MaxSpeakerVolume(uint32_t& maxVolume) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    MIXERCONTROLW control{};
    if (Bounds(true, control) != 0) return -1;
    maxVolume = control.Bounds.dwMaximum;
    return 0;
}

int32_t AudioMixerManager::MinSpeakerVolume(uint32_t& minVolume) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    MIXERCONTROLW control{};
    if (Bounds(true, control) != 0) return -1;
    minVolume = control.Bounds.dwMinimum;
    return 0;
}

int32_t AudioMixerManager::SpeakerVolumeStepSize(uint16_t& stepSize) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    MIXERCONTROLW control{};
    if (Bounds(true, control) != 0) return -1;
    stepSize = static_cast<uint16_t>(control.Metrics.cSteps);
    return 0;
}

int32_t AudioMixerManager::SpeakerMuteIsAvailable(bool& available) {
    std::lock_guard<std::mutex> lock(m_critSect);
    const SpeakerLineInfo* line = OutputLine();
    if (!line) return -1;
    available = line->muteControlIsValid;
    return 0;
}

int32_t AudioMixerManager::SetSpeakerMute(bool enable) {
    KIV_LOG(1, "AudioMixerManager::SetSpeakerMute(enable=%u\n)", enable ? 1u : 0u);
    std::lock_guard<std::mutex> lock(m_critSect);
    const SpeakerLineInfo* line = OutputLine();
    return line ? SetSwitch(KIV_FUNCTION_NAME, true, line->muteControlIsValid, line->dwMuteControlID, enable, kNoSpeakerMute) : -1;
}

int32_t AudioMixerManager::GetSpeakerMute(bool& enabled) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    const SpeakerLineInfo* line = OutputLine();
    return line ? GetSwitch(KIV_FUNCTION_NAME, true, line->muteControlIsValid, line->dwMuteControlID, enabled, kNoSpeakerMute) : -1;
}

int32_t AudioMixerManager::MicrophoneVolumeIsAvailable(bool& available) {
    std::lock_guard<std::mutex> lock(m_critSect);
    const MicrophoneLineInfo* line = InputLine();
    if (!line) return -1;
    available = line->volumeControlIsValid;
    return 0;
}

int32_t AudioMixerManager::SetMicrophoneVolume(uint32_t volume) {
    std::lock_guard<std::mutex> lock(m_critSect);
    const MicrophoneLineInfo* line = InputLine();
    if (!line) return -1;
    return SetUnsignedControlValue(m_inputMixerHandle, m_inputMixerID, line->dwVolumeControlID, volume) ? 0 : -1;
}

int32_t AudioMixerManager::GetMicrophoneVolume(uint32_t& volume) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    const MicrophoneLineInfo* line = InputLine();
    if (!line) return -1;
    KIV_LOG(1, "dwControlID:%d\n", static_cast<int>(line->dwVolumeControlID));
    DWORD value = 0;
    if (!GetUnsignedControlValue(m_inputMixerHandle, m_inputMixerID, line->dwVolumeControlID, value)) return -1;
    volume = value;
    return 0;
}

int32_t AudioMixerManager::MaxMicrophoneVolume(uint32_t& maxVolume) const {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    std::lock_guard<std::mutex> lock(m_critSect);
    MIXERCONTROLW control{};
    if (Bounds(false, control) != 0) return -1;
    maxVolume = control.Bounds.dwMaximum;
    return 0;
}

int32_t AudioMixerManager::MinMicrophoneVolume(uint32_t& minVolume) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    MIXERCONTROLW control{};
    if (Bounds(false, control) != 0) return -1;
    minVolume = control.Bounds.dwMinimum;
    return 0;
}

int32_t AudioMixerManager::MicrophoneVolumeStepSize(uint16_t& stepSize) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    MIXERCONTROLW control{};
    if (Bounds(false, control) != 0) return -1;
    stepSize = static_cast<uint16_t>(control.Metrics.cSteps);
    return 0;
}

int32_t AudioMixerManager::MicrophoneMuteIsAvailable(bool& available) {
    std::lock_guard<std::mutex> lock(m_critSect);
    const MicrophoneLineInfo* line = InputLine();
    if (!line) return -1;
    available = line->muteControlIsValid;
    return 0;
}

int32_t AudioMixerManager::SetMicrophoneMute(bool enable) {
    KIV_LOG(1, "AudioMixerManager::SetMicrophoneMute(enable=%u\n)", enable ? 1u : 0u);
    std::lock_guard<std::mutex> lock(m_critSect);
    const MicrophoneLineInfo* line = InputLine();
    return line ? SetSwitch(KIV_FUNCTION_NAME, false, line->muteControlIsValid, line->dwMuteControlID, enable, kNoMicrophoneMute) : -1;
}

int32_t AudioMixerManager::GetMicrophoneMute(bool& enabled) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    const MicrophoneLineInfo* line = InputLine();
    return line ? GetSwitch(KIV_FUNCTION_NAME, false, line->muteControlIsValid, line->dwMuteControlID, enabled, kNoMicrophoneMute) : -1;
}

int32_t AudioMixerManager::MicrophoneBoostIsAvailable(bool& available) {
    std::lock_guard<std::mutex> lock(m_critSect);
    const MicrophoneLineInfo* line = InputLine();
    if (!line) return -1;
    available = line->onOffControlIsValid;
    return 0;
}

int32_t AudioMixerManager::SetMicrophoneBoost(bool enable) {
    KIV_LOG(1, "AudioMixerManager::SetMicrophoneBoost(enable=%u\n)", enable ? 1u : 0u);
    std::lock_guard<std::mutex> lock(m_critSect);
    const MicrophoneLineInfo* line = InputLine();
    return line ? SetSwitch(KIV_FUNCTION_NAME, false, line->onOffControlIsValid, line->dwOnOffControlID, enable, kNoBoost) : -1;
}

int32_t AudioMixerManager::MicrophoneBoost(bool& enabled) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    const MicrophoneLineInfo* line = InputLine();
    return line ? GetSwitch(KIV_FUNCTION_NAME, false, line->onOffControlIsValid, line->dwOnOffControlID, enabled, kNoBoost) : -1;
}

// ---- low-level operations ------------------------------------------------------------------

bool AudioMixerManager::GetCapabilities(UINT mixId, MIXERCAPSW& caps, bool trace) const {
    MMRESULT res = mixerGetDevCapsW(mixId, &caps, sizeof(MIXERCAPSW));
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetDevCaps() failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    if (trace) {
        KIV_LOG(1, "%s\n", ("name              : " + Ansi(caps.szPname, MAXPNAMELEN)).c_str());
        KIV_LOG(1, "%s\n", ("#destinations     : " + std::to_string(caps.cDestinations)).c_str());
    }
    if (caps.cDestinations == 0) {
        KIV_LOG(1, "invalid number of mixer destinations\n");
        return false;
    }
    return true;
}

namespace {
void TraceLine(const MIXERLINEW& line) {
    KIV_LOG_AS(1, "webrtc::AudioMixerManager::TraceLine", "%s\n",
               ("name                   : " + Ansi(line.szName, MIXER_LONG_NAME_CHARS) +
                ", line id: " + std::to_string(line.dwLineID) + ", connections: " + std::to_string(line.cConnections) +
                ", controls: " + std::to_string(line.cControls) + ", channels: " + std::to_string(line.cChannels))
                   .c_str());
}
}  // namespace

bool AudioMixerManager::GetDestinationLineInfo(UINT mixId, DWORD destId, MIXERLINEW& line, bool trace) const {
    std::memset(&line, 0, sizeof(line));
    line.cbStruct = sizeof(MIXERLINEW);
    line.dwDestination = destId;
    MMRESULT res = mixerGetLineInfoW(MixerObject(mixId), &line, MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_DESTINATION);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetLineInfo(MIXER_GETLINEINFOF_DESTINATION) failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    if (trace) {
        TraceLine(line);
        TraceStatusAndSupportFlags(line.fdwLine);
        TraceComponentType(line.dwComponentType);
        TraceTargetType(line.Target.dwType);
    }
    return true;
}

bool AudioMixerManager::GetSourceLineInfo(UINT mixId, DWORD destId, DWORD srcId, MIXERLINEW& line, bool trace) const {
    std::memset(&line, 0, sizeof(line));
    line.cbStruct = sizeof(MIXERLINEW);
    line.dwDestination = destId;
    line.dwSource = srcId;
    MMRESULT res = mixerGetLineInfoW(MixerObject(mixId), &line, MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_SOURCE);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetLineInfo(MIXER_GETLINEINFOF_SOURCE) failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    if (trace) {
        TraceLine(line);
        TraceStatusAndSupportFlags(line.fdwLine);
        TraceComponentType(line.dwComponentType);
        TraceTargetType(line.Target.dwType);
    }
    return true;
}

bool AudioMixerManager::GetAllLineControls(UINT mixId, const MIXERLINEW& line, std::vector<MIXERCONTROLW>& controls,
                                           bool trace) const {
    controls.clear();
    if (line.cControls == 0) return false;
    // As many records as the line has controls: a line may have more than a fixed array holds.
    controls.resize(line.cControls);
    MIXERLINECONTROLSW lineControls{};
    lineControls.cbStruct = sizeof(MIXERLINECONTROLSW);
    lineControls.dwLineID = line.dwLineID;
    lineControls.cControls = line.cControls;
    lineControls.cbmxctrl = sizeof(MIXERCONTROLW);
    lineControls.pamxctrl = controls.data();
    MMRESULT res = mixerGetLineControlsW(MixerObject(mixId), &lineControls, MIXER_OBJECTF_MIXER | MIXER_GETLINECONTROLSF_ALL);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetLineControls(MIXER_GETLINECONTROLSF_ALL) failed  (err=%d\n)", static_cast<int>(res));
        controls.clear();
        return false;
    }
    if (trace) {
        for (const MIXERCONTROLW& c : controls) {
            TraceControlType(c.dwControlType);
            TraceControlStatusAndSupportFlags(c.fdwControl);
            GetControlDetails(mixId, c, true);
        }
    }
    return true;
}

bool AudioMixerManager::GetLineControl(HMIXER mixer, DWORD dwControlID, MIXERCONTROLW& control) const {
    MIXERLINECONTROLSW lineControl{};
    lineControl.cbStruct = sizeof(MIXERLINECONTROLSW);
    lineControl.dwControlID = dwControlID;
    lineControl.cControls = 1;
    lineControl.cbmxctrl = sizeof(MIXERCONTROLW);
    lineControl.pamxctrl = &control;
    MMRESULT res = mixerGetLineControlsW(reinterpret_cast<HMIXEROBJ>(mixer), &lineControl, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYID);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetLineControls(MIXER_GETLINECONTROLSF_ONEBYID) failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    return true;
}

bool AudioMixerManager::GetControlDetails(UINT mixId, const MIXERCONTROLW& control, bool trace) const {
    const DWORD items = (control.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) ? control.cMultipleItems : 0;
    std::vector<LONG> values(items == 0 ? 1 : items);
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof(MIXERCONTROLDETAILS);
    details.dwControlID = control.dwControlID;
    details.cChannels = 1;
    details.cMultipleItems = items;
    details.cbDetails = sizeof(LONG);
    details.paDetails = values.data();
    MMRESULT res = mixerGetControlDetailsW(MixerObject(mixId), &details, MIXER_OBJECTF_MIXER | MIXER_GETCONTROLDETAILSF_VALUE);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    if (trace) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            KIV_LOG(1, "%s\n", ("value[" + std::to_string(i) + "]               : " + std::to_string(values[i])).c_str());
        }
    }
    return true;
}

bool AudioMixerManager::GetUnsignedControlValue(HMIXER mixer, UINT, DWORD dwControlID, DWORD& dwValue) const {
    MIXERCONTROLDETAILS_UNSIGNED value{};
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof(MIXERCONTROLDETAILS);
    details.dwControlID = dwControlID;
    details.cChannels = 1;
    details.cMultipleItems = 0;
    details.cbDetails = sizeof(MIXERCONTROLDETAILS_UNSIGNED);
    details.paDetails = &value;
    MMRESULT res = mixerGetControlDetailsW(reinterpret_cast<HMIXEROBJ>(mixer), &details, MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    dwValue = value.dwValue;
    return true;
}

bool AudioMixerManager::SetUnsignedControlValue(HMIXER mixer, UINT mixId, DWORD dwControlID, DWORD dwValue) const {
    KIV_LOG(1, "AudioMixerManager::SetUnsignedControlValue(mixId=%u, dwControlID=%d, dwValue=%d\n)", mixId,
            static_cast<int>(dwControlID), static_cast<int>(dwValue));
    MIXERCONTROLDETAILS_UNSIGNED value{dwValue};
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof(MIXERCONTROLDETAILS);
    details.dwControlID = dwControlID;
    details.cChannels = 1;
    details.cMultipleItems = 0;
    details.cbDetails = sizeof(MIXERCONTROLDETAILS_UNSIGNED);
    details.paDetails = &value;
    MMRESULT res = mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(mixer), &details, MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerSetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    return true;
}

bool AudioMixerManager::SetBooleanControlValue(HMIXER mixer, UINT mixId, DWORD dwControlID, bool state) const {
    KIV_LOG(1, "AudioMixerManager::SetBooleanControlValue(mixId=%u, dwControlID=%d, value=%d\n)", mixId,
            static_cast<int>(dwControlID), state ? 1 : 0);
    MIXERCONTROLDETAILS_BOOLEAN value{state ? 1 : 0};
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof(MIXERCONTROLDETAILS);
    details.dwControlID = dwControlID;
    details.cChannels = 1;
    details.cMultipleItems = 0;
    details.cbDetails = sizeof(MIXERCONTROLDETAILS_BOOLEAN);
    details.paDetails = &value;
    MMRESULT res = mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(mixer), &details, MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerSetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    return true;
}

bool AudioMixerManager::GetBooleanControlValue(HMIXER mixer, UINT, DWORD dwControlID, bool& state) const {
    MIXERCONTROLDETAILS_BOOLEAN value{};
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof(MIXERCONTROLDETAILS);
    details.dwControlID = dwControlID;
    details.cChannels = 1;
    details.cMultipleItems = 0;
    details.cbDetails = sizeof(MIXERCONTROLDETAILS_BOOLEAN);
    details.paDetails = &value;
    MMRESULT res = mixerGetControlDetailsW(reinterpret_cast<HMIXEROBJ>(mixer), &details, MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    state = value.fValue != 0;
    return true;
}

bool AudioMixerManager::GetSelectedMuxSource(UINT mixId, DWORD dwControlID, DWORD cMultipleItems, UINT& index) const {
    // As many items as the multiplexer has, not a fixed array.
    std::vector<MIXERCONTROLDETAILS_BOOLEAN> values(cMultipleItems == 0 ? 1 : cMultipleItems);
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof(MIXERCONTROLDETAILS);
    details.dwControlID = dwControlID;
    details.cChannels = 1;
    details.cMultipleItems = cMultipleItems;
    details.cbDetails = sizeof(MIXERCONTROLDETAILS_BOOLEAN);
    details.paDetails = values.data();
    MMRESULT res = mixerGetControlDetailsW(MixerObject(mixId), &details, MIXER_OBJECTF_MIXER | MIXER_GETCONTROLDETAILSF_VALUE);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    // The items are listed in the reverse order of the source lines.
    index = 0;
    for (DWORD k = 0; k < cMultipleItems; ++k) {
        if (values[k].fValue != 0) {
            index = cMultipleItems - k - 1;
            break;
        }
    }
    return true;
}

// ---- traces --------------------------------------------------------------------------------

void AudioMixerManager::TraceStatusAndSupportFlags(DWORD fdwLine) const {
    const char* name = "(INVALID)";
    switch (fdwLine) {
        case MIXERLINE_LINEF_ACTIVE: name = "(ACTIVE DESTINATION)"; break;
        case MIXERLINE_LINEF_DISCONNECTED: name = "(DISCONNECTED)"; break;
        case MIXERLINE_LINEF_SOURCE: name = "(INACTIVE SOURCE)"; break;
        case MIXERLINE_LINEF_SOURCE | MIXERLINE_LINEF_ACTIVE: name = "(ACTIVE SOURCE)"; break;
        default: break;
    }
    char text[128];
    std::snprintf(text, sizeof(text), "status & support flags : 0x%x %s", fdwLine, name);
    KIV_LOG(1, "%s\n", text);
}

void AudioMixerManager::TraceTargetType(DWORD dwType) const {
    static const char* const kNames[] = {"(UNDEFINED)", "(WAVEOUT)", "(WAVEIN)", "(MIDIOUT)", "(MIDIIN)"};
    char text[128];
    std::snprintf(text, sizeof(text), "media device type      : 0x%x %s", dwType, dwType < 5 ? kNames[dwType] : "(INVALID)");
    KIV_LOG(1, "%s\n", text);
}

void AudioMixerManager::TraceComponentType(DWORD dwComponentType) const {
    static const char* const kDestinations[] = {"(DST_UNDEFINED)", "(DST_DIGITAL)",   "(DST_LINE)",
                                                "(DST_MONITOR)",   "(DST_SPEAKERS)",  "(DST_HEADPHONES)",
                                                "(DST_TELEPHONE)", "(DST_WAVEIN)",    "(DST_VOICEIN)"};
    static const char* const kSources[] = {"(SRC_UNDEFINED)",   "(SRC_DIGITAL)",     "(SRC_LINE)",     "(SRC_MICROPHONE)",
                                           "(SRC_SYNTHESIZER)", "(SRC_COMPACTDISC)", "(SRC_TELEPHONE)", "(SRC_PCSPEAKER)",
                                           "(SRC_WAVEOUT)",     "(SRC_AUXILIARY)",   "(SRC_ANALOG)"};
    const char* name = "(INVALID)";
    if (dwComponentType <= MIXERLINE_COMPONENTTYPE_DST_VOICEIN) name = kDestinations[dwComponentType];
    else if (dwComponentType >= MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED && dwComponentType <= MIXERLINE_COMPONENTTYPE_SRC_ANALOG)
        name = kSources[dwComponentType - MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED];
    char text[128];
    std::snprintf(text, sizeof(text), "component type         : 0x%x %s", dwComponentType, name);
    KIV_LOG(1, "%s\n", text);
}

void AudioMixerManager::TraceControlType(DWORD dwControlType) const {
    struct Name {
        DWORD value;
        const char* name;
    };
    static const Name kClasses[] = {{MIXERCONTROL_CT_CLASS_CUSTOM, "(CT_CLASS_CUSTOM)"}, {MIXERCONTROL_CT_CLASS_METER, "(CT_CLASS_METER)"},
                                    {MIXERCONTROL_CT_CLASS_SWITCH, "(CT_CLASS_SWITCH)"}, {MIXERCONTROL_CT_CLASS_NUMBER, "(CT_CLASS_NUMBER)"},
                                    {MIXERCONTROL_CT_CLASS_SLIDER, "(CT_CLASS_SLIDER)"}, {MIXERCONTROL_CT_CLASS_FADER, "(CT_CLASS_FADER)"},
                                    {MIXERCONTROL_CT_CLASS_TIME, "(CT_CLASS_TIME)"},     {MIXERCONTROL_CT_CLASS_LIST, "(CT_CLASS_LIST)"}};
    static const Name kTypes[] = {
        {MIXERCONTROL_CONTROLTYPE_BOOLEAN, "(CONTROLTYPE_BOOLEAN)"},   {MIXERCONTROL_CONTROLTYPE_ONOFF, "(CONTROLTYPE_ONOFF)"},
        {MIXERCONTROL_CONTROLTYPE_MUTE, "(CONTROLTYPE_MUTE)"},         {MIXERCONTROL_CONTROLTYPE_MONO, "(CONTROLTYPE_MONO)"},
        {MIXERCONTROL_CONTROLTYPE_LOUDNESS, "(CONTROLTYPE_LOUDNESS)"}, {MIXERCONTROL_CONTROLTYPE_STEREOENH, "(CONTROLTYPE_STEREOENH)"},
        {MIXERCONTROL_CONTROLTYPE_BASS_BOOST, "(CONTROLTYPE_BASS_BOOST)"}, {MIXERCONTROL_CONTROLTYPE_FADER, "(CONTROLTYPE_FADER)"},
        {MIXERCONTROL_CONTROLTYPE_VOLUME, "(CONTROLTYPE_VOLUME)"},     {MIXERCONTROL_CONTROLTYPE_BASS, "(CONTROLTYPE_BASS)"},
        {MIXERCONTROL_CONTROLTYPE_TREBLE, "(CONTROLTYPE_TREBLE)"},     {MIXERCONTROL_CONTROLTYPE_EQUALIZER, "(CONTROLTYPE_EQUALIZER)"},
        {MIXERCONTROL_CONTROLTYPE_SINGLESELECT, "(CONTROLTYPE_SINGLESELECT)"}, {MIXERCONTROL_CONTROLTYPE_MUX, "(CONTROLTYPE_MUX)"},
        {MIXERCONTROL_CONTROLTYPE_MULTIPLESELECT, "(CONTROLTYPE_MULTIPLESELECT)"}, {MIXERCONTROL_CONTROLTYPE_MIXER, "(CONTROLTYPE_MIXER)"}};
    const char* className = "(INVALID)";
    for (const Name& n : kClasses) {
        if (n.value == (dwControlType & MIXERCONTROL_CT_CLASS_MASK)) className = n.name;
    }
    const char* typeName = "(INVALID)";
    for (const Name& n : kTypes) {
        if (n.value == dwControlType) typeName = n.name;
    }
    char text[128];
    std::snprintf(text, sizeof(text), "class type             : 0x%x %s", dwControlType & MIXERCONTROL_CT_CLASS_MASK, className);
    KIV_LOG(1, "%s\n", text);
    std::snprintf(text, sizeof(text), "control type           : 0x%x %s", dwControlType, typeName);
    KIV_LOG(1, "%s\n", text);
}

void AudioMixerManager::TraceControlStatusAndSupportFlags(DWORD fdwControl) const {
    std::string text(64, '\0');
    text.resize(static_cast<std::size_t>(std::snprintf(text.data(), text.size(), "control support flags  : 0x%x ", fdwControl)));
    if (fdwControl & MIXERCONTROL_CONTROLF_DISABLED) text += "(CONTROLF_DISABLED)";
    if (fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) text += "(CONTROLF_MULTIPLE)";
    if (fdwControl & MIXERCONTROL_CONTROLF_UNIFORM) text += "(CONTROLF_UNIFORM)";
    KIV_LOG(1, "%s\n", text.c_str());
}

void AudioMixerManager::TraceWaveInError(MMRESULT error) const {
    WCHAR buffer[MAXERRORLENGTH] = {};
    waveInGetErrorTextW(error, buffer, MAXERRORLENGTH);
    KIV_LOG(1, "%s\n", ("Error details: " + Ansi(buffer, MAXERRORLENGTH)).c_str());
}

void AudioMixerManager::TraceWaveOutError(MMRESULT error) const {
    WCHAR buffer[MAXERRORLENGTH] = {};
    waveOutGetErrorTextW(error, buffer, MAXERRORLENGTH);
    KIV_LOG(1, "%s\n", ("Error details: " + Ansi(buffer, MAXERRORLENGTH)).c_str());
}

}  // namespace webrtc
