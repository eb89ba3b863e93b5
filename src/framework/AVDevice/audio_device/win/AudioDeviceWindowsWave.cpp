/*
 * Serves device listing, selection, volume, mute and boost through the Windows waveform API and an
 * AudioMixerManager. Names, ids and the wave-out volume come straight from waveOut and waveIn
 * calls, while speaker and microphone controls go to the mixer manager. Selecting a device only
 * stores an index or a role; InitSpeaker and InitMicrophone later read that choice and open the
 * matching mixer, so a new selection has no effect until the next such call. The availability
 * questions open the mixer, ask and close it again. Selection, opening and the wave-out volume
 * share m_critSect, which is not recursive.
 */
#include "framework/AVDevice/audio_device/win/AudioDeviceWindowsWave.h"

#include <cstring>

#include "common/KIVLog.h"
#include "platform/Com.h"
#include "platform/WideText.h"

namespace webrtc {

namespace {

// Converts up to the first null character or up to `capacity`, whichever comes first, so a buffer
// that is filled without a terminator is not read past its end.
std::string AnsiOf(const WCHAR* text, std::size_t capacity) {
    std::size_t n = 0;
    while (n < capacity && text[n] != 0) ++n;
    return WideToAnsi(std::u16string_view(text, n));
}

}  // namespace

AudioDeviceWindowsWave::AudioDeviceWindowsWave(int32_t id) : m_id(id), m_mixerManager(std::make_unique<AudioMixerManager>(id)) {
    KIV_LOG(1, "%s created\n", KIV_FUNCTION_NAME);
}

// Terminate calls into the mixer manager, so it has to run before the reset. Called from a
// destructor, it resolves to this class's own version.
AudioDeviceWindowsWave::~AudioDeviceWindowsWave() {
    KIV_LOG(1, "%s destroyed\n", KIV_FUNCTION_NAME);
    Terminate();
    m_mixerManager.reset();
}

int32_t AudioDeviceWindowsWave::ActiveAudioLayer(AudioLayer& audioLayer) const {
    audioLayer = kWindowsWaveAudio;
    return 0;
}

// Opens no device; it only sets the flag that makes a later Terminate close the mixer manager.
int32_t AudioDeviceWindowsWave::Init() {
    std::lock_guard<std::mutex> lock(m_critSect);
    m_initialized = true;
    return 0;
}

// Closes the mixer manager only after an Init. A second call skips the close and still returns 0.
int32_t AudioDeviceWindowsWave::Terminate() {
    if (m_initialized) {
        std::lock_guard<std::mutex> lock(m_critSect);
        m_mixerManager->Close();
    }
    m_initialized = false;
    return 0;
}

bool AudioDeviceWindowsWave::Initialized() const { return m_initialized; }

int16_t AudioDeviceWindowsWave::PlayoutDevices() { return static_cast<int16_t>(waveOutGetNumDevs()); }
int16_t AudioDeviceWindowsWave::RecordingDevices() { return static_cast<int16_t>(waveInGetNumDevs()); }

// Shared by the playout and recording name queries. Both outputs stay untouched when -1 is
// returned. Once the product name is known the call succeeds, because every later problem with the
// id falls back to that name.
int32_t AudioDeviceWindowsWave::DeviceName(bool playout, uint16_t index, std::string& name, std::string& guid) {
    const char* const logAs = playout ? "webrtc::AudioDeviceWindowsWave::PlayoutDeviceName"
                                      : "webrtc::AudioDeviceWindowsWave::RecordingDeviceName";
    if (index == kDefaultDeviceIndex) index = 0;
    const uint16_t count = static_cast<uint16_t>(playout ? PlayoutDevices() : RecordingDevices());
    // Compared as signed numbers so that an empty system is refused: with a count of 0, index 0 is
    // tested against -1 and the call returns -1. With a count of 2, indexes 0 and 1 pass.
    if (static_cast<int>(index) > static_cast<int>(count) - 1) return -1;

    // Holds the name from either capability structure, so the code after the branch need not know
    // the direction. The structures start zeroed, which keeps the copy defined even when the query
    // fails and its result is checked only afterwards.
    WCHAR product[MAXPNAMELEN] = {};
    MMRESULT res;
    if (playout) {
        WAVEOUTCAPSW caps{};
        res = waveOutGetDevCapsW(index, &caps, sizeof(WAVEOUTCAPSW));
        std::memcpy(product, caps.szPname, sizeof(product));
    } else {
        WAVEINCAPSW caps{};
        res = waveInGetDevCapsW(index, &caps, sizeof(WAVEINCAPSW));
        std::memcpy(product, caps.szPname, sizeof(product));
    }
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG_AS(1, logAs, playout ? "waveOutGetDevCapsW() failed (err=%d)\n" : "waveInGetDevCapsW() failed (err=%d)\n",
                   static_cast<int>(res));
        return -1;
    }
    name = AnsiOf(product, MAXPNAMELEN);

