/*
 * Puts one Windows back end behind the audio device module interface. Create builds the
 * reference-counted module in two steps, object first and back end second, so that a failure can
 * be answered with null. Init then opens the gate that nearly every other call checks, and
 * Terminate closes it again without destroying the back end. Most getters run through Get, which
 * shields the caller's variable from failed reads, while setters go straight to the back end. The
 * module takes no lock of its own; its only guard is the atomic initialised flag.
 */
#include "framework/AVDevice/audio_device/AudioDeviceModuleImpl.h"

#include "common/KIVLog.h"
#include "framework/AVDevice/audio_device/RefCountImpl.h"
#include "framework/AVDevice/audio_device/win/AudioDeviceUtilityWindows.h"
#include "framework/AVDevice/audio_device/win/AudioDeviceWindowsCore.h"
#include "framework/AVDevice/audio_device/win/AudioDeviceWindowsWave.h"

namespace webrtc {

// The object is made as RefCountImpl because the plain class only inherits the stub AddRef and
// Release, which count nothing and return 1. The count starts at 0, so a caller that keeps the
// module must call AddRef before any Release.
AudioDeviceModule* AudioDeviceModuleImpl::Create(int32_t id, AudioLayer audioLayer) {
    auto* module = new RefCountImpl<AudioDeviceModuleImpl>(id, audioLayer);
    // The platform check comes first and cuts the condition short, so the back end is made only
    // when the check passes.
    if (module->CheckPlatform() == -1 || module->CreatePlatformSpecificObjects() == -1) {
        // Nothing holds a reference yet: one taken and given back deletes the half-made module.
        module->AddRef();
        module->Release();
        return nullptr;
    }
    return module;
}

// Only stores the wishes. The back end is made later by CreatePlatformSpecificObjects, because a
// constructor has no return value to report a failure with.
AudioDeviceModuleImpl::AudioDeviceModuleImpl(int32_t id, AudioLayer audioLayer) : m_id(id), m_audioLayer(audioLayer) {
    KIV_LOG(1, "%s created\n", KIV_FUNCTION_NAME);
}

AudioDeviceModuleImpl::~AudioDeviceModuleImpl() {
    KIV_LOG(1, "%s destroyed\n", KIV_FUNCTION_NAME);
    // The back end goes before the utility, the same order in which the members would be destroyed
    // by themselves (the reverse of their declaration).
    m_pAudioDevice.reset();
    m_pUtility.reset();
}

int32_t AudioDeviceModuleImpl::CheckPlatform() {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    KIV_LOG(1, "current platform is WIN32\n");
    return 0;
}

// Chooses the back end from the requested layer and writes the members only at the end, so every
// failure leaves both pointers null and Init then answers -1.
int32_t AudioDeviceModuleImpl::CreatePlatformSpecificObjects() {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    std::unique_ptr<AudioDeviceGeneric> device;
    // Only these two requests lead to a back end; with any other layer `device` stays null and the
    // method ends in -1 below.
    if (m_audioLayer == kPlatformDefaultAudio || m_audioLayer == kWindowsCoreAudio) {
        KIV_LOG(1, "attempting to use the Windows Core Audio APIs...\n");
        if (AudioDeviceWindowsCore::CoreAudioIsSupported()) {
            device = std::make_unique<AudioDeviceWindowsCore>(m_id);
            KIV_LOG(1, "Windows Core Audio APIs will be utilized\n");
        } else {
            device = std::make_unique<AudioDeviceWindowsWave>(m_id);
            // Records the fallback, so PlatformAudioLayer names the API really in use. When Core
            // Audio is chosen the requested value stays, which may be kPlatformDefaultAudio;
            // ActiveAudioLayer asks the back end instead.
            m_audioLayer = kWindowsWaveAudio;
            KIV_LOG(1, "Windows Core Audio is *not* supported => Wave APIs will be utilized instead\n");
        }
    }
    if (!device) {
        KIV_LOG(1, "unable to create the platform specific audio device implementation\n");
        return -1;
    }
    auto utility = std::make_unique<AudioDeviceUtilityWindows>(m_id);
    m_pAudioDevice = std::move(device);
    m_pUtility = std::move(utility);
    return 0;
}

// The getter works on a copy that starts with the caller's value, and only a result other than -1
// copies it back. For example, the Core Audio GetMicrophoneVolume writes 0 before its read: if
// that read fails, the 0 stays in `value` and the caller keeps its old volume.
template <class T, class Getter>
int32_t AudioDeviceModuleImpl::Get(T& out, Getter getter) const {
    if (!m_initialized) return -1;
    T value = out;
    int32_t result = getter(*m_pAudioDevice, value);
    if (result == -1) return -1;
    out = value;
    return result;
}

// Needs a back end but not Init, unlike the forwarding calls below. The layer passes through a
// local, so the caller's variable is untouched on failure.
int32_t AudioDeviceModuleImpl::ActiveAudioLayer(AudioLayer& audioLayer) const {
    AudioLayer layer = kPlatformDefaultAudio;
    if (!m_pAudioDevice || m_pAudioDevice->ActiveAudioLayer(layer) == -1) return -1;
    audioLayer = layer;
    switch (layer) {
        case kWindowsWaveAudio: KIV_LOG(1, "output: kWindowsWaveAudio\n"); break;
        case kWindowsCoreAudio: KIV_LOG(1, "output: kWindowsCoreAudio\n"); break;
        case kLinuxAlsaAudio: KIV_LOG(1, "output: kLinuxAlsaAudio\n"); break;
        default: KIV_LOG(1, "output: NOT_SUPPORTED\n"); break;
    }
    return 0;
}

int32_t AudioDeviceModuleImpl::LastError() const { return m_lastError; }

// A repeated call succeeds at once without touching the back end. The flag is set last, so a back
// end that fails to start leaves the module closed and Init can be tried again.
int32_t AudioDeviceModuleImpl::Init() {
    if (m_initialized) return 0;
    if (!m_pUtility || !m_pAudioDevice) return -1;
    // The result is not looked at: the back end alone decides whether Init succeeds.
    m_pUtility->Init();
    if (m_pAudioDevice->Init() == -1) return -1;
    m_initialized = true;
    return 0;
}

// Succeeds when there is nothing to end. If the back end fails, the flag stays set and the call
// can be repeated; after success the same back end can be started again with Init.
int32_t AudioDeviceModuleImpl::Terminate() {
    if (!m_initialized) return 0;
    if (m_pAudioDevice->Terminate() == -1) return -1;
    m_initialized = false;
    return 0;
}

bool AudioDeviceModuleImpl::Initialized() const {
    // The atomic is read once, so the logged and the returned value agree even when another thread
    // runs Init or Terminate meanwhile.
    bool initialized = m_initialized;
    KIV_LOG(1, "output: %d\n", initialized);
    return initialized;
}

int32_t AudioDeviceModuleImpl::PlayoutDevices() {
    if (!m_initialized) return -1;
    // The cast keeps the two failures apart: -1 means the module is not initialised, 65535 that
    // the back end failed. A caller that tests only for a negative count misses the second.
    return static_cast<uint16_t>(m_pAudioDevice->PlayoutDevices());
}

int32_t AudioDeviceModuleImpl::RecordingDevices() {
    if (!m_initialized) return -1;
    return static_cast<uint16_t>(m_pAudioDevice->RecordingDevices());
}

// Folds every back-end result other than -1 into 0. The strings are handed on directly, not
// through copies as in Get, so what they hold after a failure is up to the back end.
int32_t AudioDeviceModuleImpl::PlayoutDeviceName(uint16_t index, std::string& name, std::string& guid) {
    if (!m_initialized) return -1;
    return m_pAudioDevice->PlayoutDeviceName(index, name, guid) == -1 ? -1 : 0;
}

int32_t AudioDeviceModuleImpl::RecordingDeviceName(uint16_t index, std::string& name, std::string& guid) {
    if (!m_initialized) return -1;
    return m_pAudioDevice->RecordingDeviceName(index, name, guid) == -1 ? -1 : 0;
}

// The argument's type picks the overload. A plain integer does not convert to the enum, so a bare
// -1 would reach the index overload as 65535; pass the enumerators themselves.
int32_t AudioDeviceModuleImpl::SetPlayoutDevice(WindowsDeviceType device) {
    if (!m_initialized) return -1;
    return m_pAudioDevice->SetPlayoutDevice(device);
}

int32_t AudioDeviceModuleImpl::SetPlayoutDevice(uint16_t index) {
    if (!m_initialized) return -1;
    return m_pAudioDevice->SetPlayoutDevice(index);
}

int32_t AudioDeviceModuleImpl::SetRecordingDevice(WindowsDeviceType device) {
    if (!m_initialized) return -1;
    return m_pAudioDevice->SetRecordingDevice(device);
}

int32_t AudioDeviceModuleImpl::SetRecordingDevice(uint16_t index) {
    if (!m_initialized) return -1;
    return m_pAudioDevice->SetRecordingDevice(index);
}

int32_t AudioDeviceModuleImpl::SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) {
    if (!m_initialized) return -1;
    return m_pAudioDevice->SetWaveOutVolume(volumeLeft, volumeRight);
}

