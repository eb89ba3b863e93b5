/*
 * Lists, selects and controls audio endpoints through the Windows Core Audio COM interfaces. A
 * caller first selects a device by index or by role, which stores an endpoint; InitSpeaker or
 * InitMicrophone then reopens it and fetches a volume control, which the volume calls use. Mute
 * and the availability queries open a short-lived control of their own instead. m_critSect guards
 * collections, endpoints and flags, m_volumeMutex guards the two stored volume controls; where
 * both are held, m_critSect is taken first, and new code must keep that order to avoid a deadlock.
 */
#include "framework/AVDevice/audio_device/win/AudioDeviceWindowsCore.h"

#include <cmath>
#include <string>

#include "common/KIVLog.h"
#include "platform/SystemInfo.h"
#include "platform/WideText.h"

namespace webrtc {

namespace {

// Callers see volumes as whole numbers from 0 to 255, while Core Audio uses a float from 0.0 to
// 1.0; the setters divide by this value and ToVolume multiplies by it.
constexpr uint32_t kMaxVolume = 255;
constexpr uint32_t kMinVolume = 0;
constexpr uint16_t kVolumeStep = 1;
constexpr DWORD kLanguageEnglishUs = 1033;
constexpr DWORD kErrorTextLength = 256;
// Handed out as the name or the id when the real text cannot be read, so it can appear where a
// caller expects a device id.
const char16_t kDeviceNotAvailable[] = u"<Device not available>";

// Every value other than kDefaultDevice counts as the communications role.
ERole RoleOf(WindowsDeviceType device) { return device == kDefaultDevice ? eConsole : eCommunications; }

// The fixed range of a device's volume, known once the device is initialised.
template <class T>
int32_t RangeValue(bool initialized, T& out, T value) {
    if (!initialized) return -1;
    out = value;
    return 0;
}

// Rounds instead of cutting off, so that a volume survives the trip through float: 51 is set as
// 51/255 = 0.2, and even if the product comes back slightly below 51 it still reads 51. A level of
// 0.5 gives 127.5 and so 128.
uint32_t ToVolume(float level) { return static_cast<uint32_t>(std::lround(level * static_cast<float>(kMaxVolume))); }

}  // namespace

// The result of CoInitializeEx is kept because the destructor may call CoUninitialize only if this
// call succeeded. It fails, for instance, when the thread already uses another COM threading
// model.
AudioDeviceWindowsCore::AudioDeviceWindowsCore(int32_t id)
    : m_comInit(CoInitializeEx(nullptr, COINIT_MULTITHREADED)), m_id(id) {
    KIV_LOG(1, "%s created\n", KIV_FUNCTION_NAME);
    // The result is not checked, as a constructor cannot return it. On failure the enumerator is
    // null, and the helpers that need it test for that and answer -1.
    CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                     reinterpret_cast<void**>(&m_ptrEnumerator));
}

AudioDeviceWindowsCore::~AudioDeviceWindowsCore() {
    KIV_LOG(1, "%s destroyed\n", KIV_FUNCTION_NAME);
    // Returns early when Init was never called, which is why the members are released once more
    // below. After a full Terminate that second pass relies on SafeRelease having left null
    // pointers behind.
    Terminate();
    {
        // Selections made without Init are released as well.
        std::lock_guard<std::recursive_mutex> lock(m_critSect);
        SafeRelease(m_ptrRenderCollection);
        SafeRelease(m_ptrCaptureCollection);
        SafeRelease(m_ptrDeviceOut);
        SafeRelease(m_ptrDeviceIn);
        std::lock_guard<std::mutex> volumeLock(m_volumeMutex);
        SafeRelease(m_ptrCaptureVolume);
        SafeRelease(m_ptrRenderSimpleVolume);
    }
    // All COM objects have to be gone before CoUninitialize, so the enumerator is released here
    // and not later.
    SafeRelease(m_ptrEnumerator);
    if (SUCCEEDED(m_comInit)) CoUninitialize();
}

