/*
 * Finds the speaker and wave-in lines of the Windows mixers, records which volume, mute and on/off
 * controls they have, and reads or sets those controls. Each direction keeps a table indexed by
 * mixer ID, plus the handle and ID of the one mixer it has open. Enumeration fills the table, and
 * opening maps a wave device to its mixer and fails if the table holds no valid line there, so a
 * direction must be enumerated before it is opened. Later calls look up the open mixer's entry and
 * address a control by its recorded ID. One mutex covers both directions; it is taken by the
 * operations that touch this state, not by the helpers they call.
 */
#include "framework/AVDevice/audio_device/win/AudioMixerManager.h"

#include <cstring>
#include <string>

#include "common/KIVLog.h"
#include "platform/WideText.h"

namespace webrtc {

namespace {

// Rate and sample width of the format offered when a wave device is opened to find its mixer. No
// samples are ever sent or received in it.
constexpr DWORD kSampleRate = 48000;
constexpr WORD kBitsPerSample = 16;

// Converts a fixed-size name field of the multimedia structures for logging. The scan stops at the
// capacity as well as at a terminator, so a field filled to its last character is not read past
// its end.
std::string Ansi(const WCHAR* text, std::size_t capacity) {
    std::size_t n = 0;
    while (n < capacity && text[n] != 0) ++n;
    return WideToAnsi(std::u16string_view(text, n));
}

// With MIXER_OBJECTF_MIXER the mixer functions take a device ID in the place of a handle. This
// cast puts the ID there, which lets enumeration query every mixer without opening one.
HMIXEROBJ MixerObject(UINT mixId) { return reinterpret_cast<HMIXEROBJ>(static_cast<std::uintptr_t>(mixId)); }

// Builds the PCM format from the channel count so that the derived fields agree with it. For
// stereo, nBlockAlign is 2 * 16 / 8 = 4 bytes and nAvgBytesPerSec is 48000 * 4 = 192000; for mono
// they are 2 and 96000.
WAVEFORMATEX ProbeFormat(WORD channels) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = kSampleRate;
    f.wBitsPerSample = kBitsPerSample;
    f.nBlockAlign = static_cast<WORD>(channels * kBitsPerSample / 8);
    // Uses nBlockAlign, so it has to come after that field is set.
    f.nAvgBytesPerSec = kSampleRate * f.nBlockAlign;
    f.cbSize = 0;
    return f;
}

// A destination qualifies only with at least one source connected to it, the disconnected flag
// clear and the active flag set. Both enumerations apply this test before they look at controls.
bool Usable(const MIXERLINEW& line) {
    return line.cConnections > 0 && !(line.fdwLine & MIXERLINE_LINEF_DISCONNECTED) && (line.fdwLine & MIXERLINE_LINEF_ACTIVE);
}

// The details record of one value of a control, one channel.
MIXERCONTROLDETAILS SingleValueDetails(DWORD dwControlID, DWORD cbDetails, void* value) {
    // The record keeps only a pointer to the value, so the caller's variable must live until the
    // mixer call has returned.
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof(MIXERCONTROLDETAILS);
    details.dwControlID = dwControlID;
    // One channel makes the mixer treat the control as uniform: a single value stands for all
    // channels of the line, so left and right are not set apart.
    details.cChannels = 1;
    // Zero is required for a control without multiple items. Multiplexers are read by
    // GetSelectedMuxSource, which fills its own record.
    details.cMultipleItems = 0;
    details.cbDetails = cbDetails;
    details.paDetails = value;
    return details;
}

// Chooses the control types that count as the on/off control, which the boost methods later drive.
// The plain boolean type counts only when the caller asks for it: FindMicrophoneControls does so
// for the destination's own controls, not for those of a source line.
bool IsOnOff(DWORD type, bool withBoolean) {
    return type == MIXERCONTROL_CONTROLTYPE_ONOFF || type == MIXERCONTROL_CONTROLTYPE_LOUDNESS ||
           (withBoolean && type == MIXERCONTROL_CONTROLTYPE_BOOLEAN);
}

}  // namespace

AudioMixerManager::AudioMixerManager(int32_t id) : m_id(id) { KIV_LOG(1, "%s constructed\n", KIV_FUNCTION_NAME); }

// Mixer handles are system resources, so whichever direction is still open is released here.
AudioMixerManager::~AudioMixerManager() {
    KIV_LOG(1, "%s destructed\n", KIV_FUNCTION_NAME);
    Close();
}

// Closes both directions and always returns 0, even when nothing was open. The line tables are
// kept, so a device can be opened again without a new enumeration; CloseLine differs in this.
int32_t AudioMixerManager::Close() {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    std::lock_guard<std::mutex> lock(m_critSect);
    for (Side* side : {&m_output, &m_input}) {
        if (side->handle) {
            mixerClose(side->handle);
            side->handle = nullptr;
        }
    }
    return 0;
}

// Closes one direction and forgets what was recorded for its mixer. Since OpenDevice demands a
// valid line in the table, that mixer must be enumerated again before it can be reopened. Returns
// -1 when the direction is not open.
int32_t AudioMixerManager::CloseLine(LineKind kind) {
    std::lock_guard<std::mutex> lock(m_critSect);
    Side& side = SideOf(kind);
    if (!side.handle) return -1;
    // The ID is checked before it is used as an index, because the table has room for
    // kMaxNumberOfMixers entries only.
    if (side.mixerID < kMaxNumberOfMixers) side.state[side.mixerID] = LineInfo{};
    mixerClose(side.handle);
    side.handle = nullptr;
    return 0;
}