// Both channels are read into locals first, so the caller gets both values or neither.
int32_t AudioDeviceModuleImpl::WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) const {
    if (!m_initialized) return -1;
    uint16_t left = 0;
    uint16_t right = 0;
    if (m_pAudioDevice->WaveOutVolume(left, right) == -1) return -1;
    volumeLeft = left;
    volumeRight = right;
    KIV_LOG(1, "outputs: volumeLeft=%u, volumeRight=%u\n", left, right);
    return 0;
}

// Opens the speaker selected before with SetPlayoutDevice; the Core Audio back end fails when no
// device has been selected.
int32_t AudioDeviceModuleImpl::InitSpeaker() {
    if (!m_initialized) return -1;
    return m_pAudioDevice->InitSpeaker();
}

bool AudioDeviceModuleImpl::SpeakerIsInitialized() const {
    if (!m_initialized) return false;
    bool initialized = m_pAudioDevice->SpeakerIsInitialized();
    KIV_LOG(1, "output: %d\n", initialized);
    return initialized;
}

int32_t AudioDeviceModuleImpl::InitMicrophone() {
    if (!m_initialized) return -1;
    return m_pAudioDevice->InitMicrophone();
}

bool AudioDeviceModuleImpl::MicrophoneIsInitialized() const {
    if (!m_initialized) return false;
    bool initialized = m_pAudioDevice->MicrophoneIsInitialized();
    KIV_LOG(1, "output: %d\n", initialized);
    return initialized;
}