// Asks the question the other way round: VerifyVersionInfoW is given the description of an
// unsuitable system, so a match means "not supported" and a failed match means "supported".
bool AudioDeviceWindowsCore::CoreAudioIsSupported() {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    // Vista without a service pack, or any older workstation, lacks what we need.
    OSVERSIONINFOEXW osvi{};
    osvi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    osvi.dwMajorVersion = 6;
    osvi.dwMinorVersion = 0;
    osvi.wServicePackMajor = 0;
    osvi.wServicePackMinor = 0;
    osvi.wProductType = VER_NT_WORKSTATION;
    DWORDLONG conditionMask = 0;
    // Together these match a system at or below 6.0 without a service pack. Vista itself (6.0,
    // service pack 0) matches; Vista SP1 fails on the service pack and Windows 7 (6.1) on the
    // minor version, so both count as supported.
    conditionMask = VerSetConditionMask(conditionMask, VER_MAJORVERSION, VER_LESS_EQUAL);
    conditionMask = VerSetConditionMask(conditionMask, VER_MINORVERSION, VER_LESS_EQUAL);
    conditionMask = VerSetConditionMask(conditionMask, VER_SERVICEPACKMAJOR, VER_LESS_EQUAL);
    conditionMask = VerSetConditionMask(conditionMask, VER_SERVICEPACKMINOR, VER_LESS_EQUAL);
    // The product type must be equal, so a server system never matches and is treated as supported
    // whatever its version.
    conditionMask = VerSetConditionMask(conditionMask, VER_PRODUCT_TYPE, VER_EQUAL);
    DWORD typeMask =
        VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR | VER_PRODUCT_TYPE;
    if (VerifyVersionInfoW(&osvi, typeMask, conditionMask)) {
        KIV_LOG(1, "*** Windows Core Audio is only supported on Vista SP1 or later => will revert to the Wave API ***\n");
        return false;
    }
    return true;
}

int32_t AudioDeviceWindowsCore::ActiveAudioLayer(AudioLayer& audioLayer) const {
    audioLayer = kWindowsCoreAudio;
    return 0;
}

// Opens no device; it only arms Terminate. The select and init calls of this class do not check
// the flag, so the module above is what enforces the order.
int32_t AudioDeviceWindowsCore::Init() {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    m_initialized = true;
    return 0;
}

// The remembered index or role survives, but the endpoints do not, so a device must be selected
// again before InitSpeaker or InitMicrophone can work.
int32_t AudioDeviceWindowsCore::Terminate() {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    if (!m_initialized) return 0;
    m_initialized = false;
    m_speakerIsInitialized = false;
    m_microphoneIsInitialized = false;
    SafeRelease(m_ptrRenderCollection);
    SafeRelease(m_ptrCaptureCollection);
    SafeRelease(m_ptrDeviceOut);
    SafeRelease(m_ptrDeviceIn);
    // m_critSect alone is not enough here: _VolumeCall uses a control while holding only this
    // mutex, and the control must not be released during such a call.
    std::lock_guard<std::mutex> volumeLock(m_volumeMutex);
    SafeRelease(m_ptrCaptureVolume);
    SafeRelease(m_ptrRenderSimpleVolume);
    return 0;
}

bool AudioDeviceWindowsCore::Initialized() const {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    return m_initialized;
}

// ---- devices --------------------------------------------------------------------------------

int16_t AudioDeviceWindowsCore::PlayoutDevices() {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    // Counting replaces the stored collection, so an index that a caller remembers from an earlier
    // count may now mean another device. Callers in this class may already hold m_critSect, which
    // is why it has to be recursive.
    if (_RefreshDeviceList(eRender) != -1) return _DeviceListCount(eRender);
    return -1;
}

// The same steps for microphones; here too the stored list is renewed by counting.
int16_t AudioDeviceWindowsCore::RecordingDevices() {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    if (_RefreshDeviceList(eCapture) != -1) return _DeviceListCount(eCapture);
    return -1;
}

int32_t AudioDeviceWindowsCore::PlayoutDeviceName(uint16_t index, std::string& name, std::string& guid) {
    return _DeviceName(true, index, name, guid);
}

int32_t AudioDeviceWindowsCore::RecordingDeviceName(uint16_t index, std::string& name, std::string& guid) {
    return _DeviceName(false, index, name, guid);
}

// The count call is needed for more than the range check: it also refreshes the stored collection
// from which _GetEndpointText takes the device.
int32_t AudioDeviceWindowsCore::_DeviceName(bool playout, uint16_t index, std::string& name, std::string& guid) {
    const EDataFlow dir = playout ? eRender : eCapture;
    const int n = playout ? PlayoutDevices() : RecordingDevices();
    bool defaultDevice = false;
    if (index == kDefaultDeviceIndex) {
        // 65535 would fail the range check, so it is turned into a flag and index 0. The check
        // then still demands at least one active device before the default is looked up.
        defaultDevice = true;
        index = 0;
    }
    // Signed arithmetic makes the empty and failed cases drop out here: with 0 devices index 0 is
    // compared with -1, after a failed count with -2, and both are rejected.
    if (static_cast<int>(index) > n - 1) return -1;

    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    WCHAR buffer[kTextLength];
    int32_t ret = _GetEndpointText(dir, defaultDevice, index, true, buffer, kTextLength);
    // Each string is written only when its own lookup worked; otherwise the caller's text stays as
    // it was.
    if (ret == 0) name = WideToAnsi(buffer);
    ret = _GetEndpointText(dir, defaultDevice, index, false, buffer, kTextLength);
    if (ret == 0) guid = WideToAnsi(buffer);
    return ret;
}