int32_t AudioMixerManager::CloseSpeaker() {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    return CloseLine(LineKind::kSpeaker);
}

int32_t AudioMixerManager::CloseMicrophone() {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    return CloseLine(LineKind::kMicrophone);
}

// ---- enumeration ---------------------------------------------------------------------------

int32_t AudioMixerManager::EnumerateLines(const char* logAs, LineKind kind, const TakeDestination& take) {
    // Held for the whole scan, including the calls to `take`, so neither `take` nor the helpers it
    // uses may lock m_critSect: a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(m_critSect);
    const UINT nDevices = mixerGetNumDevs();
    // More mixers than the table can hold is a failure, not a partial scan. It is reported before
    // the table is cleared, so the results of an earlier enumeration stay in place.
    if (nDevices > kMaxNumberOfMixers) return -1;
    KIV_LOG_AS(1, logAs, "#mixer devices: %u\n", nDevices);
    LineInfo* const state = SideOf(kind).state;
    // Clears every entry, not just the first nDevices, so that a mixer removed since the last
    // enumeration does not keep a valid line. The open handle and its mixer ID are left alone.
    for (UINT mixId = 0; mixId < kMaxNumberOfMixers; ++mixId) state[mixId] = LineInfo{};

    const bool speaker = kind == LineKind::kSpeaker;
    for (UINT mixId = 0; mixId < nDevices; ++mixId) {
        MIXERCAPSW caps{};
        bool done = false;
        // A mixer whose capabilities cannot be read, or which has no destinations, keeps its
        // cleared entry, and the scan goes on with the next one.
        if (GetCapabilities(mixId, caps)) {
            KIV_LOG_AS(1, logAs, "[mixerID=%d] %s: ", static_cast<int>(mixId), Ansi(caps.szPname, MAXPNAMELEN).c_str());
            // Stops at the first destination that `take` accepts, so a mixer contributes at most
            // one accepted line per direction. With three destinations of which the second is
            // accepted, the third is never queried.
            for (DWORD destId = 0; destId < caps.cDestinations && !done; ++destId) {
                MIXERLINEW line{};
                if (!GetDestinationLineInfo(mixId, destId, line)) continue;
                done = take(mixId, line, state[mixId]);
            }
        }
        // Both conditions are needed: the microphone callback can mark the line valid and still
        // return false, and in that case a line was found.
        if (!done && !state[mixId].lineIsValid) {
            KIV_LOG_AS(1, logAs, speaker ? "unable to find a valid speaker destination line" : "unable to find a valid microphone destination line");
        }
    }
    // One valid line on any mixer makes the enumeration a success. Whether the mixer of a
    // particular device has one is decided later, in OpenDevice.
    for (UINT mixId = 0; mixId < kMaxNumberOfMixers; ++mixId) {
        if (state[mixId].lineIsValid) return 0;
    }
    KIV_LOG_AS(1, logAs, speaker ? "failed to locate any valid speaker line\n" : "failed to locate any valid microphone line\n");
    return -1;
}

// Supplies the test that picks a speaker or headphone destination and records its volume and mute
// controls. Unlike the microphone search it looks at the destination's own controls only and never
// at its source lines.
int32_t AudioMixerManager::EnumerateSpeakers() {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    const char* const logAs = KIV_FUNCTION_NAME;
    return EnumerateLines(logAs, LineKind::kSpeaker, [&](UINT mixId, const MIXERLINEW& line, LineInfo& info) {
        // A destination without controls is refused here, since there would be nothing to set. The
        // microphone side accepts one, because its controls may sit on the source line.
        if (line.cControls == 0 || !Usable(line) ||
            (line.dwComponentType != MIXERLINE_COMPONENTTYPE_DST_SPEAKERS &&
             line.dwComponentType != MIXERLINE_COMPONENTTYPE_DST_HEADPHONES)) {
            return false;
        }
        KIV_LOG_AS(1, logAs, "found valid speaker/headphone (name: %s, ID: %u\n)", Ansi(line.szName, MIXER_LONG_NAME_CHARS).c_str(),
                   line.dwLineID);
        info.dwLineID = line.dwLineID;
        // Set before the controls are read, so the line counts as found even if reading them
        // fails. The separate volume and mute flags then stay false and the availability calls
        // report that.
        info.lineIsValid = true;
        std::vector<MIXERCONTROLW> controls;
        if (GetAllLineControls(mixId, line, controls)) {
            // If a line has several controls of one type, the last one listed replaces the earlier
            // ones.
            for (const MIXERCONTROLW& c : controls) {
                const std::string name = Ansi(c.szName, MIXER_LONG_NAME_CHARS);
                if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_VOLUME) {
                    info.dwVolumeControlID = c.dwControlID;
                    info.volumeControlIsValid = true;
                    KIV_LOG_AS(1, logAs, "found volume control (name: %s, ID: %u\n)", name.c_str(), c.dwControlID);
                } else if (c.dwControlType == MIXERCONTROL_CONTROLTYPE_MUTE) {
                    info.dwMuteControlID = c.dwControlID;
                    info.muteControlIsValid = true;
                    KIV_LOG_AS(1, logAs, "found mute control (name: %s, ID: %u\n)", name.c_str(), c.dwControlID);
                }
            }
        }
        return true;
    });
}