// The return value and `available` answer different questions: -1 means it could not be found out,
// 0 means that `available` holds the answer, which may be false. The other availability queries
// work the same way.
int32_t AudioDeviceModuleImpl::SpeakerVolumeIsAvailable(bool& available) {
    int32_t r = Get(available, [](AudioDeviceGeneric& d, bool& v) { return d.SpeakerVolumeIsAvailable(v); });
    if (r != -1) KIV_LOG(1, "output: available=%d\n", available);
    return r;
}

int32_t AudioDeviceModuleImpl::SetSpeakerVolume(uint32_t volume) {
    if (!m_initialized) return -1;
    return m_pAudioDevice->SetSpeakerVolume(volume);
}

int32_t AudioDeviceModuleImpl::GetSpeakerVolume(uint32_t& volume) const {
    int32_t r = Get(volume, [](AudioDeviceGeneric& d, uint32_t& v) { return d.GetSpeakerVolume(v); });
    if (r != -1) KIV_LOG(1, "output: volume=%u\n", volume);
    return r;
}

int32_t AudioDeviceModuleImpl::MaxSpeakerVolume(uint32_t& maxVolume) const {
    return Get(maxVolume, [](AudioDeviceGeneric& d, uint32_t& v) { return d.MaxSpeakerVolume(v); });
}

int32_t AudioDeviceModuleImpl::MinSpeakerVolume(uint32_t& minVolume) const {
    int32_t r = Get(minVolume, [](AudioDeviceGeneric& d, uint32_t& v) { return d.MinSpeakerVolume(v); });
    if (r != -1) KIV_LOG(1, "output: minVolume=%u\n", minVolume);
    return r;
}

int32_t AudioDeviceModuleImpl::SpeakerVolumeStepSize(uint16_t& stepSize) const {
    // Get makes the same check, but without this one an uninitialised module would be logged below
    // as a failure to read the step size.
    if (!m_initialized) return -1;
    int32_t r = Get(stepSize, [](AudioDeviceGeneric& d, uint16_t& v) { return d.SpeakerVolumeStepSize(v); });
    if (r == -1) KIV_LOG(1, "failed to retrieve the speaker-volume step size\n");
    else KIV_LOG(1, "output: stepSize=%u\n", stepSize);
    return r;
}

int32_t AudioDeviceModuleImpl::MicrophoneVolumeIsAvailable(bool& available) {
    int32_t r = Get(available, [](AudioDeviceGeneric& d, bool& v) { return d.MicrophoneVolumeIsAvailable(v); });
    if (r != -1) KIV_LOG(1, "output: available=%d\n", available);
    return r;
}

