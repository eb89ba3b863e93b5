// The exported functions. Every export but Init, UnInit and ResetLog holds the API mutex for its
// whole call, answers its default while the library is not initialised, and forwards to one
// method of the dispatch object. No exception leaves an export.
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/CallbackEventMgr.h"
#include "kiv/KIVApiImpl.h"
#include "kiv/kiv.h"
#include "platform/Winsock.h"

namespace {

// Guards g_spApiImpl as well as the flag below. It is not recursive: code that runs inside
// Dispatch must not call another export on the same thread, or that thread would wait for itself.
std::mutex g_apiMutex;
// Null means not initialised. UnInit moves the object out before it shuts it down, so other
// threads see null at once while the object still lives in UnInit's local variable.
std::unique_ptr<CKIVApiImpl> g_spApiImpl;
// True while kiv::UnInit runs; guarded by g_apiMutex. UnInit releases the mutex while it awaits
// the dispatcher, and an Init or UnInit of another thread waits for it to finish.
bool g_bUnInitRunning = false;
// Used with g_apiMutex and signalled by the Done guard in UnInit; AwaitUnInit is the one waiter.
std::condition_variable g_cvUnInitDone;

// Appended to the executable's directory with no separator added, so the directory text has to end
// in one for this to name a subfolder.
constexpr const char* kLogFileName = "kiv_logs/kiv_log.txt";

// Building a std::string from a null pointer is undefined, so null becomes the empty string here.
// Past this point the two can't be told apart; an export that must treat null differently has to
// test the pointer first, as QueryMediaFileDuration does.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

// Runs `call` on the dispatch object under the API mutex; `fallback` while not initialised,
// or if the call throws.
template <class R, class F>
R Dispatch(R fallback, F&& call) {
    // The lock is taken inside the try block, so unwinding releases it before a handler runs and
    // the exception is logged without the API mutex held.
    try {
        std::lock_guard<std::mutex> lock(g_apiMutex);
        // The test and the call share one lock, so UnInit can't take the object away between them.
        // R comes from the fallback's type: 0LL makes the whole call long long, where a plain 0
        // would narrow the result to int.
        if (!g_spApiImpl) return fallback;
        return call(*g_spApiImpl);
    } catch (const std::exception& e) {
        KIV_LOG(0, "---Exception--- %s", e.what());
    } catch (...) {
        KIV_LOG(0, "---Exception--- unknown");
    }
    // Reached only after a caught exception, so the host gets the same answer as when the library
    // is not initialised.
    return fallback;
}

// True on the dispatcher's thread, that is inside a host callback.
bool InHostCallback() { return CCallbackEventMgr::GetInstance()->InRunThread(); }

// Waits (under the API mutex) until no UnInit is in progress on another thread. Inside a host
// callback there is no waiting: that UnInit waits for the callback to return.
void AwaitUnInit(std::unique_lock<std::mutex>& lock) {
    // The wait releases the mutex, so the caller must look at g_spApiImpl again afterwards. The
    // predicate covers spurious wakeups. Inside a host callback the function can return with the
    // flag still true, which is why Init tests the flag once more.
    if (g_bUnInitRunning && !InHostCallback()) g_cvUnInitDone.wait(lock, [] { return !g_bUnInitRunning; });
}

// The record passed on: a copy of the host's, or the default with flags from the media type.
AVParam PublishParam(kiv::enumMediaType type, const AVParam* param) {
    // With a record from the host the media type plays no part: its flags are taken as they stand,
    // even if they disagree with `type`.
    if (param) {
        AVParam copy;
        // A bytewise copy of the full structure. It needs AVParam to stay trivially copyable and
        // the host to be built with the same layout, and any pointer inside would still refer to
        // the host's memory.
        std::memcpy(&copy, param, sizeof(AVParam));
        return copy;
    }
    AVParam def;
    // For example, kMediaAudioVideo sets bHasAudio and bHasVideo, while kMediaDesktop sets
    // bIsDesktop alone. Other types keep the default flags.
    switch (type) {
        case kiv::kMediaAudio: def.bHasAudio = true; break;
        case kiv::kMediaVideo: def.bHasVideo = true; break;
        case kiv::kMediaDesktop: def.bIsDesktop = true; break;
        case kiv::kMediaAudioVideo:
            def.bHasAudio = true;
            def.bHasVideo = true;
            break;
        default: break;
    }
    return def;
}

}  // namespace

