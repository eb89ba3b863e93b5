/*
 * Routes each RTC call to the adapter singleton that matches the SDK version passed with it, and
 * runs a watchdog thread over a join in progress. Init moves the status from 0 through 1 to 2 and
 * starts or re-arms the watchdog before it calls the adapter; UnInit works only from status 2,
 * ends the watchdog and returns the status to 0. The watchdog and Init share the start tick, the
 * generation counter and the running flag, and m_mutexWake decides whether a running watchdog goes
 * on or a new one is started. The forwarding methods keep no state of their own.
 */
#include "framework/rtc/LiveRtcMgr.h"

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/rtc/RtcEvent.h"
#include "framework/rtc/RtcTimings.h"
#include "framework/rtc/agorartc/AGEngineWrapper.h"
#include "framework/rtc/agorartc/AGInterface.h"
#include "framework/rtc/panortc/PNInterface.h"
#include "framework/rtc/panortc/PanoObject.h"

// The RTC manager survives kiv::UnInit, so it has no UnInstance.
std::shared_ptr<CLiveRtcMgr> CLiveRtcMgr::GetInstance() { return KIVInstance<CLiveRtcMgr>::Get(); }
// Puts the given instance in the holder that GetInstance reads, so later callers of GetInstance
// get it.
void CLiveRtcMgr::SetInstanceForTest(std::unique_ptr<CLiveRtcMgr> instance) {
    KIVInstance<CLiveRtcMgr>::Replace(std::move(instance));
}

namespace {
// Short names for the two adapters. The singleton is looked up at each call, so no reference to it
// is kept in the manager.
CAGInterface& A() { return CAGInterface::GetInstance(); }
CPNInterface& P() { return CPNInterface::GetInstance(); }
}  // namespace

// The watchdog's lambda captures this, and destroying a std::thread that is still joinable
// terminates the process, so the thread has to be joined before the members go.
CLiveRtcMgr::~CLiveRtcMgr() { StopJoinState(); }

// Ends the watchdog and returns once its thread is gone; does nothing lasting when none was
// started.
void CLiveRtcMgr::StopJoinState() {
    {
        // The flag changes under the mutex the watchdog waits with. Otherwise the change and the
        // notify could fall between its predicate check and its sleep, and it would sleep out the
        // whole poll.
        std::lock_guard<std::mutex> lock(m_mutexWake);
        m_bJoinStateRunning.store(false);
    }
    m_cvWake.notify_all();
    // Joined after the lock is released, because the watchdog needs that lock to wake from its
    // wait.
    if (m_threadJoinState.joinable()) m_threadJoinState.join();
}

// Returns the adapter's result, 0 for success, or -1 for a version with no adapter. A call made
// while the status is 1 or 2 also returns 0, but starts nothing and ignores its arguments.
int CLiveRtcMgr::Init(kiv::enumSdkVersion version, std::string appId, std::string channelId, unsigned long long uid,
                      std::string token, std::string extra, bool flag, void* observer) {
    int status = m_status.load();
    if (status != 0) {
        KIV_LOG(0, "CLiveRtcMgr::Init m_status:%d, return!", status);
        return 0;
    }
    // Status 1 is set before the adapter runs, so that the watchdog can tell a wrapper still being
    // built from one that is gone.
    m_status.store(1);
    m_Version.store(version);
    // The join timeout runs from this Init, also when the watchdog is still running from an
    // earlier one.
    {
        // Under the lock the watchdog takes to end, so that it either sees this Init's start
        // and goes on, or has ended and a new one starts.
        std::lock_guard<std::mutex> lock(m_mutexWake);
        // The tick is stored before the generation goes up, and the watchdog reads them in the
        // opposite order. A pass that sees the new generation therefore also sees the new start,
        // never the old one.
        m_uJoinStartTick.store(KIVUtility::GetTickCountMs());
        m_uJoinGeneration.fetch_add(1);
        if (!m_bJoinStateRunning.load()) {
            // A watchdog that ended by itself leaves a finished but joinable thread, and assigning
            // over a joinable std::thread terminates the process. Joining under the lock does not
            // block on such a thread, as it takes the lock for the last time in LeaveJoinState.
            if (m_threadJoinState.joinable()) m_threadJoinState.join();
            m_bJoinStateRunning.store(true);
            m_threadJoinState = std::thread([this] { ThreadPushJoinState(); });
        }
    }
    int result = -1;
    if (version == kiv::kSdkAgora) {
        result = A().Init(appId, channelId, uid, token, extra, flag, observer);
    } else if (version == kiv::kSdkPano) {
        // This adapter takes neither extra nor observer, so both are dropped for Pano.
        result = P().Init(appId, channelId, uid, token, flag);
    }
    if (result != 0) {
        // Back to 0, so that Init can be tried again and UnInit has nothing to undo. The watchdog
        // is not stopped here; it ends through its own checks.
        m_status.store(0);
        KIV_LOG(1, "CLiveRtcMgr::Init() version:%d failed!", static_cast<int>(version));
    } else {
        m_status.store(2);
        KIV_LOG(1, "CLiveRtcMgr::Init() version:%d finished! appId:%s, channelId:%s, uid:%llu, bAutoSubscribe:%d",
                static_cast<int>(version), rtcevent::ForLog(appId).c_str(), rtcevent::ForLog(channelId).c_str(), uid,
                flag ? 1 : 0);
    }
    return result;
}