    // Sends a driver message to the output or input side. It uses `index` after the default has
    // been replaced by 0, so the id belongs to the same device as the name.
    auto message = [&](UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
        const DWORD_PTR device = index;  // the device number stands for its handle
        return playout ? waveOutMessage(reinterpret_cast<HWAVEOUT>(device), msg, p1, p2)
                       : waveInMessage(reinterpret_cast<HWAVEIN>(device), msg, p1, p2);
    };
    ULONG size = 0;
    // The id is fetched in two steps: this message yields its size in bytes, and the next one
    // fills a buffer of that size.
    res = message(DRV_QUERYFUNCTIONINSTANCEIDSIZE, reinterpret_cast<DWORD_PTR>(&size), 0);
    // No id (or a size of nothing) from the driver: the product name serves as the id.
    if (res != MMSYSERR_NOERROR || size == 0) {
        guid = name;
        return 0;
    }
    // Two zeroed bytes more than the driver asked for: the id is terminated even when the
    // driver fills the whole buffer.
    auto* buffer = static_cast<WCHAR*>(CoTaskMemAlloc(static_cast<std::size_t>(size) + 2));
    if (!buffer) {
        guid = name;
        return 0;
    }
    std::memset(buffer, 0, static_cast<std::size_t>(size) + 2);
    res = message(DRV_QUERYFUNCTIONINSTANCEID, reinterpret_cast<DWORD_PTR>(buffer), size);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG_AS(1, logAs,
                   playout ? "waveOutMessage(DRV_QUERYFUNCTIONINSTANCEID) failed (err=%d)\n"
                           : "waveInMessage(DRV_QUERYFUNCTIONINSTANCEID) failed (err=%d)\n",
                   static_cast<int>(res));
        guid = name;
    } else {
        // The size is in bytes but AnsiOf counts characters. A reported size of 20 gives a buffer
        // of 22 bytes and a capacity of 11 characters, the last of them the added terminator.
        guid = AnsiOf(buffer, (static_cast<std::size_t>(size) + 2) / sizeof(WCHAR));
        if (guid.empty()) guid = name;  // an empty id names nothing
    }
    CoTaskMemFree(buffer);
    return 0;
}

int32_t AudioDeviceWindowsWave::PlayoutDeviceName(uint16_t index, std::string& name, std::string& guid) {
    return DeviceName(true, index, name, guid);
}

int32_t AudioDeviceWindowsWave::RecordingDeviceName(uint16_t index, std::string& name, std::string& guid) {
    return DeviceName(false, index, name, guid);
}

// Clearing the index flag makes the role win at the next InitSpeaker; an index stored earlier
// stays in its field but is ignored.
int32_t AudioDeviceWindowsWave::SetPlayoutDevice(WindowsDeviceType device) {
    std::lock_guard<std::mutex> lock(m_critSect);
    m_usingOutputDeviceIndex = false;
    m_outputDevice = device;
    return 0;
}

int32_t AudioDeviceWindowsWave::SetRecordingDevice(WindowsDeviceType device) {
    std::lock_guard<std::mutex> lock(m_critSect);
    m_usingInputDeviceIndex = false;
    m_inputDevice = device;
    return 0;
}