int32_t AudioDeviceWindowsCore::SetPlayoutDevice(uint16_t index) { return _SelectByIndex(true, index, KIV_FUNCTION_NAME); }

int32_t AudioDeviceWindowsCore::SetRecordingDevice(uint16_t index) { return _SelectByIndex(false, index, KIV_FUNCTION_NAME); }

// Serves both directions; `logAs` carries the public method's name so that the log shows which one
// was called. The index is remembered only after the endpoint has been opened, and _ReopenEndpoint
// later uses it to find the device again.
int32_t AudioDeviceWindowsCore::_SelectByIndex(bool playout, uint16_t index, const char* logAs) {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    // Playout counts the stored collection when there is one; recording always counts afresh.
    const int16_t count = playout ? (m_ptrRenderCollection ? _DeviceListCount(eRender) : PlayoutDevices())
                                  : RecordingDevices();
    const UINT nDevices = static_cast<UINT>(count);
    if (index > nDevices - 1) {
        KIV_LOG_AS(1, logAs, "device index is out of range [0,%u]\n", nDevices - 1);
        return -1;
    }
    // A reference to the member pointer, so the release and the new value below act on the stored
    // endpoint itself.
    IMMDevice*& endpoint = playout ? m_ptrDeviceOut : m_ptrDeviceIn;
    // The old endpoint is given up before the new one is fetched; if the fetch fails, no device is
    // selected any more.
    SafeRelease(endpoint);
    if (_GetCollectionItem(playout ? eRender : eCapture, index, &endpoint) == -1) {
        SafeRelease(endpoint);
        return -1;
    }
    _LogFriendlyName(endpoint, logAs);
    (playout ? m_usingOutputDeviceIndex : m_usingInputDeviceIndex) = true;
    (playout ? m_outputDeviceIndex : m_inputDeviceIndex) = index;
    return 0;
}

int32_t AudioDeviceWindowsCore::SetPlayoutDevice(WindowsDeviceType device) {
    return _SelectByRole(true, device, KIV_FUNCTION_NAME);
}

int32_t AudioDeviceWindowsCore::SetRecordingDevice(WindowsDeviceType device) {
    return _SelectByRole(false, device, KIV_FUNCTION_NAME);
}

// Selects whatever device currently holds the role. The endpoint comes from the enumerator and not
// from the stored list, so a failed list refresh does not stop the selection.
int32_t AudioDeviceWindowsCore::_SelectByRole(bool playout, WindowsDeviceType device, const char* logAs) {
    const ERole role = RoleOf(device);
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    if (playout) {
        if (!m_ptrRenderCollection) _RefreshDeviceList(eRender);
    } else {
        _RefreshDeviceList(eCapture);
    }
    IMMDevice*& endpoint = playout ? m_ptrDeviceOut : m_ptrDeviceIn;
    SafeRelease(endpoint);
    if (_GetDefaultDevice(playout ? eRender : eCapture, role, &endpoint) == -1) {
        SafeRelease(endpoint);
        return -1;
    }
    _LogFriendlyName(endpoint, logAs);
    if (playout) {
        // Clearing this flag makes _ReopenEndpoint ask for the role again instead of an index. If
        // the system default changes between selection and InitSpeaker, the new default is the one
        // opened.
        m_usingOutputDeviceIndex = false;
        m_outputDevice = device;
    } else {
        m_usingInputDeviceIndex = false;
        m_inputDevice = device;
    }
    return 0;
}

// The wave-out volume belongs to the Wave API and has no counterpart in this back end, so setting
// and reading it both fail.
int32_t AudioDeviceWindowsCore::SetWaveOutVolume(uint16_t, uint16_t) { return -1; }

int32_t AudioDeviceWindowsCore::WaveOutVolume(uint16_t&, uint16_t&) const { return -1; }

// ---- initialisation of the selected devices ---------------------------------------------------

