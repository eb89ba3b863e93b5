// The manager behind kiv::rtc: forwards every operation to the adapter of the SDK version,
// guards Init/UnInit with a status, and watches for a join that never completes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kiv/kiv.h"

// Has one status and one watchdog for both SDKs, so only one of them can be initialised through an
// instance at a time. The operations are virtual, so a replacement instance can override them.
class CLiveRtcMgr {
public:
    static std::shared_ptr<CLiveRtcMgr> GetInstance();
    static void SetInstanceForTest(std::unique_ptr<CLiveRtcMgr> instance);

    CLiveRtcMgr() = default;
    virtual ~CLiveRtcMgr();

    // An accepted call restarts the join timeout, also when the watchdog of an earlier call is
    // still running.
    virtual int Init(kiv::enumSdkVersion version, std::string appId, std::string channelId,
                     unsigned long long uid, std::string token, std::string extra, bool flag, void* observer);
    // Blocks until the watchdog thread has ended.
    virtual int UnInit(kiv::enumSdkVersion version);
    virtual int StartAVPublish(kiv::enumSdkVersion version, kiv::enumMediaType type, kiv::enumVideoRes res);
    // The definition names a and b source and kind, and hands them to the adapter unchanged.
    virtual int StartScreenShare(kiv::enumSdkVersion version, int a, int b, kiv::enumVideoRes res);
    virtual int StopAVPublish(kiv::enumSdkVersion version, kiv::enumMediaType type);
    virtual int StartPlayback(kiv::enumSdkVersion version, kiv::enumMediaType type, kiv::enumVideoRes res, void* window);
    virtual int StopPlayback(kiv::enumSdkVersion version, kiv::enumMediaType type);
    virtual int StartRtmpStreamPublish(kiv::enumSdkVersion version, std::string url);
    virtual int StopRtmpStreamPublish(kiv::enumSdkVersion version, std::string url);
    virtual int RegisterRTCVideoFrameObserver(kiv::enumSdkVersion version, void* observer);
    virtual int UnregisterRTCVideoFrameObserver(kiv::enumSdkVersion version);
    virtual int StartAVPlay(kiv::enumSdkVersion version, kiv::enumMediaType type, unsigned long long uid,
                            kiv::enumVideoRes res, void* window);
    virtual int StopAVPlay(kiv::enumSdkVersion version, kiv::enumMediaType type, unsigned long long uid);
    virtual int ChangeVoice(kiv::enumSdkVersion version, kiv::enumVoiceChanger voice);
    virtual int GetVolume(kiv::enumSdkVersion version, kiv::enumDeviceType type);

    // 0 is idle, 1 is Init in progress, 2 is initialised.
    int GetStatus() const { return m_status.load(); }
    // Turns false by itself once a join result was seen or the timeout was posted.
    bool IsJoinStateRunning() const { return m_bJoinStateRunning.load(); }

private:
    void ThreadPushJoinState();
    // Ends the watchdog unless an Init came after the pass that saw `seenGeneration`.
    bool LeaveJoinState(unsigned seenGeneration);
    // Must not be called on the watchdog thread, which it joins.
    void StopJoinState();

    // Can stay joinable after its function ended; Init or StopJoinState joins it.
    std::thread m_threadJoinState;
    std::atomic<int> m_Version{0};
    // Written only under m_mutexWake; read without it as well.
    std::atomic<bool> m_bJoinStateRunning{false};
    std::atomic<int> m_status{0};
    std::atomic<unsigned> m_uJoinStartTick{0};  // taken again by every Init
    std::atomic<unsigned> m_uJoinGeneration{0};  // counts the Inits
    // Guards the watchdog's start, end and wait.
    std::mutex m_mutexWake;
    std::condition_variable m_cvWake;
};