// Checks the index against the current device count and then stores it, together with the flag
// that gives it priority over a role. A refused index leaves the previous selection in force. The
// lock is taken only for the store, after the system query and logging.
int32_t AudioDeviceWindowsWave::SelectDevice(bool playout, uint16_t index) {
    const char* const logAs = playout ? "webrtc::AudioDeviceWindowsWave::SetPlayoutDevice"
                                      : "webrtc::AudioDeviceWindowsWave::SetRecordingDevice";
    const UINT n = playout ? waveOutGetNumDevs() : waveInGetNumDevs();
    KIV_LOG_AS(1, logAs,
               playout ? "number of availiable waveform-audio output devices is %u\n"
                       : "number of availiable waveform-audio input devices is %u\n",
               n);
    // Unsigned on purpose: with no device every index passes, and opening the mixer fails later.
    if (static_cast<UINT>(index) > n - 1) {
        KIV_LOG_AS(1, logAs, "device index is out of range [0,%u]\n", n - 1);
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_critSect);
    if (playout) {
        m_usingOutputDeviceIndex = true;
        m_outputDeviceIndex = index;
    } else {
        m_usingInputDeviceIndex = true;
        m_inputDeviceIndex = index;
    }
    return 0;
}

int32_t AudioDeviceWindowsWave::SetPlayoutDevice(uint16_t index) { return SelectDevice(true, index); }
int32_t AudioDeviceWindowsWave::SetRecordingDevice(uint16_t index) { return SelectDevice(false, index); }

// Callers hold m_critSect, so this must not lock it again. Messages appear under the caller's
// name, passed in `logAs`.
bool AudioDeviceWindowsWave::WaveOutVolumeSupported(const char* logAs) const {
    if (!m_hWaveOut) KIV_LOG_AS(1, logAs, "no open playout device exists => using default\n");
    WAVEOUTCAPSW caps{};
    // The capability query accepts an open handle in place of a device number. A null handle
    // becomes 0, which asks about the first device.
    MMRESULT res = waveOutGetDevCapsW(reinterpret_cast<UINT_PTR>(m_hWaveOut), &caps, sizeof(WAVEOUTCAPSW));
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG_AS(1, logAs, "waveOutGetDevCaps() failed (err=%d)\n", static_cast<int>(res));
        // Clearing the structure removes the volume flag, so a failed query ends in the "not
        // supported" branch below.
        caps = WAVEOUTCAPSW{};
    }
    if (!(caps.dwSupport & WAVECAPS_VOLUME)) {
        KIV_LOG_AS(1, logAs, "device does not support volume control using the Wave API\n");
        return false;
    }
    // A missing left/right capability is only logged: one common volume still counts as support.
    if (!(caps.dwSupport & WAVECAPS_LRVOLUME)) KIV_LOG_AS(1, logAs, "device does not support volume control on both channels\n");
    return true;
}

int32_t AudioDeviceWindowsWave::SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) {
    std::lock_guard<std::mutex> lock(m_critSect);
    if (!WaveOutVolumeSupported(KIV_FUNCTION_NAME)) return -1;
    // The left level goes in the low 16 bits and the right in the high 16. Left 0x4000 and right
    // 0x8000 give 0x80004000. Widening to DWORD before the shift keeps a large right level from
    // overflowing a signed int.
    const DWORD value = (static_cast<DWORD>(volumeRight) << 16) | volumeLeft;
    const MMRESULT res = waveOutSetVolume(m_hWaveOut, value);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "waveOutSetVolume() failed (err=%d)\n", static_cast<int>(res));
        return -1;
    }
    return 0;
}

int32_t AudioDeviceWindowsWave::WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) const {
    std::lock_guard<std::mutex> lock(m_critSect);
    if (!WaveOutVolumeSupported(KIV_FUNCTION_NAME)) return -1;
    DWORD value = 0;
    const MMRESULT res = waveOutGetVolume(m_hWaveOut, &value);
    if (res != MMSYSERR_NOERROR) {
        KIV_LOG(1, "waveOutGetVolume() failed (err=%d)\n", static_cast<int>(res));
        return -1;
    }
    // Reverses the packing of SetWaveOutVolume: 0x80004000 yields left 0x4000 and right 0x8000.
    volumeLeft = static_cast<uint16_t>(value & 0xFFFF);
    volumeRight = static_cast<uint16_t>(value >> 16);
    return 0;
}