namespace kiv {

// Answers 0 on every path, so the result does not tell whether anything was started. A repeated
// call while initialised skips the block that creates the object and only adds a Winsock reference
// and a log line.
int Init() {
    // A unique_lock rather than a lock_guard, because AwaitUnInit has to release it while waiting.
    std::unique_lock<std::mutex> lock(g_apiMutex);
    try {
        AwaitUnInit(lock);
        // An Init inside a host callback while another thread's UnInit waits for that callback
        // counts as made before the UnInit: the library is still initialised, nothing to start.
        if (!g_spApiImpl && !g_bUnInitRunning) {
            g_spApiImpl = std::make_unique<CKIVApiImpl>();
            std::string path = KIVUtility::UnicodeToAnsi(KIVUtility::GetExeDir()) + kLogFileName;
            CKIVLog& log = KIVProcessLog();
            // The log is opened before its pointer is published and before the managers start, so
            // what they log during Init already has a place to go.
            log.Open(path.c_str(), "wb+", 2);
            // The release store pairs with the acquire load in ResetLog: a thread that sees the
            // pointer also sees the opened log.
            g_pLog.store(&log, std::memory_order_release);
            g_spApiImpl->Init();
        }
        WSADATA data;
        // Outside the block above on purpose: Winsock counts its startups, and UnInit calls
        // WSACleanup each time, so each Init must add one reference, including those that find the
        // library already running.
        WSAStartup(MAKEWORD(2, 2), &data);
        KIV_LOG(1, "call kiv.Init(version1.0.0)\n");
    } catch (...) {
    }
    return 0;
}

int UnInit() {
    // Logged first, since the log is detached and closed further down.
    KIV_LOG(1, "call kiv.UnInit\n");
    try {
        std::unique_lock<std::mutex> lock(g_apiMutex);
        AwaitUnInit(lock);
        // Checked after the wait: if another thread's UnInit has just finished, there is nothing
        // left to shut down and only the Winsock reference is given back.
        if (g_spApiImpl) {
            // From here every export answers its default, also those a host callback makes
            // while the dispatcher is awaited with the mutex released.
            std::unique_ptr<CKIVApiImpl> impl = std::move(g_spApiImpl);
            g_bUnInitRunning = true;
            // Clears the flag on leaving the block, also when the shutdown throws; otherwise later
            // Init and UnInit calls would wait forever. It is destroyed before `lock`, which
            // UnInit hands back held, so the waiters wake up but go on only once the teardown is
            // complete and the mutex is free.
            struct Done {
                ~Done() {
                    g_bUnInitRunning = false;
                    g_cvUnInitDone.notify_all();
                }
            } done;
            // The lock is lent to the object so that it can release it while the dispatcher's loop
            // ends. A host callback blocked on the API mutex could otherwise not return, and the
            // loop would not finish.
            impl->UnInit(lock);
            // Destroyed explicitly ahead of the next line, so that the destructor can still log.
            impl.reset();
            // The exchange detaches the log in one step before closing it, so only the caller that
            // receives the non-null pointer closes it.
            if (CKIVLog* log = g_pLog.exchange(nullptr, std::memory_order_acq_rel)) log->Close();
        }
    } catch (...) {
    }
    // Runs even if nothing was initialised or the shutdown threw, and balances the WSAStartup of
    // one Init.
    WSACleanup();
    return 0;
}

// Works without the API mutex and relies on the atomic log pointer alone, so it does not wait
// behind a long export. It answers -1 before the first Init and after UnInit.
int ResetLog() {
    CKIVLog* log = g_pLog.load(std::memory_order_acquire);
    if (!log) return -1;
    log->ResetLog();
    return 0;
}

// ---- kiv::device ----------------------------------------------------------------------------

namespace device {

// The fallback is 0, so before Init the host gets 0 although nothing was registered; callbacks
// have to be set after Init.
int SetCallback(Callback cb, void* user) {
    return Dispatch(0, [&](CKIVApiImpl& api) { return api.DeviceSetCallback(cb, user); });
}

// On success the host owns the array in `*out`, which was made with new[]. An empty list gives a
// count of 0 and a null `*out`. If the library is not initialised, `*out` is null and `count`
// keeps its old value, so the result has to be checked before the count is used.
int GetDevices(enumDeviceType type, tagKIVDEVICE** out, int& count) {
    if (!out) return -1;
    *out = nullptr;
    return Dispatch(-1, [&](CKIVApiImpl& api) {
        std::vector<tagKIVDEVICE> list;
        int result = api.GetDevices(type, list);
        count = static_cast<int>(list.size());
        if (count > 0) {
            // The vector ends with this lambda, so the records are copied into an array that
            // outlives the call.
            tagKIVDEVICE* records = new tagKIVDEVICE[list.size()];
            for (std::size_t i = 0; i < list.size(); ++i) records[i] = list[i];
            *out = records;
        }
        return result;
    });
}

int SetDevice(enumDeviceType type, const char* id) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.SetDevice(type, Text(id)); });
}