// Decides where the controls of a wave-in destination are: on its microphone sources if it has
// none itself, on the selected source if its only control is a multiplexer, or on the destination
// itself if one source is connected. Returning true ends the search on this mixer even when no
// control was found; false makes EnumerateLines try the next destination.
bool AudioMixerManager::FindMicrophoneControls(UINT mixId, const MIXERLINEW& line, LineInfo& info) const {
    // Takes the volume, mute and on/off controls of a list of controls.
    auto take = [&](const std::vector<MIXERCONTROLW>& controls, bool withBoolean) {
        // Fills `info` without resetting it, so with several lists, or several controls of one
        // type, the last match is kept.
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
    // The caller's name is spelled out so that these messages appear under EnumerateMicrophones in
    // the log.
    const char* const logAs = "webrtc::AudioMixerManager::EnumerateMicrophones";
    std::vector<MIXERCONTROLW> controls;
    if (line.cControls == 0) {
        KIV_LOG_AS(1, logAs, "this destination has no controls => must control source\n");
        // Walks all connected sources and takes controls from those of microphone type. Sources
        // that cannot be queried or are of another type are skipped. With two microphone sources,
        // a control of the second replaces one of the same type from the first.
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
    // The order of the tests matters: GetAllLineControls returns true only when it has filled the
    // list, so controls[0] exists by the time its type is read.
    if (line.cControls == 1 && GetAllLineControls(mixId, line, controls) &&
        controls[0].dwControlType == MIXERCONTROL_CONTROLTYPE_MUX) {
        // Copied, because `controls` is refilled with the source's controls below while the item
        // count of the multiplexer is still needed.
        const MIXERCONTROLW mux = controls[0];
        UINT selection = 0;
        // If the selection cannot be read, the destination is still accepted, but with no controls
        // recorded.
        if (!GetSelectedMuxSource(mixId, mux.dwControlID, mux.cMultipleItems, selection)) {
            KIV_LOG_AS(1, logAs, "failed to detect which source to control\n");
            return true;
        }
        MIXERLINEW source{};
        // A selected source that is missing, has no controls, is disconnected or is inactive
        // rejects this destination, and the search moves on to the next one of the same mixer.
        if (!GetSourceLineInfo(mixId, line.dwDestination, selection, source) || source.cControls == 0 ||
            (source.fdwLine & MIXERLINE_LINEF_DISCONNECTED) || !(source.fdwLine & MIXERLINE_LINEF_ACTIVE)) {
            return false;
        }
        // Only logged: the selected source is what is being recorded from, so its controls are
        // taken whatever its type, a line input for instance.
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
    // With one source connected, the destination's own controls act on that source alone. The
    // source is queried just for the log; its controls are not used. With more sources and no lone
    // multiplexer, no controls are taken.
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
        // The one place where a plain boolean control is also accepted as the on/off control.
        if (GetAllLineControls(mixId, line, controls)) take(controls, true);
    } else {
        KIV_LOG_AS(1, logAs, "failed to locate valid microphone controls for this mixer\n");
    }
    return true;
}

// Picks the wave-in destination, the line that recording reads from, and leaves the search for its
// controls to FindMicrophoneControls.
int32_t AudioMixerManager::EnumerateMicrophones() {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    const char* const logAs = KIV_FUNCTION_NAME;
    return EnumerateLines(logAs, LineKind::kMicrophone, [&](UINT mixId, const MIXERLINEW& line, LineInfo& info) {
        if (!Usable(line) || line.dwComponentType != MIXERLINE_COMPONENTTYPE_DST_WAVEIN) return false;
        KIV_LOG_AS(1, logAs, "found valid Wave In destination (name: %s, ID: %u\n)", Ansi(line.szName, MIXER_LONG_NAME_CHARS).c_str(),
                   line.dwLineID);
        info.dwLineID = line.dwLineID;
        // The line is marked valid before its controls are searched, so a device with no usable
        // controls can still be opened; the flag of each control tells what can be done with it.
        info.lineIsValid = true;
        return FindMicrophoneControls(mixId, line, info);
    });
}

// ---- opening -------------------------------------------------------------------------------

int32_t AudioMixerManager::OpenDevice(LineKind kind, bool byIndex, WindowsDeviceType device, uint16_t index) {
    // The caller must hold m_critSect, as the four public Open methods do. With `byIndex` set,
    // `device` is ignored; otherwise `index` is. The steps are: open the wave device, ask which
    // mixer it belongs to, close it, check the table, then open that mixer.
    const bool output = kind == LineKind::kSpeaker;
    Side& side = SideOf(kind);
    const char* const logAs = output ? "webrtc::AudioMixerManager::OpenSpeaker" : "webrtc::AudioMixerManager::OpenMicrophone";
    HMIXER& mixer = side.handle;
    // The previous mixer is closed first, so a failure further down leaves this direction with
    // nothing open instead of with the device selected before.
    if (mixer) {
        mixerClose(mixer);
        mixer = nullptr;
    }
    // The wave device is opened only to learn its mixer.
    const WAVEFORMATEX format = ProbeFormat(output ? 2 : 1);
    // Holds an HWAVEOUT or an HWAVEIN as a plain number, so the steps after the opening are shared
    // by both directions. `output` tells which type to cast back to.
    std::uintptr_t wave = 0;
    // Wraps waveOutOpen and waveInOpen behind one call. In a query no handle is produced, so a
    // null pointer is passed and `wave` is left as it was.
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
        // WAVE_FORMAT_QUERY asks whether the communication device would accept the format, without
        // opening it. Where the query is refused, the ordinary default device is opened instead,
        // so a request for the communication role can end on another device; only the log shows
        // this.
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
    // The flag must match the kind of handle in `wave`, since the number itself does not show
    // whether it came from an output or an input device.
    res = mixerGetID(reinterpret_cast<HMIXEROBJ>(wave), &mixId, output ? MIXER_OBJECTF_HWAVEOUT : MIXER_OBJECTF_HWAVEIN);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG_AS(1, logAs, output ? "mixerGetID(MIXER_OBJECTF_HWAVEOUT) failed (err=%d\n)" : "mixerGetID(MIXER_OBJECTF_HWAVEIN) failed (err=%d\n)",
                   static_cast<int>(res));
        mixId = 0;
    }
    KIV_LOG_AS(1, logAs, output ? "specified output device <=> mixer ID %u\n" : "specified input device <=> mixer ID %u\n", mixId);
    // Closed as soon as the mixer has been looked up and before any of the returns below, so the
    // wave device is released on success and failure alike.
    if (wave) {
        if (output) waveOutClose(reinterpret_cast<HWAVEOUT>(wave));
        else waveInClose(reinterpret_cast<HWAVEIN>(wave));
    }
    // The range test comes first, because mixId indexes the table. The entry is valid only if an
    // enumeration found a line on this mixer, so opening without enumerating first ends here with
    // -1.
    const bool usable = mixId < kMaxNumberOfMixers && side.state[mixId].lineIsValid;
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
    // `mixer` refers to the handle of this direction, so this assignment is what makes the device
    // count as open. If mixerOpen failed it stores null, and the volume and switch calls then
    // return -1.
    mixer = handle;
    // Links the handle to its table entry; OpenLine finds the recorded control IDs through it.
    side.mixerID = mixId;
    if (handle) {
        KIV_LOG_AS(1, logAs, output ? "the output mixer device is now open (0x%x\n)" : "the input mixer device is now open (0x%x\n)",
                   static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)));
    }
    return 0;
}