int32_t AudioDeviceWindowsCore::_ReopenEndpoint(bool playout, const char* logAs) {
    // Swaps the stored endpoint for a freshly fetched one, following the way it was selected, by
    // index or by role. The caller must hold m_critSect.
    IMMDevice*& endpoint = playout ? m_ptrDeviceOut : m_ptrDeviceIn;
    if (!endpoint) return -1;  // a device must have been selected
    const bool byIndex = playout ? m_usingOutputDeviceIndex : m_usingInputDeviceIndex;
    const uint16_t index = playout ? m_outputDeviceIndex : m_inputDeviceIndex;
    if (byIndex) {
        // Counts again because devices may have gone since the selection. With index 2 and only 2
        // devices left, 2 > 1 and the call fails, keeping the old endpoint; a failed count (-1) is
        // rejected the same way.
        const int16_t nDevices = playout ? PlayoutDevices() : RecordingDevices();
        if (static_cast<int>(index) > nDevices - 1) {
            KIV_LOG_AS(1, logAs, "current device selection is invalid => unable to initialize\n");
            return -1;
        }
    }
    const EDataFlow dir = playout ? eRender : eCapture;
    // From here on a failure leaves no endpoint, and the device must be selected again before
    // another attempt.
    SafeRelease(endpoint);
    int32_t ret = byIndex ? _GetListDevice(dir, index, &endpoint)
                          : _GetDefaultDevice(dir, RoleOf(playout ? m_outputDevice : m_inputDevice), &endpoint);
    if (ret != 0 || !endpoint) {
        KIV_LOG_AS(1, logAs,
                   playout ? "failed to initialize the rendering enpoint device\n"
                           : "failed to initialize the capturing enpoint device\n");
        SafeRelease(endpoint);
        return -1;
    }
    return 0;
}

// Goes from the endpoint to its session manager and from there to the volume control that
// SetSpeakerVolume and GetSpeakerVolume use. The initialised flag is set only after all steps have
// worked.
int32_t AudioDeviceWindowsCore::InitSpeaker() {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    if (_ReopenEndpoint(true, KIV_FUNCTION_NAME) != 0) return -1;
    IAudioSessionManager* manager = nullptr;
    HRESULT hr = m_ptrDeviceOut->Activate(IID_IAudioSessionManager, CLSCTX_ALL, nullptr,
                                          reinterpret_cast<void**>(&manager));
    if (FAILED(hr) || !manager) {
        KIV_LOG(1, "failed to initialize the render manager\n");
        SafeRelease(manager);
        return -1;
    }
    {
        // Keeps a volume call on another thread from using the old control while it is released
        // and replaced.
        std::lock_guard<std::mutex> volumeLock(m_volumeMutex);
        SafeRelease(m_ptrRenderSimpleVolume);
        // The null session id with FALSE picks this process's default session, so the control
        // changes the volume of this program and not that of the whole device.
        hr = manager->GetSimpleAudioVolume(nullptr, FALSE, &m_ptrRenderSimpleVolume);
        if (FAILED(hr) || !m_ptrRenderSimpleVolume) {
            KIV_LOG(1, "failed to initialize the render simple volume\n");
            SafeRelease(m_ptrRenderSimpleVolume);
            SafeRelease(manager);
            return -1;
        }
    }
    // The volume control holds its own COM reference, so the manager is no longer needed.
    SafeRelease(manager);
    m_speakerIsInitialized = true;
    return 0;
}

// Unlike the speaker, the microphone gets the endpoint's own volume control, so changes apply to
// the device for every program that records from it.
int32_t AudioDeviceWindowsCore::InitMicrophone() {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    if (_ReopenEndpoint(false, KIV_FUNCTION_NAME) != 0) return -1;
    std::lock_guard<std::mutex> volumeLock(m_volumeMutex);
    SafeRelease(m_ptrCaptureVolume);
    HRESULT hr = m_ptrDeviceIn->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                         reinterpret_cast<void**>(&m_ptrCaptureVolume));
    if (FAILED(hr) || !m_ptrCaptureVolume) {
        KIV_LOG(1, "  failed to initialize the capture volume\n");
        SafeRelease(m_ptrCaptureVolume);
        return -1;
    }
    m_microphoneIsInitialized = true;
    return 0;
}

bool AudioDeviceWindowsCore::SpeakerIsInitialized() const {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    return m_speakerIsInitialized;
}

bool AudioDeviceWindowsCore::MicrophoneIsInitialized() const {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    return m_microphoneIsInitialized;
}

// Tells "cannot ask" from "asked and refused": -1 when there is no device or no control can be
// opened, otherwise 0 with `available` showing whether `read` succeeded. It opens its own control,
// so a selected device is enough and InitSpeaker or InitMicrophone need not have run. Callers hold
// m_critSect, which keeps `device` alive.
template <class Read>
int32_t AudioDeviceWindowsCore::_EndpointVolumeAnswers(IMMDevice* device, bool& available, Read read) const {
    if (!device) return -1;
    IAudioEndpointVolume* volume = nullptr;
    HRESULT hr = device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&volume));
    if (FAILED(hr)) {
        _TraceCOMError(hr);
        SafeRelease(volume);
        return -1;
    }
    available = SUCCEEDED(read(volume));
    SafeRelease(volume);
    return 0;
}