// Returns 0 without calling an adapter unless the status is 2. The version passed here picks the
// adapter; it is not compared with the one given to Init.
int CLiveRtcMgr::UnInit(kiv::enumSdkVersion version) {
    int status = m_status.load();
    if (status != 2) {
        KIV_LOG(0, "CLiveRtcMgr::UnInit m_status:%d, has not been inited!", status);
        return 0;
    }
    KIV_LOG(0, "CLiveRtcMgr::UnInit m_status:%d begin...", status);
    // The watchdog is joined before the adapter is torn down, so no pass looks at the engine or
    // posts a timeout during the release.
    StopJoinState();
    int result = -1;
    if (version == kiv::kSdkAgora) result = A().UnInit();
    else if (version == kiv::kSdkPano) result = P().UnInit();
    // The status returns to 0 whatever the adapter answered, so a failed UnInit still allows a new
    // Init.
    m_status.store(0);
    KIV_LOG(0, "CLiveRtcMgr::UnInit m_status:%d end!", m_status.load());
    return result;
}

// Called when a pass has found nothing left to watch. Comparing the generation and clearing the
// flag happen in one locked step, so an Init either raises the generation first and keeps this
// thread, or finds the flag false and starts another.
bool CLiveRtcMgr::LeaveJoinState(unsigned seenGeneration) {
    std::lock_guard<std::mutex> lock(m_mutexWake);
    // An Init that came meanwhile is watched from its own start.
    if (m_bJoinStateRunning.load() && m_uJoinGeneration.load() != seenGeneration) return false;
    m_bJoinStateRunning.store(false);
    return true;
}

// Wakes every joinPollMs until a join result is seen, the timeout has been posted or StopJoinState
// clears the flag. With the defaults of 500 and 30000 ms, code 2 goes out at the first pass at or
// after 30 seconds.
void CLiveRtcMgr::ThreadPushJoinState() {
    for (;;) {
        // Read again for each pass, so changed delays take effect without a restart of the thread.
        const RtcTimings timings = RtcTimings::Get();
        {
            std::unique_lock<std::mutex> lock(m_mutexWake);
            m_cvWake.wait_for(lock, std::chrono::milliseconds(timings.joinPollMs),
                              [this] { return !m_bJoinStateRunning.load(); });
        }
        if (!m_bJoinStateRunning.load()) break;
        const unsigned generation = m_uJoinGeneration.load();
        // Unsigned subtraction stays right when the tick counter wraps: a start of 4294967000 and
        // a current tick of 500 give 796 ms.
        const unsigned elapsed = KIVUtility::GetTickCountMs() - m_uJoinStartTick.load();
        const int version = m_Version.load();
        bool done = false;  // a join result, or the timeout posted
        if (version == kiv::kSdkAgora) {
            // Never creates the wrapper: the API thread owns its creation and release.
            auto wrapper = CAGEngineWrapper::Peek();
            // While an Init is still building the wrapper there is none yet to look at.
            if (!wrapper && m_status.load() == 1) continue;
            // No wrapper once Init is no longer running means there is no join to wait for. Any
            // non-zero join state is a result, success or failure, whose event the engine
            // callbacks post.
            if (!wrapper || wrapper->GetJoinState() != 0) {
                done = true;
            } else if (elapsed >= static_cast<unsigned>(timings.joinTimeoutMs)) {
                KIV_LOG(1, "Agora Push timeout! Push Join State!\n");
                rtcevent::Post(0, rtcevent::Widen(wrapper->GetUid()), 2);
                done = true;
            }
        } else if (version == kiv::kSdkPano) {
            if (CPanoObject::GetInstance().GetJoinState() != 0) {
                done = true;
            } else if (elapsed >= static_cast<unsigned>(timings.joinTimeoutMs)) {
                KIV_LOG(1, "Pano Push timeout! Push Join State!\n");
                // Version 1 marks the event as Pano's, where the Agora branch posts 0. No uid is
                // given here, so it goes out as 0.
                rtcevent::Post(1, 0, 2);
                done = true;
            }
        }
        // When LeaveJoinState refuses, a newer Init has begun and the loop goes on with that one's
        // start tick.
        if (done && LeaveJoinState(generation)) break;
    }
    KIV_LOG(1, "Leave ThreadPushJoinState, m_Version:%d", m_Version.load());
}