int32_t AudioMixerManager::OpenSpeaker(WindowsDeviceType device) {
    KIV_LOG(1, device == kDefaultCommunicationDevice ? "AudioMixerManager::OpenSpeaker(kDefaultCommunicationDevice)\n"
                                                     : "AudioMixerManager::OpenSpeaker(kDefaultDevice)\n");
    // Taken here because OpenDevice replaces the handle and mixer ID without locking for itself.
    std::lock_guard<std::mutex> lock(m_critSect);
    return OpenDevice(LineKind::kSpeaker, false, device, 0);
}

int32_t AudioMixerManager::OpenSpeaker(uint16_t index) {
    KIV_LOG(1, "AudioMixerManager::OpenSpeaker(index=%d\n)", index);
    std::lock_guard<std::mutex> lock(m_critSect);
    // The role passed here has no effect, as the device is chosen by index.
    return OpenDevice(LineKind::kSpeaker, true, kDefaultDevice, index);
}

int32_t AudioMixerManager::OpenMicrophone(WindowsDeviceType device) {
    KIV_LOG(1, device == kDefaultCommunicationDevice ? "AudioMixerManager::OpenMicrophone(kDefaultCommunicationDevice)\n"
                                                     : "AudioMixerManager::OpenMicrophone(kDefaultDevice)\n");
    std::lock_guard<std::mutex> lock(m_critSect);
    return OpenDevice(LineKind::kMicrophone, false, device, 0);
}

int32_t AudioMixerManager::OpenMicrophone(uint16_t index) {
    KIV_LOG(1, "AudioMixerManager::OpenMicrophone(index=%d\n)", index);
    std::lock_guard<std::mutex> lock(m_critSect);
    return OpenDevice(LineKind::kMicrophone, true, kDefaultDevice, index);
}

// Open means that a mixer handle is held, which says nothing about whether the line has a volume
// or mute control; the availability calls answer that.
bool AudioMixerManager::SpeakerIsInitialized() const {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    std::lock_guard<std::mutex> lock(m_critSect);
    return m_output.handle != nullptr;
}

bool AudioMixerManager::MicrophoneIsInitialized() const {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    std::lock_guard<std::mutex> lock(m_critSect);
    return m_input.handle != nullptr;
}

// ---- controls ------------------------------------------------------------------------------
// Every operation holds the lock: the watcher's thread reselects (and so re-enumerates) while the
// host's thread reads and writes values.

const AudioMixerManager::LineInfo* AudioMixerManager::OpenLine(LineKind kind) const {
    // Common entry check of the control operations, called with m_critSect held. The pointer it
    // returns leads into the table, which an enumeration overwrites, so it must not be used once
    // the lock is released.
    const Side& side = SideOf(kind);
    if (!side.handle || side.mixerID >= kMaxNumberOfMixers) {
        KIV_LOG_AS(1, "webrtc::AudioMixerManager",
                   kind == LineKind::kSpeaker ? "no avaliable output mixer exists\n" : "no avaliable input mixer exists\n");
        return nullptr;
    }
    return &side.state[side.mixerID];
}

// Fetches the description of the volume control, from which the maximum, minimum and step count
// are read. It takes the lock itself, so its callers must not hold it.
int32_t AudioMixerManager::Bounds(LineKind kind, MIXERCONTROLW& control) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    const LineInfo* line = OpenLine(kind);
    if (!line) return -1;
    return GetLineControl(SideOf(kind).handle, line->dwVolumeControlID, control) ? 0 : -1;
}

// Answers from what the last enumeration recorded, without asking the driver. `valid` is a pointer
// to member naming the flag to read, so one method serves volume, mute and boost. When no mixer is
// open it returns -1 and leaves `available` unchanged.
int32_t AudioMixerManager::ControlIsAvailable(LineKind kind, bool LineInfo::*valid, bool& available) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    const LineInfo* line = OpenLine(kind);
    if (!line) return -1;
    available = line->*valid;
    return 0;
}