// ---- speaker volume: this process's session on the output endpoint -----------------------------

int32_t AudioDeviceWindowsCore::SpeakerVolumeIsAvailable(bool& available) {
    // Follows the same scheme as _EndpointVolumeAnswers, but asks the session volume, since that
    // is what SetSpeakerVolume changes.
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    if (!m_ptrDeviceOut) return -1;
    IAudioSessionManager* manager = nullptr;
    ISimpleAudioVolume* volume = nullptr;
    HRESULT hr = m_ptrDeviceOut->Activate(IID_IAudioSessionManager, CLSCTX_ALL, nullptr,
                                          reinterpret_cast<void**>(&manager));
    // Runs only when the manager was opened; either failure ends in the same clean-up below with
    // `hr` naming the step that failed.
    if (SUCCEEDED(hr)) hr = manager->GetSimpleAudioVolume(nullptr, FALSE, &volume);
    if (FAILED(hr)) {
        _TraceCOMError(hr);
        SafeRelease(manager);
        SafeRelease(volume);
        return -1;
    }
    float level = 0.0f;
    available = SUCCEEDED(volume->GetMasterVolume(&level));
    SafeRelease(manager);
    SafeRelease(volume);
    return 0;
}

// Common frame of the four volume calls. Flag, endpoint and control come in as references so that
// they are read here under their locks; passed by value, they would be read before any lock is
// held.
template <class Volume, class Call>
int32_t AudioDeviceWindowsCore::_VolumeCall(const bool& initialized, IMMDevice* const& endpoint, Volume* const& control,
                                            Call call) const {
    {
        // This lock is given back before the next one is taken, so the COM call runs without
        // m_critSect and does not hold up selecting or listing devices.
        std::lock_guard<std::recursive_mutex> lock(m_critSect);
        if (!initialized || !endpoint) return -1;
    }
    std::lock_guard<std::mutex> volumeLock(m_volumeMutex);
    // The control can have been released since the check above, for instance by Terminate on
    // another thread, so it needs a test of its own.
    if (!control) return -1;
    HRESULT hr = call(control);
    if (FAILED(hr)) {
        _TraceCOMError(hr);
        return -1;
    }
    return 0;
}

// Values above 255 are refused, not clipped. 255 gives level 1.0, 51 gives 0.2.
int32_t AudioDeviceWindowsCore::SetSpeakerVolume(uint32_t volume) {
    if (volume > kMaxVolume) return -1;
    const float level = static_cast<float>(volume) / static_cast<float>(kMaxVolume);
    return _VolumeCall(m_speakerIsInitialized, m_ptrDeviceOut, m_ptrRenderSimpleVolume,
                       [&](ISimpleAudioVolume* v) { return v->SetMasterVolume(level, nullptr); });
}

int32_t AudioDeviceWindowsCore::GetSpeakerVolume(uint32_t& volume) const {
    float level = 0.0f;
    int32_t ret = _VolumeCall(m_speakerIsInitialized, m_ptrDeviceOut, m_ptrRenderSimpleVolume,
                              [&](ISimpleAudioVolume* v) { return v->GetMasterVolume(&level); });
    // Converted only after a successful read, so on failure the caller's value stays unchanged.
    if (ret == 0) volume = ToVolume(level);
    return ret;
}

// The limits are constants, yet they are given out only after InitSpeaker, so a caller cannot take
// them for those of an unopened device.
int32_t AudioDeviceWindowsCore::MaxSpeakerVolume(uint32_t& maxVolume) const {
    return RangeValue(SpeakerIsInitialized(), maxVolume, kMaxVolume);
}

int32_t AudioDeviceWindowsCore::MinSpeakerVolume(uint32_t& minVolume) const {
    return RangeValue(SpeakerIsInitialized(), minVolume, kMinVolume);
}

int32_t AudioDeviceWindowsCore::SpeakerVolumeStepSize(uint16_t& stepSize) const {
    return RangeValue(SpeakerIsInitialized(), stepSize, kVolumeStep);
}

// ---- microphone volume: the input endpoint ---------------------------------------------------

int32_t AudioDeviceWindowsCore::MicrophoneVolumeIsAvailable(bool& available) {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    return _EndpointVolumeAnswers(m_ptrDeviceIn, available, [](IAudioEndpointVolume* v) {
        float level = 0.0f;
        return v->GetMasterVolumeLevelScalar(&level);
    });
}