// Enumerates the speakers anew before opening one. The type of the argument picks the OpenSpeaker
// overload: a stored index or a stored role. Any result other than -1 is reported as 0.
int32_t AudioDeviceWindowsWave::InitSpeaker() {
    std::lock_guard<std::mutex> lock(m_critSect);
    if (m_mixerManager->EnumerateSpeakers() == -1) return -1;
    const int32_t res = m_usingOutputDeviceIndex ? m_mixerManager->OpenSpeaker(m_outputDeviceIndex)
                                                 : m_mixerManager->OpenSpeaker(m_outputDevice);
    return res == -1 ? -1 : 0;
}

bool AudioDeviceWindowsWave::SpeakerIsInitialized() const { return m_mixerManager->SpeakerIsInitialized(); }

// Works like InitSpeaker, and then stores the volume range of the opened microphone for
// MaxMicrophoneVolume and MinMicrophoneVolume.
int32_t AudioDeviceWindowsWave::InitMicrophone() {
    std::lock_guard<std::mutex> lock(m_critSect);
    if (m_mixerManager->EnumerateMicrophones() == -1) return -1;
    const int32_t res = m_usingInputDeviceIndex ? m_mixerManager->OpenMicrophone(m_inputDeviceIndex)
                                                : m_mixerManager->OpenMicrophone(m_inputDevice);
    if (res == -1) return -1;
    uint32_t maxVolume = 0;
    // Failing to read a limit does not fail the initialisation. The local zero is stored unless
    // the mixer manager wrote something else, so values from a previously opened microphone do not
    // linger.
    if (m_mixerManager->MaxMicrophoneVolume(maxVolume) == -1) KIV_LOG(1, "  unable to retrieve max microphone volume\n");
    m_maxMicVolume = maxVolume;
    uint32_t minVolume = 0;
    if (m_mixerManager->MinMicrophoneVolume(minVolume) == -1) KIV_LOG(1, "  unable to retrieve min microphone volume\n");
    m_minMicVolume = minVolume;
    return 0;
}

bool AudioDeviceWindowsWave::MicrophoneIsInitialized() const { return m_mixerManager->MicrophoneIsInitialized(); }

template <class Query>
int32_t AudioDeviceWindowsWave::AskOnce(bool playout, bool& available, Query query) {
    if ((playout ? InitSpeaker() : InitMicrophone()) == -1) {
        available = false;
        return 0;
    }
    // Starts as false, so a query that writes no answer reads as unavailable; the query's own
    // return value is not looked at.
    bool answer = false;
    query(*m_mixerManager, answer);
    available = answer;
    if (playout) m_mixerManager->CloseSpeaker();
    else m_mixerManager->CloseMicrophone();
    return 0;
}

int32_t AudioDeviceWindowsWave::SpeakerVolumeIsAvailable(bool& available) {
    return AskOnce(true, available, [](AudioMixerManager& m, bool& a) { m.SpeakerVolumeIsAvailable(a); });
}

int32_t AudioDeviceWindowsWave::SetSpeakerVolume(uint32_t volume) { return m_mixerManager->SetSpeakerVolume(volume); }

// Reads into a local first, so the caller's variable keeps its value when the mixer manager fails.
// The limit and step-size getters that ask the mixer manager follow the same pattern.
int32_t AudioDeviceWindowsWave::GetSpeakerVolume(uint32_t& volume) const {
    uint32_t level = 0;
    if (m_mixerManager->GetSpeakerVolume(level) == -1) return -1;
    volume = level;
    return 0;
}

int32_t AudioDeviceWindowsWave::MaxSpeakerVolume(uint32_t& maxVolume) const {
    uint32_t value = 0;
    if (m_mixerManager->MaxSpeakerVolume(value) == -1) return -1;
    maxVolume = value;
    return 0;
}

int32_t AudioDeviceWindowsWave::MinSpeakerVolume(uint32_t& minVolume) const {
    uint32_t value = 0;
    if (m_mixerManager->MinSpeakerVolume(value) == -1) return -1;
    minVolume = value;
    return 0;
}