// Passes the value to the control as it stands, with no scaling or clamping; it is meant in the
// control's own units, whose limits MinVolume and MaxVolume report.
int32_t AudioMixerManager::SetVolume(LineKind kind, uint32_t volume) {
    std::lock_guard<std::mutex> lock(m_critSect);
    const LineInfo* line = OpenLine(kind);
    if (!line) return -1;
    const Side& side = SideOf(kind);
    return SetUnsignedControlValue(side.handle, side.mixerID, line->dwVolumeControlID, volume) ? 0 : -1;
}

int32_t AudioMixerManager::GetVolume(const char* logAs, LineKind kind, uint32_t& volume) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    const LineInfo* line = OpenLine(kind);
    if (!line) return -1;
    const bool speaker = kind == LineKind::kSpeaker;
    if (!speaker) KIV_LOG_AS(1, logAs, "dwControlID:%d\n", static_cast<int>(line->dwVolumeControlID));
    const Side& side = SideOf(kind);
    // Read into a local, so `volume` keeps its old value when the call fails.
    DWORD value = 0;
    if (!GetUnsignedControlValue(side.handle, side.mixerID, line->dwVolumeControlID, value)) {
        if (speaker) KIV_LOG_AS(1, logAs, "GetUnsignedControlValue failed.\n");
        return -1;
    }
    volume = value;
    if (speaker) KIV_LOG_AS(1, logAs, "GetSpeakerVolume:%d\n", static_cast<int>(value));
    return 0;
}

// The limit is asked of the driver on every call and is not cached, so it belongs to the mixer
// that is open at that moment.
int32_t AudioMixerManager::MaxVolume(LineKind kind, uint32_t& maxVolume) const {
    MIXERCONTROLW control{};
    if (Bounds(kind, control) != 0) return -1;
    maxVolume = control.Bounds.dwMaximum;
    return 0;
}

// Counterpart of MaxVolume: the lowest value of the control's unsigned range, which the driver
// defines.
int32_t AudioMixerManager::MinVolume(LineKind kind, uint32_t& minVolume) const {
    MIXERCONTROLW control{};
    if (Bounds(kind, control) != 0) return -1;
    minVolume = control.Bounds.dwMinimum;
    return 0;
}

int32_t AudioMixerManager::VolumeStepSize(LineKind kind, uint16_t& stepSize) const {
    MIXERCONTROLW control{};
    if (Bounds(kind, control) != 0) return -1;
    // What is handed out is cSteps, the number of steps the control divides its range into,
    // narrowed to 16 bits. It is not the distance between two volume values.
    stepSize = static_cast<uint16_t>(control.Metrics.cSteps);
    return 0;
}

const AudioMixerManager::LineInfo* AudioMixerManager::SwitchLine(const char* logAs, LineKind kind, bool LineInfo::*valid,
                                                                 const char* noControl) const {
    // Adds to OpenLine the test that the control was found. Null therefore has two causes, each
    // with its own log line: no open mixer, logged by OpenLine, or a line without this control,
    // logged here as `noControl`.
    const LineInfo* line = OpenLine(kind);
    if (line && !(line->*valid)) {
        KIV_LOG_AS(1, logAs, "%s", noControl);
        return nullptr;
    }
    return line;
}

int32_t AudioMixerManager::SetSwitch(const char* logAs, LineKind kind, bool LineInfo::*valid, uint32_t LineInfo::*id,
                                     bool enable, const char* noControl) {
    // Shared by mute and boost. `valid` and `id` are a pair of members describing one control; for
    // mute they are muteControlIsValid and dwMuteControlID. They must belong together, or the flag
    // of one control would guard the ID of another.
    std::lock_guard<std::mutex> lock(m_critSect);
    const LineInfo* line = SwitchLine(logAs, kind, valid, noControl);
    if (!line) return -1;
    const Side& side = SideOf(kind);
    return SetBooleanControlValue(side.handle, side.mixerID, line->*id, enable) ? 0 : -1;
}

int32_t AudioMixerManager::GetSwitch(const char* logAs, LineKind kind, bool LineInfo::*valid, uint32_t LineInfo::*id,
                                     bool& enabled, const char* noControl) const {
    // Reads the switch from the driver and not from a remembered value, so a change made in
    // another program is seen. `enabled` is written only on success.
    std::lock_guard<std::mutex> lock(m_critSect);
    const LineInfo* line = SwitchLine(logAs, kind, valid, noControl);
    if (!line) return -1;
    bool value = false;
    if (!GetBooleanControlValue(SideOf(kind).handle, 0, line->*id, value)) return -1;
    enabled = value;
    return 0;
}

namespace {
// Messages for an open line that lacks the control. The setter and getter of each control share
// one text, which SwitchLine logs.
constexpr char kNoSpeakerMute[] = "it is not possible to mute this speaker line\n";
constexpr char kNoMicrophoneMute[] = "it is not possible to mute this microphone line\n";
constexpr char kNoBoost[] = "no boost control exists for this wave-in line\n";
}  // namespace

int32_t AudioMixerManager::SpeakerVolumeIsAvailable(bool& available) {
    return ControlIsAvailable(LineKind::kSpeaker, &LineInfo::volumeControlIsValid, available);
}

int32_t AudioMixerManager::SetSpeakerVolume(uint32_t volume) { return SetVolume(LineKind::kSpeaker, volume); }

int32_t AudioMixerManager::GetSpeakerVolume(uint32_t& volume) const {
    return GetVolume(KIV_FUNCTION_NAME, LineKind::kSpeaker, volume);
}

int32_t AudioMixerManager::MaxSpeakerVolume(uint32_t& maxVolume) const { return MaxVolume(LineKind::kSpeaker, maxVolume); }