int32_t AudioDeviceWindowsCore::SetMicrophoneVolume(uint32_t volume) {
    KIV_LOG(1, "AudioDeviceWindowsCore::SetMicrophoneVolume(volume=%u\n)", volume);
    if (volume > kMaxVolume) return -1;
    // The same 0 to 255 scale as for the speaker, but the level goes to the endpoint's scalar
    // volume, where 1.0 is the device's maximum.
    const float level = static_cast<float>(volume) / static_cast<float>(kMaxVolume);
    return _VolumeCall(m_microphoneIsInitialized, m_ptrDeviceIn, m_ptrCaptureVolume,
                       [&](IAudioEndpointVolume* v) { return v->SetMasterVolumeLevelScalar(level, nullptr); });
}

int32_t AudioDeviceWindowsCore::GetMicrophoneVolume(uint32_t& volume) const {
    float level = 0.0f;
    int32_t ret = _VolumeCall(m_microphoneIsInitialized, m_ptrDeviceIn, m_ptrCaptureVolume,
                              [&](IAudioEndpointVolume* v) {
                                  // This line is reached only after the checks in _VolumeCall, so
                                  // an uninitialised microphone leaves the caller's value alone.
                                  volume = 0;  // a failed read leaves 0
                                  return v->GetMasterVolumeLevelScalar(&level);
                              });
    if (ret == 0) volume = ToVolume(level);
    return ret;
}

int32_t AudioDeviceWindowsCore::MaxMicrophoneVolume(uint32_t& maxVolume) const {
    KIV_LOG(1, "%s\n", KIV_FUNCTION_NAME);
    return RangeValue(MicrophoneIsInitialized(), maxVolume, kMaxVolume);
}

int32_t AudioDeviceWindowsCore::MinMicrophoneVolume(uint32_t& minVolume) const {
    return RangeValue(MicrophoneIsInitialized(), minVolume, kMinVolume);
}

int32_t AudioDeviceWindowsCore::MicrophoneVolumeStepSize(uint16_t& stepSize) const {
    return RangeValue(MicrophoneIsInitialized(), stepSize, kVolumeStep);
}

// ---- mute: the endpoints themselves ----------------------------------------------------------

namespace {
// Only the success of the call counts; the mute state itself is dropped.
HRESULT ReadMute(IAudioEndpointVolume* v) {
    BOOL mute = FALSE;
    return v->GetMute(&mute);
}
}  // namespace

int32_t AudioDeviceWindowsCore::SpeakerMuteIsAvailable(bool& available) {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    return _EndpointVolumeAnswers(m_ptrDeviceOut, available, ReadMute);
}

int32_t AudioDeviceWindowsCore::MicrophoneMuteIsAvailable(bool& available) {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    return _EndpointVolumeAnswers(m_ptrDeviceIn, available, ReadMute);
}

// Mutes the endpoint and thereby every program that plays through it, whereas SetSpeakerVolume
// touches only this process's session. The flag must have been set by InitSpeaker, although the
// stored volume control is not used here.
int32_t AudioDeviceWindowsCore::SetSpeakerMute(bool enable) {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    if (!m_speakerIsInitialized) return -1;
    return _EndpointMute(m_ptrDeviceOut, &enable, nullptr);
}

int32_t AudioDeviceWindowsCore::GetSpeakerMute(bool& enabled) const {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    if (!m_speakerIsInitialized) return -1;
    return _EndpointMute(m_ptrDeviceOut, nullptr, &enabled);
}

// Like SetSpeakerMute, this acts on the device itself and needs InitMicrophone first.
int32_t AudioDeviceWindowsCore::SetMicrophoneMute(bool enable) {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    if (!m_microphoneIsInitialized) return -1;
    return _EndpointMute(m_ptrDeviceIn, &enable, nullptr);
}

int32_t AudioDeviceWindowsCore::GetMicrophoneMute(bool& enabled) const {
    std::lock_guard<std::recursive_mutex> lock(m_critSect);
    if (!m_microphoneIsInitialized) return -1;
    return _EndpointMute(m_ptrDeviceIn, nullptr, &enabled);
}


// Writes when `set` is given, otherwise reads into `get`; each caller passes exactly one of them.
// The control is opened and released within the call, so m_volumeMutex is not needed, but the
// caller must hold m_critSect to keep `device` alive.
int32_t AudioDeviceWindowsCore::_EndpointMute(IMMDevice* device, const bool* set, bool* get) const {
    if (!device) return -1;
    IAudioEndpointVolume* volume = nullptr;
    BOOL mute = FALSE;
    HRESULT hr = device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&volume));
    if (SUCCEEDED(hr)) hr = set ? volume->SetMute(*set ? TRUE : FALSE, nullptr) : volume->GetMute(&mute);
    SafeRelease(volume);
    if (FAILED(hr)) {
        _TraceCOMError(hr);
        return -1;
    }
    // Reached only on success, so a failed read leaves the caller's value as it was.
    if (get) *get = mute == 1;
    return 0;
}