int32_t AudioDeviceModuleImpl::SetMicrophoneVolume(uint32_t volume) {
    if (!m_initialized) return -1;
    return m_pAudioDevice->SetMicrophoneVolume(volume);
}

// Reports the volume on the back end's scale; MinMicrophoneVolume and MaxMicrophoneVolume give its
// limits.
int32_t AudioDeviceModuleImpl::GetMicrophoneVolume(uint32_t& volume) const {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    int32_t r = Get(volume, [](AudioDeviceGeneric& d, uint32_t& v) { return d.GetMicrophoneVolume(v); });
    if (r != -1) KIV_LOG(1, "output: volume=%u\n", volume);
    return r;
}

int32_t AudioDeviceModuleImpl::MaxMicrophoneVolume(uint32_t& maxVolume) const {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    return Get(maxVolume, [](AudioDeviceGeneric& d, uint32_t& v) { return d.MaxMicrophoneVolume(v); });
}

int32_t AudioDeviceModuleImpl::MinMicrophoneVolume(uint32_t& minVolume) const {
    int32_t r = Get(minVolume, [](AudioDeviceGeneric& d, uint32_t& v) { return d.MinMicrophoneVolume(v); });
    if (r != -1) KIV_LOG(1, "output: minVolume=%u\n", minVolume);
    return r;
}

int32_t AudioDeviceModuleImpl::MicrophoneVolumeStepSize(uint16_t& stepSize) const {
    int32_t r = Get(stepSize, [](AudioDeviceGeneric& d, uint16_t& v) { return d.MicrophoneVolumeStepSize(v); });
    if (r != -1) KIV_LOG(1, "output: stepSize=%u\n", stepSize);
    return r;
}

int32_t AudioDeviceModuleImpl::SpeakerMuteIsAvailable(bool& available) {
    int32_t r = Get(available, [](AudioDeviceGeneric& d, bool& v) { return d.SpeakerMuteIsAvailable(v); });
    if (r != -1) KIV_LOG(1, "output: available=%d\n", available);
    return r;
}

int32_t AudioDeviceModuleImpl::SetSpeakerMute(bool enable) {
    if (!m_initialized) return -1;
    return m_pAudioDevice->SetSpeakerMute(enable);
}

int32_t AudioDeviceModuleImpl::GetSpeakerMute(bool& enabled) const {
    int32_t r = Get(enabled, [](AudioDeviceGeneric& d, bool& v) { return d.GetSpeakerMute(v); });
    if (r != -1) KIV_LOG(1, "output: enabled=%u\n", enabled);
    return r;
}

int32_t AudioDeviceModuleImpl::MicrophoneMuteIsAvailable(bool& available) {
    int32_t r = Get(available, [](AudioDeviceGeneric& d, bool& v) { return d.MicrophoneMuteIsAvailable(v); });
    if (r != -1) KIV_LOG(1, "output: available=%d\n", available);
    return r;
}

int32_t AudioDeviceModuleImpl::SetMicrophoneMute(bool enable) {
    if (!m_initialized) return -1;
    return m_pAudioDevice->SetMicrophoneMute(enable);
}

int32_t AudioDeviceModuleImpl::GetMicrophoneMute(bool& enabled) const {
    int32_t r = Get(enabled, [](AudioDeviceGeneric& d, bool& v) { return d.GetMicrophoneMute(v); });
    if (r != -1) KIV_LOG(1, "output: enabled=%u\n", enabled);
    return r;
}

// With the Core Audio back end this succeeds and reports false, so callers should look at
// `available` before trying SetMicrophoneBoost, which fails there.
int32_t AudioDeviceModuleImpl::MicrophoneBoostIsAvailable(bool& available) {
    int32_t r = Get(available, [](AudioDeviceGeneric& d, bool& v) { return d.MicrophoneBoostIsAvailable(v); });
    if (r != -1) KIV_LOG(1, "output: available=%d\n", available);
    return r;
}

int32_t AudioDeviceModuleImpl::SetMicrophoneBoost(bool enable) {
    if (!m_initialized) return -1;
    return m_pAudioDevice->SetMicrophoneBoost(enable);
}

int32_t AudioDeviceModuleImpl::MicrophoneBoost(bool& enabled) const {
    int32_t r = Get(enabled, [](AudioDeviceGeneric& d, bool& v) { return d.MicrophoneBoost(v); });
    if (r != -1) KIV_LOG(1, "output: enabled=%u\n", enabled);
    return r;
}

}  // namespace webrtc