int32_t AudioMixerManager::MinSpeakerVolume(uint32_t& minVolume) const { return MinVolume(LineKind::kSpeaker, minVolume); }

int32_t AudioMixerManager::SpeakerVolumeStepSize(uint16_t& stepSize) const {
    return VolumeStepSize(LineKind::kSpeaker, stepSize);
}

int32_t AudioMixerManager::SpeakerMuteIsAvailable(bool& available) {
    return ControlIsAvailable(LineKind::kSpeaker, &LineInfo::muteControlIsValid, available);
}

// Fails with -1 when the speaker line has no mute control; the volume is not lowered as a
// substitute.
int32_t AudioMixerManager::SetSpeakerMute(bool enable) {
    KIV_LOG(1, "AudioMixerManager::SetSpeakerMute(enable=%u\n)", enable ? 1u : 0u);
    return SetSwitch(KIV_FUNCTION_NAME, LineKind::kSpeaker, &LineInfo::muteControlIsValid, &LineInfo::dwMuteControlID, enable,
                     kNoSpeakerMute);
}

int32_t AudioMixerManager::GetSpeakerMute(bool& enabled) const {
    return GetSwitch(KIV_FUNCTION_NAME, LineKind::kSpeaker, &LineInfo::muteControlIsValid, &LineInfo::dwMuteControlID, enabled,
                     kNoSpeakerMute);
}

int32_t AudioMixerManager::MicrophoneVolumeIsAvailable(bool& available) {
    return ControlIsAvailable(LineKind::kMicrophone, &LineInfo::volumeControlIsValid, available);
}

int32_t AudioMixerManager::SetMicrophoneVolume(uint32_t volume) { return SetVolume(LineKind::kMicrophone, volume); }

int32_t AudioMixerManager::GetMicrophoneVolume(uint32_t& volume) const {
    return GetVolume(KIV_FUNCTION_NAME, LineKind::kMicrophone, volume);
}

// Takes no lock itself; Bounds, reached through MaxVolume, does.
int32_t AudioMixerManager::MaxMicrophoneVolume(uint32_t& maxVolume) const {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    return MaxVolume(LineKind::kMicrophone, maxVolume);
}

int32_t AudioMixerManager::MinMicrophoneVolume(uint32_t& minVolume) const { return MinVolume(LineKind::kMicrophone, minVolume); }

int32_t AudioMixerManager::MicrophoneVolumeStepSize(uint16_t& stepSize) const {
    return VolumeStepSize(LineKind::kMicrophone, stepSize);
}

int32_t AudioMixerManager::MicrophoneMuteIsAvailable(bool& available) {
    return ControlIsAvailable(LineKind::kMicrophone, &LineInfo::muteControlIsValid, available);
}

// Acts on the control that FindMicrophoneControls recorded, which may belong to the microphone
// source or to the whole wave-in destination.
int32_t AudioMixerManager::SetMicrophoneMute(bool enable) {
    KIV_LOG(1, "AudioMixerManager::SetMicrophoneMute(enable=%u\n)", enable ? 1u : 0u);
    return SetSwitch(KIV_FUNCTION_NAME, LineKind::kMicrophone, &LineInfo::muteControlIsValid, &LineInfo::dwMuteControlID,
                     enable, kNoMicrophoneMute);
}

int32_t AudioMixerManager::GetMicrophoneMute(bool& enabled) const {
    return GetSwitch(KIV_FUNCTION_NAME, LineKind::kMicrophone, &LineInfo::muteControlIsValid, &LineInfo::dwMuteControlID,
                     enabled, kNoMicrophoneMute);
}

// Boost means the on/off control recorded for the microphone line. That control was picked by its
// type, not its name, so true says that such a switch exists, whatever the driver calls it.
int32_t AudioMixerManager::MicrophoneBoostIsAvailable(bool& available) {
    return ControlIsAvailable(LineKind::kMicrophone, &LineInfo::onOffControlIsValid, available);
}

// Only switches the control on or off; there is no gain amount to choose.
int32_t AudioMixerManager::SetMicrophoneBoost(bool enable) {
    KIV_LOG(1, "AudioMixerManager::SetMicrophoneBoost(enable=%u\n)", enable ? 1u : 0u);
    return SetSwitch(KIV_FUNCTION_NAME, LineKind::kMicrophone, &LineInfo::onOffControlIsValid, &LineInfo::dwOnOffControlID,
                     enable, kNoBoost);
}

int32_t AudioMixerManager::MicrophoneBoost(bool& enabled) const {
    return GetSwitch(KIV_FUNCTION_NAME, LineKind::kMicrophone, &LineInfo::onOffControlIsValid, &LineInfo::dwOnOffControlID,
                     enabled, kNoBoost);
}

// ---- low-level operations ------------------------------------------------------------------

bool AudioMixerManager::GetCapabilities(UINT mixId, MIXERCAPSW& caps, bool trace) const {
    // Works from the mixer ID, so the mixer need not be open.
    MMRESULT res = mixerGetDevCapsW(mixId, &caps, sizeof(MIXERCAPSW));
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetDevCaps() failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    if (trace) {
        KIV_LOG(1, "%s\n", ("name              : " + Ansi(caps.szPname, MAXPNAMELEN)).c_str());
        KIV_LOG(1, "%s\n", ("#destinations     : " + std::to_string(caps.cDestinations)).c_str());
    }
    // A mixer without destinations has no lines to search and is reported as a failure, which
    // makes EnumerateLines pass over it.
    if (caps.cDestinations == 0) {
        KIV_LOG(1, "invalid number of mixer destinations\n");
        return false;
    }
    return true;
}