// Boost is not offered by this back end: the query succeeds with "not available", while setting
// and reading it fail with -1.
int32_t AudioDeviceWindowsCore::MicrophoneBoostIsAvailable(bool& available) {
    available = false;
    return 0;
}

int32_t AudioDeviceWindowsCore::SetMicrophoneBoost(bool) { return -1; }

int32_t AudioDeviceWindowsCore::MicrophoneBoost(bool&) const { return -1; }

// ---- helpers ---------------------------------------------------------------------------------

int32_t AudioDeviceWindowsCore::_RefreshDeviceList(EDataFlow dir) {
    if (!m_ptrEnumerator) return -1;
    IMMDeviceCollection* collection = nullptr;
    // Lists only active endpoints; disabled or unplugged devices are neither counted nor reachable
    // by index.
    HRESULT hr = m_ptrEnumerator->EnumAudioEndpoints(dir, DEVICE_STATE_ACTIVE, &collection);
    if (FAILED(hr)) {
        _TraceCOMError(hr);
        SafeRelease(collection);
        return -1;
    }
    IMMDeviceCollection*& stored = dir == eRender ? m_ptrRenderCollection : m_ptrCaptureCollection;
    // The stored list is replaced only after the enumeration has worked, so a failed refresh keeps
    // the previous one.
    SafeRelease(stored);
    stored = collection;
    return 0;
}

int16_t AudioDeviceWindowsCore::_DeviceListCount(EDataFlow dir) {
    IMMDeviceCollection* collection =
        dir == eRender && m_ptrRenderCollection ? m_ptrRenderCollection : m_ptrCaptureCollection;
    if (!collection) return -1;
    UINT count = 0;
    HRESULT hr = collection->GetCount(&count);
    if (FAILED(hr)) {
        _TraceCOMError(hr);
        return -1;
    }
    return static_cast<int16_t>(count);
}

// Takes the device from the stored collection, so the index means the same as in the last count.
// On success the caller owns a reference and must release it.
int32_t AudioDeviceWindowsCore::_GetCollectionItem(EDataFlow dir, int index, IMMDevice** device) {
    IMMDeviceCollection* collection = dir == eRender ? m_ptrRenderCollection : m_ptrCaptureCollection;
    if (!collection) return -1;
    HRESULT hr = collection->Item(static_cast<UINT>(index), device);
    if (FAILED(hr)) {
        _TraceCOMError(hr);
        return -1;
    }
    return 0;
}

// Takes the device from a fresh enumeration and leaves the stored collection alone, unlike
// _GetCollectionItem.
int32_t AudioDeviceWindowsCore::_GetListDevice(EDataFlow dir, int index, IMMDevice** device) {
    if (!m_ptrEnumerator) return -1;
    IMMDeviceCollection* collection = nullptr;
    HRESULT hr = m_ptrEnumerator->EnumAudioEndpoints(dir, DEVICE_STATE_ACTIVE, &collection);
    if (SUCCEEDED(hr)) hr = collection->Item(static_cast<UINT>(index), device);
    // Item has given `device` its own reference, so the temporary collection can go at once.
    SafeRelease(collection);
    if (FAILED(hr)) {
        _TraceCOMError(hr);
        return -1;
    }
    return 0;
}

// A system without any active endpoint in this direction ends in the failure branch. On success
// the caller owns the reference.
int32_t AudioDeviceWindowsCore::_GetDefaultDevice(EDataFlow dir, ERole role, IMMDevice** device) {
    if (!m_ptrEnumerator) return -1;
    HRESULT hr = m_ptrEnumerator->GetDefaultAudioEndpoint(dir, role, device);
    if (FAILED(hr)) {
        _TraceCOMError(hr);
        return -1;
    }
    return 0;
}

// Finds the device, copies its name or its id and releases it again. For the default device the
// console role is used, so the text describes that one even when the communications device is
// selected.
int32_t AudioDeviceWindowsCore::_GetEndpointText(EDataFlow dir, bool defaultDevice, int index, bool name,
                                                 WCHAR* buffer, int bufferLen) {
    IMMDevice* device = nullptr;
    int32_t ret = defaultDevice ? _GetDefaultDevice(dir, eConsole, &device) : _GetCollectionItem(dir, index, &device);
    if (ret == 0) ret = name ? _GetDeviceName(device, buffer, bufferLen) : _GetDeviceID(device, buffer, bufferLen);
    SafeRelease(device);
    return ret;
}