int GetCurrentDeviceId(enumDeviceType type, char* buffer, int length) {
    return Dispatch(-1, [&](CKIVApiImpl& api) {
        std::string id = api.GetCurrentDeviceId(type);
        // The negative test must come before the cast: -1 as std::size_t would be a huge number
        // and pass as a large enough buffer.
        if (!buffer || id.empty() || length < 0 || static_cast<std::size_t>(length) < id.size()) return -1;
        // Copies just the characters, with no terminating null: an id of 40 characters fits a
        // length of 40 and fills it. The host has to zero the buffer beforehand to read it as a C
        // string.
        std::memcpy(buffer, id.data(), id.size());
        return 0;
    });
}

// Answers 0 whatever the device manager reports, so success here says nothing about the volume
// having changed.
int SetVolume(enumDeviceType type, int volume) {
    return Dispatch(0, [&](CKIVApiImpl& api) {
        api.SetVolume(type, volume);
        return 0;
    });
}

int GetVolume(enumDeviceType type, enumVolumeMode mode) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.GetVolume(type, mode); });
}

}  // namespace device

// ---- kiv::live ------------------------------------------------------------------------------

namespace live {

int SetCallback(Callback cb, void* user) {
    return Dispatch(0, [&](CKIVApiImpl& api) { return api.LiveSetCallback(cb, user); });
}

// Forwards nothing to the dispatch object: once initialised, it answers 0 if all four strings are
// non-null and -1 otherwise. Empty strings pass, and the two integers are ignored.
int OpenTencentAV(int, int, const char* s1, const char* s2, const char* s3, const char* s4) {
    return Dispatch(-1, [&](CKIVApiImpl&) { return (s1 && s2 && s3 && s4) ? 0 : -1; });
}

int CloseTencentAV() {
    return Dispatch(-1, [&](CKIVApiImpl&) { return 0; });
}

// `record` lives on this lambda's stack and its address is passed down, so it is valid just for
// the duration of the call. A null `param` is replaced by flags derived from `type`.
int StartMultiPublish(enumMediaType type, Json::Value value, AVParam* param) {
    return Dispatch(-1, [&](CKIVApiImpl& api) {
        Json::Value copy = value;
        AVParam record = PublishParam(type, param);
        return api.StartMultiPublish(type, copy, &record);
    });
}

int StopMultiPublish(int id) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.StopMultiPublish(id); });
}

int GetMultiPublishStatus() {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.GetMultiPublishStatus(); });
}

int StartMultiPlay(enumMediaType type, Json::Value value, long long window) {
    return Dispatch(-1, [&](CKIVApiImpl& api) {
        Json::Value copy = value;
        return api.StartMultiPlay(type, copy, window);
    });
}

int StopMultiPlay(enumMediaType type, int id) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.StopMultiPlay(type, id); });
}

int GetMultiPlayIndex(int id) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.GetMultiPlayIndex(id); });
}

