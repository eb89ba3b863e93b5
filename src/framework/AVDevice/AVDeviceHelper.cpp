/*
 * Lists the microphones, speakers and cameras, remembers which one of each is selected, and
 * handles audio volumes and level meters. Init creates the audio module, selects the default
 * devices and starts the watcher thread; UnInit takes these down again in a fixed order. Without a
 * module the audio counts are -1 and the audio lists empty, while the cameras are available from
 * construction. Selecting an audio device looks its id up in a freshly built list and hands the
 * position to the module; selecting a camera only stores the id. Separate mutexes guard the
 * microphone, speaker and camera selections.
 */
#include "framework/AVDevice/AVDeviceHelper.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "framework/AVDevice/DeviceChangeWatcher.h"
#include "framework/AVDevice/DeviceTimings.h"
#include "framework/AVDevice/audio_device/AudioDeviceModuleImpl.h"
#include "framework/AVDevice/video_device/win/DeviceInfoDS.h"
#include "platform/SystemInfo.h"
#include "platform/WideText.h"
#include "platform/WinMM.h"
#include "platform/WinUser.h"

namespace webrtc {

namespace {

// Callers see volumes on a scale of 0 to 255, whatever range the device itself has; the setters
// and getters convert.
constexpr unsigned kMaxExportedVolume = 255;
constexpr int kModuleIdBase = 99;
// One byte less than the 256-byte record fields, which leaves room for the terminating zero.
constexpr std::size_t kMaxTextBytes = 255;
constexpr char kScreenRecorder[] = "screen-capture-recorder";

// Level 0..9 by the decayed peak divided by 1000.
constexpr int kLevelTable[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                 7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

std::atomic<int> g_moduleCounter{0};

}  // namespace

std::shared_ptr<CAVDeviceHelper> CAVDeviceHelper::GetInstance() { return KIVInstance<CAVDeviceHelper>::Get(); }
void CAVDeviceHelper::UnInstance() { KIVInstance<CAVDeviceHelper>::Release(); }
void CAVDeviceHelper::SetInstanceForTest(std::unique_ptr<CAVDeviceHelper> instance) {
    KIVInstance<CAVDeviceHelper>::Replace(std::move(instance));
}

CAVDeviceHelper::CAVDeviceHelper() : m_pCameraInfo(videocapturemodule::DeviceInfoDS::Create(0)) {
    KIV_LOG(1, "CAVDeviceHelper::CAVDeviceHelper() - ctor\n");
}

CAVDeviceHelper::~CAVDeviceHelper() {
    KIV_LOG(1, "CAVDeviceHelper::~CAVDeviceHelper() - dtor\n");
    // The watcher thread has to be finished before the members it uses are destroyed, so this
    // comes first. It does nothing harmful if UnInit has already run.
    UnInit();
    StopWait();
    std::lock_guard<std::mutex> lock(m_mutexCamera);
    m_pCameraInfo.reset();
}

void CAVDeviceHelper::ModuleRelease::operator()(AudioDeviceModule* module) const { module->Release(); }

void CAVDeviceHelper::CopyDeviceText(char (&field)[256], const std::string& text) {
    // A 300-byte text is cut at 255. If byte 255 is a continuation byte, n moves back to that
    // character's lead byte, which is then left out as well, so the field ends after the last
    // whole character.
    std::size_t n = text.size() < kMaxTextBytes ? text.size() : kMaxTextBytes;
    // Never end inside a multi-byte character: drop its lead and continuation bytes.
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// ---- lifecycle ------------------------------------------------------------------------------

int CAVDeviceHelper::Init() {
    // A second Init keeps the running module and watcher and reports success.
    if (m_pAudioDevice) return 0;
    // The counter fills the upper bits, so each module created gets a different id: the first is
    // 65536 + 99 = 65635.
    const int32_t id = (++g_moduleCounter << 16) + kModuleIdBase;
    DeviceHooks::ModuleFactory factory = DeviceHooks::Get().makeModule;
    AudioDeviceModule* created = factory ? factory(id) : AudioDeviceModuleImpl::Create(id, kPlatformDefaultAudio);
    if (!created) {
        KIV_LOG(1, "AudioDeviceModuleImpl::Create failed.\n");
        return -1;
    }
    // This reference is the one ModuleRelease gives back. Once the pointer is wrapped below, a
    // failing Init of the module releases it on return.
    created->AddRef();
    std::unique_ptr<AudioDeviceModule, ModuleRelease> module(created);
    if (module->Init() != 0) {
        KIV_LOG(1, "Init() failed to initialize the ADM.\n");
        return -1;
    }
    m_pAudioDevice = std::move(module);
    AudioDeviceModule* const device = m_pAudioDevice.get();
    // A failure in these four steps is only logged, so a machine without a microphone or a speaker
    // still gets a working module for the other one.
    if (device->SetPlayoutDevice(kDefaultDevice) != 0) KIV_LOG(1, "Init() failed to set the default output device\n");
    if (device->InitSpeaker() != 0) KIV_LOG(1, "Init() failed to initialize the speaker\n");
    if (device->SetRecordingDevice(kDefaultDevice) != 0) KIV_LOG(1, "Init() failed to set the default input device\n");
    if (device->InitMicrophone() != 0) KIV_LOG(1, "Init() failed to initialize the microphone\n");

    // The watcher must exist before the thread starts, because run() reads m_pWatcher and would
    // return at once if it were null.
    m_pWatcher = std::make_unique<CDeviceChangeWatcher>(this);
    Start();
    return 0;
}

void CAVDeviceHelper::run() {
    if (m_pWatcher) m_pWatcher->MessageLoop(GetModuleHandleW(nullptr));
}

int CAVDeviceHelper::UnInit() {
    // The watcher is stopped (also when its loop has not started yet), its thread joined, and
    // only then is it deleted and the module released, which that thread uses.
    if (m_pWatcher) m_pWatcher->Stop();
    StopWait();
    m_pWatcher.reset();
    m_pAudioDevice.reset();
    return 0;
}

// ---- counts and lists -----------------------------------------------------------------------

int CAVDeviceHelper::GetMicCount(int& count) {
    // The return value is 0 even without a module; callers have to look at the count, where -1
    // stands for no module.
    count = m_pAudioDevice ? static_cast<int16_t>(m_pAudioDevice->RecordingDevices()) : -1;
    return 0;
}

int CAVDeviceHelper::GetSpeakerCount(int& count) {
    count = m_pAudioDevice ? static_cast<int16_t>(m_pAudioDevice->PlayoutDevices()) : -1;
    return 0;
}

int CAVDeviceHelper::GetCameraCount(int& count) {
    // The camera object is reached only under this mutex, so counting, naming and destroying it
    // cannot overlap.
    std::lock_guard<std::mutex> lock(m_mutexCamera);
    count = m_pCameraInfo ? static_cast<int>(m_pCameraInfo->NumberOfDevices()) : 0;
    return 0;
}

int CAVDeviceHelper::_GetRecordingDeviceName(int index, std::string& name, std::string& id) {
    // An index of -1 becomes 65535 in the cast; _GetAudioList passes it to ask for the default
    // device.
    if (!m_pAudioDevice || m_pAudioDevice->RecordingDeviceName(static_cast<uint16_t>(index), name, id) != 0) {
        KIV_LOG(1, "_GetRecordingDeviceName() failed to get device name\n");
        return -1;
    }
    return 0;
}

int CAVDeviceHelper::_GetPlayoutDeviceName(int index, std::string& name, std::string& id) {
    if (!m_pAudioDevice || m_pAudioDevice->PlayoutDeviceName(static_cast<uint16_t>(index), name, id) != 0) {
        KIV_LOG(1, "_GetPlayoutDeviceName() failed to get device name\n");
        return -1;
    }
    return 0;
}

int CAVDeviceHelper::_GetCameraDeviceName(int index, std::string& name, std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutexCamera);
    if (!m_pCameraInfo || m_pCameraInfo->GetDeviceName(index, name, id, nullptr, 0) != 0) {
        KIV_LOG(1, "_GetCameraDeviceName() failed to get device name\n");
        return -1;
    }
    return 0;
}

// Builds the list for either direction. No devices, or no module, gives an empty list and 0; a
// name that cannot be read gives an empty list and -1.
int CAVDeviceHelper::_GetAudioList(bool recording, std::vector<tagKIVDEVICE>& list) {
    const char* const logAs = recording ? "webrtc::CAVDeviceHelper::GetMicList" : "webrtc::CAVDeviceHelper::GetSpeakerList";
    list.clear();
    int count = 0;
    if (recording) GetMicCount(count);
    else GetSpeakerCount(count);
    if (count < 1) return 0;

    std::string defaultName;
    std::string defaultId;
    // The default device's id is fetched first so that the loop can mark the matching record.
    int ret = recording ? _GetRecordingDeviceName(-1, defaultName, defaultId)
                        : _GetPlayoutDeviceName(-1, defaultName, defaultId);
    if (ret != 0) {
        if (recording) KIV_LOG_AS(1, logAs, "Get microphone Default Device failed!\n");
        else KIV_LOG_AS(1, logAs, "Get speaker Default Device failed!\n");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        tagKIVDEVICE record;
        std::string name;
        std::string id;
        ret = recording ? _GetRecordingDeviceName(i, name, id) : _GetPlayoutDeviceName(i, name, id);
        if (ret != 0) {
            // One unreadable device discards the whole list. Positions in a returned list
            // therefore equal device indexes, and _SetCurrAudioId relies on that when it passes a
            // position to the module.
            list.clear();
            if (recording) KIV_LOG_AS(1, logAs, "_GetRecordingDeviceName failed!(device index = %d)\n", i);
            else KIV_LOG_AS(1, logAs, "_GetPlayoutDeviceName failed!(device index = %d)\n", i);
            return -1;
        }
        CopyDeviceText(record.name, name);
        CopyDeviceText(record.id, id);
        record.isDefault = id == defaultId ? 1 : 0;
        list.push_back(record);
    }
    return 0;
}

int CAVDeviceHelper::GetMicList(std::vector<tagKIVDEVICE>& list) { return _GetAudioList(true, list); }

int CAVDeviceHelper::GetSpeakerList(std::vector<tagKIVDEVICE>& list) { return _GetAudioList(false, list); }

int CAVDeviceHelper::GetCameraList(std::vector<tagKIVDEVICE>& list) {
    list.clear();
    int count = 0;
    GetCameraCount(count);
    if (count < 1) return 0;
    std::string defaultName;
    std::string defaultId;
    // The first camera counts as the default one.
    if (_GetCameraDeviceName(0, defaultName, defaultId) != 0) {
        KIV_LOG(1, "Get Camera Default Device failed!\n");
        return -1;
    }
    bool failed = false;
    for (int i = 0; i < count; ++i) {
        tagKIVDEVICE record;
        std::string name;
        std::string id;
        // The loop goes on after a failure, so each unreadable camera is logged before the list is
        // discarded below.
        failed |= _GetCameraDeviceName(i, name, id) != 0;
        // The screen recorder registers as a camera but is not offered as one. Skipping it shifts
        // the later records, so a position in this list is not necessarily a camera index.
        if (name == kScreenRecorder) continue;
        CopyDeviceText(record.name, name);
        CopyDeviceText(record.id, id);
        record.isDefault = (id == defaultId || i == 0) ? 1 : 0;
        list.push_back(record);
    }
    if (failed) {
        KIV_LOG(1, "Get Camera occur Error, Exit HarlixMedia::GetCameraList() \n");
        list.clear();
        return -1;
    }
    return 0;
}

// ---- selection ------------------------------------------------------------------------------

int CAVDeviceHelper::_GetDeviceIndexById(const std::vector<tagKIVDEVICE>& list, const std::string& id) {
    // Two negative answers must be told apart: -1 means no id was given, so the default device
    // applies, and -2 means the id is not present. An empty list gives -2 even for an empty id.
    if (list.empty()) return -2;
    if (id.empty()) return -1;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (std::strcmp(list[i].id, id.c_str()) == 0) return static_cast<int>(i);
    }
    return -2;
}

bool CAVDeviceHelper::_GetDefaultRecord(const std::vector<tagKIVDEVICE>& list, tagKIVDEVICE& record) {
    for (const tagKIVDEVICE& r : list) {
        if (r.isDefault == 1) {
            record = r;
            return true;
        }
    }
    return false;
}

// Works on the microphone or the speaker through references to that side's mutex and stored id.
// The mutex is taken only around the stored id, not while devices are listed or switched.
int CAVDeviceHelper::_SetCurrAudioId(bool recording, const std::string& id) {
    const char* const logAs = recording ? "webrtc::CAVDeviceHelper::SetCurrMicDeviceId" : "webrtc::CAVDeviceHelper::SetCurrSpeakerDeviceId";
    std::mutex& lock = recording ? m_mutexMic : m_mutexSpeaker;
    std::string& current = recording ? m_strCurrMicId : m_strCurrSpeakerId;

    std::vector<tagKIVDEVICE> list;
    int ret = _GetAudioList(recording, list);
    if (ret != 0) {
        KIV_LOG_AS(1, logAs, recording ? "Call GetMicList(): return = S_FALSE\n" : "Call GetSpeakerList(): return = S_FALSE\n");
        return ret;
    }
    std::string wanted = id;
    // An empty id applies the stored selection again, for instance after the devices have changed.
    // If nothing is stored either, the lookup gives -1 and the default device is chosen.
    if (wanted.empty()) {
        std::lock_guard<std::mutex> guard(lock);
        wanted = current;
    }
    const int index = _GetDeviceIndexById(list, wanted);
    if (index == -2) {
        KIV_LOG_AS(1, logAs, recording ? "uniqueDeviceGUID not correct, Call SetCurrMicDeviceId(): return = S_FALSE\n"
                              : "uniqueDeviceGUID not correct, Call SetSpeaker(): return = S_FALSE\n");
        std::lock_guard<std::mutex> guard(lock);
        // A non-empty id that is not in the list is stored too, so the getter returns it although
        // this call answers -1.
        current = id;  // an empty id thus clears one that is gone
        return -1;
    }
    KIV_LOG_AS(1, logAs,
            recording ? "Enter HarlixMedia::SetCurrMicDeviceId():uniqueDeviceID = %s, deviceIdx = %d  \r\n"
                      : "Enter HarlixMedia::SetAudioOutDevice():uniqueDeviceID = %s, deviceIdx = %d  \r\n",
            id.c_str(), index);
    if (!m_pAudioDevice) return -1;
    if (recording) {
        // The module has two overloads: a constant for the default device and a 16-bit index for a
        // particular one. The index -1 must not reach the second, where it would turn into 65535.
        ret = index == -1 ? m_pAudioDevice->SetRecordingDevice(kDefaultDevice)
                          : m_pAudioDevice->SetRecordingDevice(static_cast<uint16_t>(index));
    } else {
        ret = index == -1 ? m_pAudioDevice->SetPlayoutDevice(kDefaultDevice)
                          : m_pAudioDevice->SetPlayoutDevice(static_cast<uint16_t>(index));
    }
    if (ret != 0) {
        // The colon is a full-width one.
        KIV_LOG_AS(1, logAs, recording ? "SetCurrMicDeviceId\xEF\xBC\x9A%s failed.\n" : "SetCurrSpeakerDeviceId\xEF\xBC\x9A%s failed.\n",
                id.c_str());
        return ret;
    }
    // The volume control follows the selected device.
    if ((recording ? m_pAudioDevice->InitMicrophone() : m_pAudioDevice->InitSpeaker()) != 0) {
        KIV_LOG_AS(1, logAs, recording ? "SetCurrMicDeviceId() failed to initialize the microphone\n"
                             : "SetCurrSpeakerDeviceId() failed to initialize the speaker\n");
    }
    // With an empty id the stored one stays as it was, so following the default device does not
    // pin a particular id.
    if (!id.empty()) {
        std::lock_guard<std::mutex> guard(lock);
        current = id;
    }
    if (recording && _bXPMicDeal()) _dealMicrophoneXP(index);
    return 0;
}

int CAVDeviceHelper::SetCurrMicDeviceId(std::string id) { return _SetCurrAudioId(true, id); }

int CAVDeviceHelper::SetCurrSpeakerDeviceId(std::string id) { return _SetCurrAudioId(false, id); }

int CAVDeviceHelper::SetCurrCameraDeviceId(std::string id) {
    // The id is not checked against the camera list. Storing an empty one makes the next
    // GetCurrCameraDeviceId choose a default again.
    std::lock_guard<std::mutex> lock(m_mutexCameraId);
    m_strCurrCameraId = std::move(id);
    return 0;
}

// Returns the stored id, or chooses a device and stores its id so that later calls need no
// listing. The list is built with the id's mutex released.
std::string CAVDeviceHelper::_GetCurrId(std::string& current, std::mutex& lock,
                                        int (CAVDeviceHelper::*getList)(std::vector<tagKIVDEVICE>&)) {
    std::string id;
    {
        std::lock_guard<std::mutex> guard(lock);
        id = current;
    }
    if (!id.empty()) return id;
    std::vector<tagKIVDEVICE> list;
    (this->*getList)(list);
    // A failed listing also leaves the list empty. Nothing is stored then, so the next call tries
    // again.
    if (list.empty()) return id;
    tagKIVDEVICE record;
    // No record is marked as default when, for example, the first camera was the skipped screen
    // recorder; the first one listed is taken instead.
    if (!_GetDefaultRecord(list, record)) record = list.front();
    id = record.id;
    std::lock_guard<std::mutex> guard(lock);
    current = id;
    return id;
}

std::string CAVDeviceHelper::GetCurrMicDeviceId() {
    return _GetCurrId(m_strCurrMicId, m_mutexMic, &CAVDeviceHelper::GetMicList);
}

std::string CAVDeviceHelper::GetCurrSpeakerDeviceId() {
    return _GetCurrId(m_strCurrSpeakerId, m_mutexSpeaker, &CAVDeviceHelper::GetSpeakerList);
}

std::string CAVDeviceHelper::GetCurrCameraDeviceId() {
    return _GetCurrId(m_strCurrCameraId, m_mutexCameraId, &CAVDeviceHelper::GetCameraList);
}

tagKIVDEVICE CAVDeviceHelper::FindDeviceById(const std::string& id, const std::vector<tagKIVDEVICE>& list) {
    for (const tagKIVDEVICE& record : list) {
        if (id == record.id) return record;
    }
    // An unknown id gives a default-constructed record, so callers must check the result before
    // using it.
    return tagKIVDEVICE();
}

// ---- volumes --------------------------------------------------------------------------------

int CAVDeviceHelper::SetMicVolume(unsigned volume) {
    KIV_LOG(1, "SetMicVolume(volume=%u)", volume);
    if (volume > kMaxExportedVolume) {
        KIV_LOG(1, "SetMicVolume() invalid argument\n");
        return -1;
    }
    uint32_t maxVolume = 0;
    if (!m_pAudioDevice || m_pAudioDevice->MaxMicrophoneVolume(maxVolume) != 0) {
        KIV_LOG(1, "SetMicVolume() failed to get max volume\n");
        return -1;
    }
    if (volume == kMaxExportedVolume) {
        uint32_t current = 0;
        if (m_pAudioDevice->GetMicrophoneVolume(current) != 0) {
            KIV_LOG(1, "SetMicVolume() unable to get microphone volume\n");
            return -1;
        }
        // A request for full volume leaves a device alone that already stands at or above its
        // maximum.
        if (current >= maxVolume) return 0;
    }
    // Adding 127, about half the divisor, rounds to the nearest step. With a device maximum of
    // 100, volume 128 gives (12800 + 127) / 255 = 50.
    const uint32_t scaled = (volume * maxVolume + 127) / kMaxExportedVolume;
    if (m_pAudioDevice->SetMicrophoneVolume(scaled) != 0) {
        KIV_LOG(1, "SetMicVolume() failed to set mic volume\n");
        return -1;
    }
    return 0;
}

int CAVDeviceHelper::GetMicVolume(int& volume) {
    KIV_LOG(1, "GetMicVolume()\n");
    uint32_t current = 0;
    uint32_t maxVolume = 0;
    if (!m_pAudioDevice || m_pAudioDevice->GetMicrophoneVolume(current) != 0) {
        KIV_LOG(1, "GetMicVolume() unable to get microphone volume\n");
        return -1;
    }
    if (m_pAudioDevice->MaxMicrophoneVolume(maxVolume) != 0) {
        KIV_LOG(1, "GetMicVolume() unable to get max microphone volume\n");
        return -1;
    }
    // The inverse of the scaling in SetMicVolume: 50 of 100 gives (12750 + 50) / 100 = 128. A
    // level at or above the maximum reports 255, and that branch also covers a maximum of 0, which
    // must not be divided by.
    volume = current < maxVolume ? static_cast<int>((current * kMaxExportedVolume + maxVolume / 2) / maxVolume)
                                 : static_cast<int>(kMaxExportedVolume);
    KIV_LOG(1, "GetMicVolume() => volume=%d", volume);
    return 0;
}

int CAVDeviceHelper::SetSpeakerVolume(unsigned volume) {
    if (volume > kMaxExportedVolume) {
        KIV_LOG(1, "SetSpeakerVolume() invalid argument\n");
        return -1;
    }
    uint32_t maxVolume = 0;
    if (!m_pAudioDevice || m_pAudioDevice->MaxSpeakerVolume(maxVolume) != 0) {
        KIV_LOG(1, "SetSpeakerVolume() failed to get max volume\n");
        return -1;
    }
    // Same rounding as for the microphone, but the value is written even when the speaker is
    // already at its maximum.
    const uint32_t scaled = (volume * maxVolume + 127) / kMaxExportedVolume;
    if (m_pAudioDevice->SetSpeakerVolume(scaled) != 0) {
        KIV_LOG(1, "SetSpeakerVolume() failed to set speaker volume\n");
        return -1;
    }
    return 0;
}

int CAVDeviceHelper::GetSpeakerVolume(int& volume) {
    uint32_t current = 0;
    uint32_t maxVolume = 0;
    if (!m_pAudioDevice || m_pAudioDevice->GetSpeakerVolume(current) != 0) {
        KIV_LOG(1, "GetSpeakerVolume() unable to get speaker volume\n");
        return -1;
    }
    if (m_pAudioDevice->MaxSpeakerVolume(maxVolume) != 0) {
        KIV_LOG(1, "GetSpeakerVolume() unable to get max speaker volume\n");
        return -1;
    }
    if (maxVolume == 0) return -1;  // a device without a range: there is nothing to scale
    volume = static_cast<int>((current * kMaxExportedVolume + maxVolume / 2) / maxVolume);
    return 0;
}

// ---- levels ---------------------------------------------------------------------------------

int CAVDeviceHelper::_GetPeak(const int16_t* samples, int count) {
    // The -1 cannot exceed a stored peak of 0 or more, so in _UpdateLevel a call without samples
    // only lets the meter fall.
    if (!samples || count <= 0) return -1;
    int peak = 0;
    for (int i = 0; i < count; ++i) {
        // Widening to int comes before the negation because -32768 has no positive counterpart in
        // 16 bits; the result 32768 is capped on return.
        int magnitude = samples[i] < 0 ? -static_cast<int>(samples[i]) : samples[i];
        if (magnitude > peak) peak = magnitude;
    }
    return peak > 32767 ? 32767 : peak;
}

// The meter rises at once and falls by a factor of four per call. A peak of 12000 shows level 6
// and leaves 3000; silent calls then show 3, then 1 (750 is above 250), then 0 (187).
int CAVDeviceHelper::_UpdateLevel(int peak, int16_t& decayingPeak, int& level, std::mutex& lock) {
    if (static_cast<int16_t>(peak) > decayingPeak) decayingPeak = static_cast<int16_t>(peak);
    int index = decayingPeak / 1000;
    if (index == 0 && decayingPeak > 250) index = 1;
    decayingPeak = static_cast<int16_t>(decayingPeak >> 2);
    // The getters read only the level, so only its assignment needs the lock; the decaying peak is
    // used nowhere but in the update.
    std::lock_guard<std::mutex> guard(lock);
    level = kLevelTable[index];
    // The level methods answer 1 on success, unlike the rest of the class, which answers 0.
    return 1;
}

int CAVDeviceHelper::UpdateMicLevel(const int16_t* samples, int count) {
    return _UpdateLevel(_GetPeak(samples, count), m_sMicPeak, m_iMicLevel, m_mutexMic);
}

int CAVDeviceHelper::UpdateSpeakerLevel(const int16_t* samples, int count) {
    return _UpdateLevel(_GetPeak(samples, count), m_sSpeakerPeak, m_iSpeakerLevel, m_mutexSpeaker);
}

int CAVDeviceHelper::GetMicLevel(int& level) {
    std::lock_guard<std::mutex> lock(m_mutexMic);
    level = m_iMicLevel;
    return 1;
}

int CAVDeviceHelper::GetSpeakerLevel(int& level) {
    std::lock_guard<std::mutex> lock(m_mutexSpeaker);
    level = m_iSpeakerLevel;
    return 1;
}

// ---- systems before Vista -------------------------------------------------------------------

bool CAVDeviceHelper::_bXPMicDeal() {
    OSVERSIONINFOEXW osvi{};
    osvi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    if (!GetVersionExW(&osvi)) {
        KIV_LOG(1, "Call GetVersionEx error: %d", static_cast<int>(GetLastError()));
        return false;
    }
    // Windows Vista is version 6.0. If the version cannot be read, the mixer handling is skipped.
    return osvi.dwMajorVersion < 6;
}

// Makes sure a microphone line of the selected wave-in device is among its recording sources.
void CAVDeviceHelper::_dealMicrophoneXP(int mixerId) {
    HMIXER mixer = nullptr;
    // The WAVEIN flag makes mixerOpen take a wave-in device number instead of a mixer number. The
    // default selection arrives as -1, which the cast turns into the value of WAVE_MAPPER.
    MMRESULT err = mixerOpen(&mixer, static_cast<UINT>(mixerId), 0, 0, MIXER_OBJECTF_WAVEIN);
    if (err != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerOpen fail, err = %u\n", err);
        return;
    }
    KIV_LOG(1, "_dealMicrophoneXP:%d", mixerId);
    HMIXEROBJ object = reinterpret_cast<HMIXEROBJ>(mixer);
    // Closes the mixer on every return path below.
    struct Closer {
        HMIXER mixer;
        ~Closer() { mixerClose(mixer); }
    } closer{mixer};

    MIXERLINEW line{};
    line.cbStruct = sizeof(MIXERLINEW);
    // The recording destination of the mixer; the lines connected to it are the sources that can
    // be recorded.
    line.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    err = mixerGetLineInfoW(object, &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE);
    if (err != MMSYSERR_NOERROR) {
        KIV_LOG(1, "mixerGetLineInfo fail, err = %u\n", err);
        return;
    }
    // Stops at the field's capacity too, so a name that fills the array without a terminator is
    // not read past its end.
    auto text = [](const WCHAR* wide, std::size_t capacity) {
        std::size_t n = 0;
        while (n < capacity && wide[n] != 0) ++n;
        return WideToAnsi(std::u16string_view(wide, n));
    };
    std::vector<std::string> micNames;
    for (DWORD i = 0; i < line.cConnections; ++i) {
        MIXERLINEW source{};
        source.cbStruct = sizeof(MIXERLINEW);
        source.dwDestination = line.dwDestination;
        source.dwSource = i;
        // A source that cannot be queried is skipped, and the others are still examined.
        if (mixerGetLineInfoW(object, &source, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE) != MMSYSERR_NOERROR) continue;
        if (source.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) {
            micNames.push_back(text(source.szName, MIXER_LONG_NAME_CHARS));
        }
    }
    if (line.cControls == 0) return;
    std::vector<MIXERCONTROLW> controls(line.cControls);
    MIXERLINECONTROLSW lineControls{};
    lineControls.cbStruct = sizeof(MIXERLINECONTROLSW);
    lineControls.dwLineID = line.dwLineID;
    lineControls.cControls = line.cControls;
    lineControls.cbmxctrl = sizeof(MIXERCONTROLW);
    lineControls.pamxctrl = controls.data();
    if (mixerGetLineControlsW(object, &lineControls, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ALL) != MMSYSERR_NOERROR) {
        return;
    }
    const MIXERCONTROLW* list = nullptr;
    for (const MIXERCONTROLW& c : controls) {
        // The list class has the highest class value among the mixer control types, so this
        // comparison finds selectors and mixers of sources and passes over faders, switches and
        // meters.
        if (c.dwControlType >= MIXERCONTROL_CT_CLASS_LIST) {
            list = &c;
            break;
        }
    }
    if (!list) return;
    // These two types allow one active source, so turning the microphone on must turn the others
    // off. Other list types keep their remaining sources as they are.
    const bool singleSelect = list->dwControlType == MIXERCONTROL_CONTROLTYPE_SINGLESELECT ||
                              list->dwControlType == MIXERCONTROL_CONTROLTYPE_MUX;
    // A uniform control has one value for all channels, so it is read and written as a single
    // channel.
    const DWORD channels = (list->fdwControl & MIXERCONTROL_CONTROLF_UNIFORM) || line.cChannels == 0 ? 1 : line.cChannels;
    const DWORD items = (list->fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) ? list->cMultipleItems : 0;
    if (items == 0) return;

    std::vector<MIXERCONTROLDETAILS_LISTTEXTW> texts(static_cast<std::size_t>(channels) * items);
    std::vector<MIXERCONTROLDETAILS_BOOLEAN> values(static_cast<std::size_t>(channels) * items);
    MIXERCONTROLDETAILS details{};
    details.cbStruct = sizeof(MIXERCONTROLDETAILS);
    details.dwControlID = list->dwControlID;
    details.cChannels = channels;
    details.cMultipleItems = items;
    details.cbDetails = sizeof(MIXERCONTROLDETAILS_LISTTEXTW);
    details.paDetails = texts.data();
    if (mixerGetControlDetailsW(object, &details, MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_LISTTEXT) != MMSYSERR_NOERROR) {
        return;
    }
    // The same request is sent again for the values; only the element size and the buffer change.
    // It must stay in this state, since the final write uses it as well.
    details.cbDetails = sizeof(MIXERCONTROLDETAILS_BOOLEAN);
    details.paDetails = values.data();
    if (mixerGetControlDetailsW(object, &details, MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE) != MMSYSERR_NOERROR) {
        return;
    }
    // The details hold every item of the first channel, then of the next: item k's first and
    // last channel values are k and (channels - 1) * items + k.
    const std::size_t lastChannel = static_cast<std::size_t>(channels - 1) * items;
    auto itemName = [&](DWORD k) { return text(texts[k].szName, MIXER_LONG_NAME_CHARS); };
    for (DWORD k = 0; k < items; ++k) {
        // List items are matched to microphone lines by name, the link used here between the two
        // queries.
        const bool isMic = std::find(micNames.begin(), micNames.end(), itemName(k)) != micNames.end();
        if (isMic && (values[k].fValue != 0 || values[lastChannel + k].fValue != 0)) return;  // already recorded
    }
    // Without a microphone line there is nothing to select, and clearing a single-select list
    // would leave it with no source.
    if (micNames.empty()) return;
    for (DWORD k = 0; k < items; ++k) {
        // Only items named like the first microphone found are switched on. Channels between the
        // first and the last keep the values that were read.
        if (itemName(k) == micNames.front()) {
            values[k].fValue = 1;
            values[lastChannel + k].fValue = 1;
        } else if (singleSelect) {
            values[k].fValue = 0;
            values[lastChannel + k].fValue = 0;
        }
    }
    // Sends back the whole array, so untouched items are written with the values they already had.
    // The result is not checked, and the device selection stands either way.
    mixerSetControlDetails(object, &details, MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE);
}

}  // namespace webrtc