// Carries `hr` through the steps, each of which runs only if the one before it worked. Any
// failure, a null device included, ends in the placeholder text and the result is still 0, so
// callers cannot tell from it whether the name is real.
int32_t AudioDeviceWindowsCore::_GetDeviceName(IMMDevice* device, WCHAR* buffer, int bufferLen) {
    HRESULT hr = E_FAIL;
    IPropertyStore* props = nullptr;
    PROPVARIANT varName;
    PropVariantInit(&varName);
    if (device) {
        hr = device->OpenPropertyStore(STGM_READ, &props);
        if (FAILED(hr)) KIV_LOG(1, "IMMDevice::OpenPropertyStore failed, hr = 0x%08X\n", static_cast<unsigned>(hr));
    }
    if (SUCCEEDED(hr)) {
        hr = props->GetValue(PKEY_Device_FriendlyName, &varName);
        if (FAILED(hr)) KIV_LOG(1, "IPropertyStore::GetValue failed, hr = 0x%08X\n", static_cast<unsigned>(hr));
    }
    // GetValue also succeeds for a property that does not exist and then returns VT_EMPTY, so this
    // case is turned into a failure by hand.
    if (SUCCEEDED(hr) && varName.vt == VT_EMPTY) {
        hr = E_FAIL;
        KIV_LOG(1, "IPropertyStore::GetValue returned no value, hr = 0x%08X\n", static_cast<unsigned>(hr));
    }
    // pwszVal is valid only for VT_LPWSTR; with any other type the union holds something else and
    // must not be read as a string.
    if (SUCCEEDED(hr) && varName.vt != VT_LPWSTR) {
        hr = E_UNEXPECTED;
        KIV_LOG(1, "IPropertyStore::GetValue returned unexpected type, hr = 0x%08X\n", static_cast<unsigned>(hr));
    }
    if (SUCCEEDED(hr) && varName.pwszVal) CopyWide(buffer, static_cast<std::size_t>(bufferLen), varName.pwszVal);
    else CopyWide(buffer, static_cast<std::size_t>(bufferLen), kDeviceNotAvailable);
    // Frees the string inside varName, so it has to come after the copy.
    PropVariantClear(&varName);
    SafeRelease(props);
    return 0;
}

// Answers 0 with the placeholder on failure, just as _GetDeviceName does.
int32_t AudioDeviceWindowsCore::_GetDeviceID(IMMDevice* device, WCHAR* buffer, int bufferLen) {
    HRESULT hr = E_FAIL;
    LPWSTR id = nullptr;
    if (device) hr = device->GetId(&id);
    if (SUCCEEDED(hr) && id) CopyWide(buffer, static_cast<std::size_t>(bufferLen), id);
    else CopyWide(buffer, static_cast<std::size_t>(bufferLen), kDeviceNotAvailable);
    // GetId allocates the string and leaves freeing it to the caller; a null pointer is allowed
    // here.
    CoTaskMemFree(id);
    return 0;
}

void AudioDeviceWindowsCore::_LogFriendlyName(IMMDevice* device, const char* logAs) {
    WCHAR name[kTextLength];
    _GetDeviceName(device, name, kTextLength);
    KIV_LOG_AS(1, logAs, "friendly name: \"%s\"\n", WideToAnsi(name).c_str());
}

// Only writes to the log, so callers still have to return the failure themselves.
void AudioDeviceWindowsCore::_TraceCOMError(HRESULT hr) const {
    WCHAR text[kErrorTextLength] = {};
    // The inserts are ignored because no arguments are passed; placeholders in a system message
    // would otherwise be filled from nothing.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(hr), kLanguageEnglishUs, text, kErrorTextLength, nullptr);
    // System messages end in a line break, which would split the log entry: "Access is
    // denied.\r\n" is cut to "Access is denied.". When no message was found, length is 0, the loop
    // does not run and the details stay empty.
    while (length > 0 && (text[length - 1] == u' ' || text[length - 1] == u'\r' || text[length - 1] == u'\n' ||
                          text[length - 1] == u'\t')) {
        text[--length] = 0;
    }
    KIV_LOG(1, "Core Audio method failed (hr=0x%x\n)", static_cast<unsigned>(hr));
    std::string details = "Error details: " + WideToAnsi(std::u16string_view(text, length));
    KIV_LOG(1, "%s\n", details.c_str());
}

}  // namespace webrtc