// As in the forwarders below, the status is not checked, so the call reaches the adapter even
// before Init. A version with no adapter gives 0.
int CLiveRtcMgr::StartAVPublish(kiv::enumSdkVersion v, kiv::enumMediaType type, kiv::enumVideoRes res) {
    if (v == kiv::kSdkAgora) return A().StartAVPublish(type, res);
    if (v == kiv::kSdkPano) return P().StartAVPublish(type, res);
    return 0;
}
int CLiveRtcMgr::StartScreenShare(kiv::enumSdkVersion v, int source, int kind, kiv::enumVideoRes res) {
    if (v == kiv::kSdkAgora) return A().StartScreenShare(source, kind, res);
    if (v == kiv::kSdkPano) return P().StartScreenShare(source, kind, res);
    return 0;
}
int CLiveRtcMgr::StopAVPublish(kiv::enumSdkVersion v, kiv::enumMediaType type) {
    if (v == kiv::kSdkAgora) return A().StopAVPublish(type);
    if (v == kiv::kSdkPano) return P().StopAVPublish(type);
    return 0;
}
int CLiveRtcMgr::StartPlayback(kiv::enumSdkVersion v, kiv::enumMediaType type, kiv::enumVideoRes res, void* window) {
    if (v == kiv::kSdkAgora) return A().StartPlayback(type, res, window);
    if (v == kiv::kSdkPano) return P().StartPlayback(type, res, window);
    return 0;
}
int CLiveRtcMgr::StopPlayback(kiv::enumSdkVersion v, kiv::enumMediaType type) {
    if (v == kiv::kSdkAgora) return A().StopPlayback(type);
    if (v == kiv::kSdkPano) return P().StopPlayback(type);
    return 0;
}
// Only the Agora adapter is called for RTMP relays; with any other version nothing happens and the
// result is 0.
int CLiveRtcMgr::StartRtmpStreamPublish(kiv::enumSdkVersion v, std::string url) {
    return v == kiv::kSdkAgora ? A().StartRtmpStreamPublish(url) : 0;
}
int CLiveRtcMgr::StopRtmpStreamPublish(kiv::enumSdkVersion v, std::string url) {
    return v == kiv::kSdkAgora ? A().StopRtmpStreamPublish(url) : 0;
}
// The result differs from the other calls: 1 when the adapter accepted the observer, 0 when it did
// not or the version is unknown, and -1 for Pano.
int CLiveRtcMgr::RegisterRTCVideoFrameObserver(kiv::enumSdkVersion v, void* observer) {
    if (v == kiv::kSdkAgora) return A().RegisterVideoFrameObserver(true, observer) ? 1 : 0;
    if (v == kiv::kSdkPano) return -1;
    return 0;
}
// Uses the adapter's register call with false and a null observer; the results read as for
// registering.
int CLiveRtcMgr::UnregisterRTCVideoFrameObserver(kiv::enumSdkVersion v) {
    if (v == kiv::kSdkAgora) return A().RegisterVideoFrameObserver(false, nullptr) ? 1 : 0;
    if (v == kiv::kSdkPano) return -1;
    return 0;
}
int CLiveRtcMgr::StartAVPlay(kiv::enumSdkVersion v, kiv::enumMediaType type, unsigned long long uid,
                             kiv::enumVideoRes res, void* window) {
    if (v == kiv::kSdkAgora) return A().StartAVPlay(type, uid, res, window);
    if (v == kiv::kSdkPano) return P().StartAVPlay(type, uid, res, window);
    return 0;
}
int CLiveRtcMgr::StopAVPlay(kiv::enumSdkVersion v, kiv::enumMediaType type, unsigned long long uid) {
    if (v == kiv::kSdkAgora) return A().StopAVPlay(type, uid);
    if (v == kiv::kSdkPano) return P().StopAVPlay(type, uid);
    return 0;
}
int CLiveRtcMgr::ChangeVoice(kiv::enumSdkVersion v, kiv::enumVoiceChanger voice) {
    if (v == kiv::kSdkAgora) return A().ChangeVoice(voice);
    if (v == kiv::kSdkPano) return P().ChangeVoice(voice);
    return 0;
}
int CLiveRtcMgr::GetVolume(kiv::enumSdkVersion v, kiv::enumDeviceType type) {
    if (v == kiv::kSdkAgora) return A().GetVolume(type);
    if (v == kiv::kSdkPano) return P().GetVolume(type);
    return 0;
}