int StartRecord(enumMediaType type, const char* path, const char* second, AVParam* param) {
    return Dispatch(-1, [&](CKIVApiImpl& api) {
        // `second` must be null or empty; any other text is refused with -1 before the recording
        // is attempted.
        if (!Text(second).empty()) return -1;
        AVParam record = PublishParam(type, param);
        return api.StartRecord(type, Text(path), &record);
    });
}

int StopRecord(int id) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.StopRecord(id); });
}

int GrabOneFrame(int id, std::string jpegPath) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.GrabOneFrame(id, jpegPath); });
}

// Falls back to 0 instead of -1, so a host can't tell an uninitialised library from a duration of
// zero.
int GetCurrFileDuration(int id) {
    return Dispatch(0, [&](CKIVApiImpl& api) { return api.GetCurrFileDuration(id); });
}

int StartPlayback(enumMediaType type, long long window, AUDIO_CODECID codec) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.StartPlayback(type, window, codec); });
}

int StopPlayback(int id) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.StopPlayback(id); });
}

}  // namespace live

// ---- kiv::vod -------------------------------------------------------------------------------

namespace vod {

int SetCallback(Callback cb, void* user) {
    return Dispatch(0, [&](CKIVApiImpl& api) { return api.VodSetCallback(cb, user); });
}

int PlayRemote(enumVODProtocolType protocol, const char* url, long long window) {
    return Dispatch(-1, [&](CKIVApiImpl& api) {
        // Any protocol but HLS is refused before the URL is looked at.
        if (protocol != kVODProtocolHLS) return -1;
        return api.PlayRemote(Text(url), window);
    });
}

int SetHidePlay(bool hide) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.SetHidePlay(hide); });
}

// The 0LL fallback keeps positions in 64 bits. Zero is also a valid position, so it does not
// signal an error by itself.
long long QueryPosition(int id) {
    return Dispatch(0LL, [&](CKIVApiImpl& api) { return api.VodQueryPosition(id); });
}

long long QueryLength(int id) {
    return Dispatch(0LL, [&](CKIVApiImpl& api) { return api.VodQueryLength(id); });
}

int StopPlay(int id) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.VodStopPlay(id); });
}

int Pause(int id) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.VodPause(id); });
}

int Resume(int id) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.VodResume(id); });
}

int Seek(int id, long long ms) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.VodSeek(id, ms); });
}

}  // namespace vod

// ---- kiv::media -----------------------------------------------------------------------------

namespace media {

int SetCallback(Callback cb, void* user) {
    return Dispatch(0, [&](CKIVApiImpl& api) { return api.MediaSetCallback(cb, user); });
}

int PlayLocal(const char* path, long long window) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.PlayLocal(Text(path), window); });
}

long long QueryPosition(int id) {
    return Dispatch(0LL, [&](CKIVApiImpl& api) { return api.MediaQueryPosition(id); });
}

long long QueryLength(int id) {
    return Dispatch(0LL, [&](CKIVApiImpl& api) { return api.MediaQueryLength(id); });
}

int StopPlay(int id) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.MediaStopPlay(id); });
}

int Pause(int id) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.MediaPause(id); });
}

int Resume(int id) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.MediaResume(id); });
}

int Seek(int id, long long ms) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.MediaSeek(id, ms); });
}

long long QueryMediaFileDuration(const char* path) {
    // The return type is spelled out because the two returns differ, int and long long, and a
    // lambda can't deduce one type from both.
    return Dispatch(-1LL, [&](CKIVApiImpl& api) -> long long {
        if (!path) return -1;
        return api.QueryMediaFileDuration(path);
    });
}

}  // namespace media

// ---- kiv::Miracast --------------------------------------------------------------------------

namespace Miracast {

int SetCallback(Callback cb, void* user) {
    return Dispatch(0, [&](CKIVApiImpl& api) { return api.MiracastSetCallback(cb, user); });
}

// `port` is left untouched when the library is not initialised, so it should be read only after
// checking the result.
int InitMiracast(int& port) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.InitMiracast(port); });
}

int UnInitMiracast() {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.UnInitMiracast(); });
}

int StartMiracastPlayer(long long window) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.StartMiracastPlayer(window); });
}

int StopMiracastPlayer() {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.StopMiracastPlayer(); });
}

int StopMiracastPublishConn() {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.StopMiracastPublishConn(); });
}