int32_t AudioDeviceWindowsWave::SpeakerVolumeStepSize(uint16_t& stepSize) const {
    uint16_t value = 0;
    if (m_mixerManager->SpeakerVolumeStepSize(value) == -1) return -1;
    stepSize = value;
    return 0;
}

int32_t AudioDeviceWindowsWave::MicrophoneVolumeIsAvailable(bool& available) {
    return AskOnce(false, available, [](AudioMixerManager& m, bool& a) { m.MicrophoneVolumeIsAvailable(a); });
}

int32_t AudioDeviceWindowsWave::SetMicrophoneVolume(uint32_t volume) { return m_mixerManager->SetMicrophoneVolume(volume); }

int32_t AudioDeviceWindowsWave::GetMicrophoneVolume(uint32_t& volume) const {
    uint32_t level = 0;
    // Any non-zero result counts as failure here, not just -1.
    if (m_mixerManager->GetMicrophoneVolume(level) != 0) {
        KIV_LOG(1, "failed to retrive current microphone level\n");
        return -1;
    }
    volume = level;
    return 0;
}

int32_t AudioDeviceWindowsWave::MaxMicrophoneVolume(uint32_t& maxVolume) const {
    // Comes from the value stored by InitMicrophone, not from the device. Zero is treated as
    // "unknown", which also covers a microphone whose maximum could not be read. Since the
    // microphone availability questions run InitMicrophone too, they refresh this value, and it
    // stays readable after they close the device.
    const uint32_t value = m_maxMicVolume;
    if (value == 0) return -1;  // no microphone initialised yet
    maxVolume = value;
    return 0;
}

int32_t AudioDeviceWindowsWave::MinMicrophoneVolume(uint32_t& minVolume) const {
    // Zero can be a genuine minimum, so unlike the maximum it is returned without a check.
    minVolume = m_minMicVolume;
    return 0;
}

int32_t AudioDeviceWindowsWave::MicrophoneVolumeStepSize(uint16_t& stepSize) const {
    uint16_t value = 0;
    if (m_mixerManager->MicrophoneVolumeStepSize(value) == -1) return -1;
    stepSize = value;
    return 0;
}

int32_t AudioDeviceWindowsWave::SpeakerMuteIsAvailable(bool& available) {
    return AskOnce(true, available, [](AudioMixerManager& m, bool& a) { m.SpeakerMuteIsAvailable(a); });
}
int32_t AudioDeviceWindowsWave::SetSpeakerMute(bool enable) { return m_mixerManager->SetSpeakerMute(enable); }
// Passes the caller's reference straight on, so what it holds after a failure is up to the mixer
// manager.
int32_t AudioDeviceWindowsWave::GetSpeakerMute(bool& enabled) const { return m_mixerManager->GetSpeakerMute(enabled); }

int32_t AudioDeviceWindowsWave::MicrophoneMuteIsAvailable(bool& available) {
    return AskOnce(false, available, [](AudioMixerManager& m, bool& a) { m.MicrophoneMuteIsAvailable(a); });
}
int32_t AudioDeviceWindowsWave::SetMicrophoneMute(bool enable) { return m_mixerManager->SetMicrophoneMute(enable); }
int32_t AudioDeviceWindowsWave::GetMicrophoneMute(bool& enabled) const { return m_mixerManager->GetMicrophoneMute(enabled); }

// Boost has the same life cycle as volume and mute: this question leaves the microphone closed, so
// InitMicrophone comes between it and the boost setter or getter.
int32_t AudioDeviceWindowsWave::MicrophoneBoostIsAvailable(bool& available) {
    return AskOnce(false, available, [](AudioMixerManager& m, bool& a) { m.MicrophoneBoostIsAvailable(a); });
}
int32_t AudioDeviceWindowsWave::SetMicrophoneBoost(bool enable) { return m_mixerManager->SetMicrophoneBoost(enable); }
int32_t AudioDeviceWindowsWave::MicrophoneBoost(bool& enabled) const { return m_mixerManager->MicrophoneBoost(enabled); }

}  // namespace webrtc