namespace {
// Puts the main fields of a line into one log entry, shared by the destination and source queries.
void TraceLine(const MIXERLINEW& line) {
    KIV_LOG_AS(1, "webrtc::AudioMixerManager::TraceLine", "%s\n",
               ("name                   : " + Ansi(line.szName, MIXER_LONG_NAME_CHARS) +
                ", line id: " + std::to_string(line.dwLineID) + ", connections: " + std::to_string(line.cConnections) +
                ", controls: " + std::to_string(line.cControls) + ", channels: " + std::to_string(line.cChannels))
                   .c_str());
}
}  // namespace

// Looks a destination up by its position, from 0 to cDestinations - 1. On failure `line` holds
// just the request fields, so it must not be used when the result is false.
bool AudioMixerManager::GetDestinationLineInfo(UINT mixId, DWORD destId, MIXERLINEW& line, bool trace) const {
    // Wiped first, so nothing from an earlier query survives in the structure. The size and index
    // set next are inputs that the call reads.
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

// Looks up one source of a destination. `srcId` counts within that destination, from 0 to
// cConnections - 1, so both numbers are needed to name a line.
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

// Replaces the contents of `controls` with all controls of the line, so one vector can be reused
// for several lines. True guarantees at least one record; after false the vector is empty.
bool AudioMixerManager::GetAllLineControls(UINT mixId, const MIXERLINEW& line, std::vector<MIXERCONTROLW>& controls,
                                           bool trace) const {
    controls.clear();
    if (line.cControls == 0) return false;
    // As many records as the line has controls: a line may have more than a fixed array holds.
    controls.resize(line.cControls);
    MIXERLINECONTROLSW lineControls{};
    lineControls.cbStruct = sizeof(MIXERLINECONTROLSW);
    lineControls.dwLineID = line.dwLineID;
    // Must equal the number of records allocated, since the mixer writes that many through
    // pamxctrl.
    lineControls.cControls = line.cControls;
    // The size of one record, which the mixer uses to step through the array.
    lineControls.cbmxctrl = sizeof(MIXERCONTROLW);
    lineControls.pamxctrl = controls.data();
    MMRESULT res = mixerGetLineControlsW(MixerObject(mixId), &lineControls, MIXER_OBJECTF_MIXER | MIXER_GETLINECONTROLSF_ALL);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetLineControls(MIXER_GETLINECONTROLSF_ALL) failed  (err=%d\n)", static_cast<int>(res));
        // Drops the records allocated above, so that a caller does not take blank ones for
        // controls.
        controls.clear();
        return false;
    }
    if (trace) {
        for (const MIXERCONTROLW& c : controls) {
            TraceControlType(c.dwControlType);
            TraceControlStatusAndSupportFlags(c.fdwControl);
            // Called for its trace of the current values only. A control whose values cannot be
            // read does not spoil the list, so the result is ignored.
            GetControlDetails(mixId, c, true);
        }
    }
    return true;
}

// Fetches a single control by ID through the open handle, hence MIXER_OBJECTF_HMIXER where the
// enumeration helpers use a device ID with MIXER_OBJECTF_MIXER. The object flag and the kind of
// value passed must agree.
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
    // The item count applies only to controls with the MULTIPLE flag; others must pass 0 but still
    // return one value. A list of three items gives items = 3 and three values, a volume control
    // gives items = 0 and one value.
    const DWORD items = (control.fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) ? control.cMultipleItems : 0;
    std::vector<LONG> values(items == 0 ? 1 : items);
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof(MIXERCONTROLDETAILS);
    details.dwControlID = control.dwControlID;
    details.cChannels = 1;
    details.cMultipleItems = items;
    // Signed, unsigned and boolean values each occupy four bytes, so reading them as LONG fits
    // every one of these kinds.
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

// The unnamed mixer ID is not used: the handle alone selects the mixer. `dwValue` is assigned only
// after a successful read.
bool AudioMixerManager::GetUnsignedControlValue(HMIXER mixer, UINT, DWORD dwControlID, DWORD& dwValue) const {
    MIXERCONTROLDETAILS_UNSIGNED value{};
    MIXERCONTROLDETAILS details = SingleValueDetails(dwControlID, sizeof(MIXERCONTROLDETAILS_UNSIGNED), &value);
    MMRESULT res = mixerGetControlDetailsW(reinterpret_cast<HMIXEROBJ>(mixer), &details, MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    dwValue = value.dwValue;
    return true;
}

// The mixer ID serves the log line only; the handle decides which mixer is changed.
bool AudioMixerManager::SetUnsignedControlValue(HMIXER mixer, UINT mixId, DWORD dwControlID, DWORD dwValue) const {
    KIV_LOG(1, "AudioMixerManager::SetUnsignedControlValue(mixId=%u, dwControlID=%d, dwValue=%d\n)", mixId,
            static_cast<int>(dwControlID), static_cast<int>(dwValue));
    MIXERCONTROLDETAILS_UNSIGNED value{dwValue};
    MIXERCONTROLDETAILS details = SingleValueDetails(dwControlID, sizeof(MIXERCONTROLDETAILS_UNSIGNED), &value);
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
    // The mixer's boolean is an integer field, so the state is written out as 1 or 0.
    MIXERCONTROLDETAILS_BOOLEAN value{state ? 1 : 0};
    MIXERCONTROLDETAILS details = SingleValueDetails(dwControlID, sizeof(MIXERCONTROLDETAILS_BOOLEAN), &value);
    MMRESULT res = mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(mixer), &details, MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerSetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    return true;
}

bool AudioMixerManager::GetBooleanControlValue(HMIXER mixer, UINT, DWORD dwControlID, bool& state) const {
    MIXERCONTROLDETAILS_BOOLEAN value{};
    MIXERCONTROLDETAILS details = SingleValueDetails(dwControlID, sizeof(MIXERCONTROLDETAILS_BOOLEAN), &value);
    MMRESULT res = mixerGetControlDetailsW(reinterpret_cast<HMIXEROBJ>(mixer), &details, MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d\n)", static_cast<int>(res));
        return false;
    }
    // Any non-zero value counts as on, so a driver need not answer with exactly 1.
    state = value.fValue != 0;
    return true;
}