// Like ResumeMiracast below, it discards the manager's result and answers 0 in every case.
int PauseMiracast(emPAUSE_STATUS status) {
    return Dispatch(0, [&](CKIVApiImpl& api) {
        api.PauseMiracast(status);
        return 0;
    });
}

int ResumeMiracast(emPAUSE_STATUS status) {
    return Dispatch(0, [&](CKIVApiImpl& api) {
        api.ResumeMiracast(status);
        return 0;
    });
}

}  // namespace Miracast

// ---- kiv::Utility ---------------------------------------------------------------------------

namespace Utility {

char* GetRtmpIPofDNS(const char* url) {
    std::string address = Dispatch(std::string(), [&](CKIVApiImpl& api) { return api.GetRtmpIPofDNS(Text(url)); });
    // The host owns this new[] array. It is allocated even when no address was found or the
    // library is not initialised, and then holds just the terminator, so failure shows as an empty
    // string and not as null. An address of 7 characters takes 8 bytes.
    char* out = new char[address.size() + 1];
    std::memcpy(out, address.c_str(), address.size() + 1);
    return out;
}

}  // namespace Utility

// ---- kiv::rtc -------------------------------------------------------------------------------

namespace rtc {

int SetCallback(Callback cb, void* user) {
    return Dispatch(0, [&](CKIVApiImpl& api) { return api.RtcSetCallback(cb, user); });
}

// Null ids or tokens arrive as empty strings, and `frameObserver` is passed on as the raw pointer,
// with no check here.
int RTC_Init(enumSdkVersion version, const char* appId, const char* channelId, unsigned long long uid,
             const char* token, bool flag, void* frameObserver) {
    return Dispatch(-1, [&](CKIVApiImpl& api) {
        return api.RTC_Init(version, Text(appId), Text(channelId), uid, Text(token), flag, frameObserver);
    });
}

int RTC_UnInit(enumSdkVersion version) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_UnInit(version); });
}

int RTC_StartAVPublish(enumSdkVersion version, enumMediaType type, enumVideoRes res) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_StartAVPublish(version, type, res); });
}

int RTC_StartScreenShare(enumSdkVersion version, int a, int b, enumVideoRes res) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_StartScreenShare(version, a, b, res); });
}

int RTC_StopAVPublish(enumSdkVersion version, enumMediaType type) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_StopAVPublish(version, type); });
}

int RTC_StartPlayback(enumSdkVersion version, enumMediaType type, void* window, enumVideoRes res) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_StartPlayback(version, type, window, res); });
}

int RTC_StopPlayback(enumSdkVersion version, enumMediaType type) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_StopPlayback(version, type); });
}

int RTC_StartRtmpStreamPublish(enumSdkVersion version, const char* url) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_StartRtmpStreamPublish(version, Text(url)); });
}

int RTC_StopRtmpStreamPublish(enumSdkVersion version, const char* url) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_StopRtmpStreamPublish(version, Text(url)); });
}

// The observer crosses as an untyped pointer, so nothing at this level can verify that it is of
// the kind the SDK named by `version` expects.
int RTC_RegisterRTCVideoFrameObserver(enumSdkVersion version, void* observer) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_RegisterRTCVideoFrameObserver(version, observer); });
}

int RTC_UnregisterRTCVideoFrameObserver(enumSdkVersion version) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_UnregisterRTCVideoFrameObserver(version); });
}

int RTC_StartAVPlay(enumSdkVersion version, enumMediaType type, unsigned long long uid, void* window,
                    enumVideoRes res) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_StartAVPlay(version, type, uid, window, res); });
}

int RTC_StopAVPlay(enumSdkVersion version, enumMediaType type, unsigned long long uid) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_StopAVPlay(version, type, uid); });
}

int RTC_ChangeVoice(enumSdkVersion version, enumVoiceChanger voice) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_ChangeVoice(version, voice); });
}

int RTC_GetVolume(enumSdkVersion version, enumDeviceType type) {
    return Dispatch(-1, [&](CKIVApiImpl& api) { return api.RTC_GetVolume(version, type); });
}

}  // namespace rtc

}  // namespace kiv