// Finds which source a multiplexer has selected and converts its position in the item list into a
// source index for GetSourceLineInfo. If no item is set, or the multiplexer reports no items, the
// result is index 0 and still true.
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
    // The first item that is set wins. With four items and values[1] set, index becomes 4 - 1 - 1
    // = 2; with values[0] set it is 3, the last source.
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
    // Compares the whole flag word, not single bits, so only these exact combinations have a name.
    // A line that is both active and disconnected, or has no flag at all, is shown as "(INVALID)"
    // beside its hexadecimal value.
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
    // The order follows the numeric target types 0 to 4, because the type is used directly as the
    // index; the test against 5 keeps unknown types out of the table.
    static const char* const kNames[] = {"(UNDEFINED)", "(WAVEOUT)", "(WAVEIN)", "(MIDIOUT)", "(MIDIIN)"};
    char text[128];
    std::snprintf(text, sizeof(text), "media device type      : 0x%x %s", dwType, dwType < 5 ? kNames[dwType] : "(INVALID)");
    KIV_LOG(1, "%s\n", text);
}

void AudioMixerManager::TraceComponentType(DWORD dwComponentType) const {
    // Both tables are indexed by component type, so their order must match the constants.
    // Destination types start at 0; source types start at MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED,
    // which is subtracted first. The microphone type lies 3 above that base and so selects
    // kSources[3].
    static const char* const kDestinations[] = {"(DST_UNDEFINED)", "(DST_DIGITAL)",   "(DST_LINE)",
                                                "(DST_MONITOR)",   "(DST_SPEAKERS)",  "(DST_HEADPHONES)",
                                                "(DST_TELEPHONE)", "(DST_WAVEIN)",    "(DST_VOICEIN)"};
    static const char* const kSources[] = {"(SRC_UNDEFINED)",   "(SRC_DIGITAL)",     "(SRC_LINE)",     "(SRC_MICROPHONE)",
                                           "(SRC_SYNTHESIZER)", "(SRC_COMPACTDISC)", "(SRC_TELEPHONE)", "(SRC_PCSPEAKER)",
                                           "(SRC_WAVEOUT)",     "(SRC_AUXILIARY)",   "(SRC_ANALOG)"};
    // Stays in place for values between the two ranges or above the last source type, which must
    // not reach either table.
    const char* name = "(INVALID)";
    if (dwComponentType <= MIXERLINE_COMPONENTTYPE_DST_VOICEIN) name = kDestinations[dwComponentType];
    else if (dwComponentType >= MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED && dwComponentType <= MIXERLINE_COMPONENTTYPE_SRC_ANALOG)
        name = kSources[dwComponentType - MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED];
    char text[128];
    std::snprintf(text, sizeof(text), "component type         : 0x%x %s", dwComponentType, name);
    KIV_LOG(1, "%s\n", text);
}

// Logs a control type twice: its class, taken from the class bits, and the exact type. The values
// are too sparse to serve as an index, so both names are found by searching a list. A volume
// control appears as class "(CT_CLASS_FADER)" and type "(CONTROLTYPE_VOLUME)".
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
        // The mask removes the unit and subtype bits, so a type missing from kTypes can still be
        // shown with its class.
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
    // snprintf returns the length without the terminator, and resizing to it lets the flag names
    // be appended directly after the text. The buffer is ample: 25 characters of label, "0x", at
    // most eight digits and a space make 36 of the 64.
    text.resize(static_cast<std::size_t>(std::snprintf(text.data(), text.size(), "control support flags  : 0x%x ", fdwControl)));
    // Independent tests, since several flags may be set together; each one adds its name.
    if (fdwControl & MIXERCONTROL_CONTROLF_DISABLED) text += "(CONTROLF_DISABLED)";
    if (fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) text += "(CONTROLF_MULTIPLE)";
    if (fdwControl & MIXERCONTROL_CONTROLF_UNIFORM) text += "(CONTROLF_UNIFORM)";
    KIV_LOG(1, "%s\n", text.c_str());
}

// Turns an error code of the wave-in functions into the system's message text. The buffer starts
// zeroed, so if no text is found for the code, an empty message is logged.
void AudioMixerManager::TraceWaveInError(MMRESULT error) const {
    WCHAR buffer[MAXERRORLENGTH] = {};
    waveInGetErrorTextW(error, buffer, MAXERRORLENGTH);
    KIV_LOG(1, "%s\n", ("Error details: " + Ansi(buffer, MAXERRORLENGTH)).c_str());
}

// Output counterpart of TraceWaveInError. OpenDevice picks between them by direction, so the text
// comes from the same family of functions as the error code.
void AudioMixerManager::TraceWaveOutError(MMRESULT error) const {
    WCHAR buffer[MAXERRORLENGTH] = {};
    waveOutGetErrorTextW(error, buffer, MAXERRORLENGTH);
    KIV_LOG(1, "%s\n", ("Error details: " + Ansi(buffer, MAXERRORLENGTH)).c_str());
}

}  // namespace webrtc
