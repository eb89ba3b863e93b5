// The first engine's event handler: turns engine events into RTC events of SDK version 0 and
// keeps the engine wrapper's join state, local uid and last total volume up to date.
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "common/KIVInstance.h"
#include "platform/rtc/ag/AgRtcSdk.h"

class CAGEngineEventHandler : public agsdk::IRtcEngineEventHandler {
public:
    // The one handler of the process.
    static CAGEngineEventHandler& Global();

    static int ResolutionClass(int size);

    void onError(int code, const char* msg) override;
    void onJoinChannelSuccess(const char* channel, agsdk::uid_t uid, int elapsed) override;
    void onRejoinChannelSuccess(const char* channel, agsdk::uid_t uid, int elapsed) override;
    void onLeaveChannel(const agsdk::RtcStats& stats) override;
    void onUserJoined(agsdk::uid_t uid, int elapsed) override;
    void onUserOffline(agsdk::uid_t uid, int reason) override;
    void onLastmileQuality(int quality) override;
    void onConnectionInterrupted() override;
    void onConnectionLost() override;
    void onApiCallExecuted(int err, const char* api, const char* result) override;
    void onLocalVideoStats(const agsdk::LocalVideoStats& stats) override;
    void onRemoteVideoStats(const agsdk::RemoteVideoStats& stats) override;
    void onLocalAudioStats(const agsdk::LocalAudioStats& stats) override;
    void onRemoteAudioStats(const agsdk::RemoteAudioStats& stats) override;
    void onRemoteAudioStateChanged(agsdk::uid_t uid, int state, int reason, int elapsed) override;
    void onLocalMediaState1(void* source, int error, int state) override;
    void onLocalMediaState2(void* source, int error, int state) override;
    void onAudioVolumeIndication(const agsdk::AudioVolumeInfo* speakers, unsigned count, int totalVolume) override;
    void onVideoStopped() override;
    void onFirstLocalVideoFrame(int width, int height, int elapsed) override;
    void onFirstLocalVideoFramePublished(int elapsed) override;
    void onFirstRemoteVideoDecoded(agsdk::uid_t uid, int width, int height, int elapsed) override;
    void onFirstRemoteVideoFrame(agsdk::uid_t uid, int width, int height, int elapsed) override;
    void onUserMuteAudio(agsdk::uid_t uid, bool muted) override;
    void onUserMuteVideo(agsdk::uid_t uid, bool muted) override;
    void onUserEnableVideo(agsdk::uid_t uid, bool enabled) override;
    void onAudioDeviceStateChanged(const char* deviceId, int type, int state) override;
    void onCameraReady() override;
    void onFirstRemoteAudioDecoded(agsdk::uid_t uid, int elapsed) override;
    void onRemoteVideoStateChanged(agsdk::uid_t uid, int state, int reason, int elapsed) override;
    void onFirstLocalAudioFramePublished(int elapsed) override;
    void onRtmpStreamingStateChanged(const char* url, int state, int errCode) override;
    void onRtmpStreamingEvent(const char* url, int eventCode) override;
    void onConnectionStateChanged(int state, int reason) override;

    void AddRelayUser(unsigned int uid);
    void RemoveRelayUser(unsigned int uid);
    // Places the users on a 640 x 480 relay canvas and hands it to the engine, when a composed
    // relay URL is held.
    void UpdateRelayLayout();
    // The cells of the users on the 640 x 480 canvas: the smallest grid that holds them (at most
    // 5 x 5), filled row by row in list order.
    static std::vector<agsdk::RelayUser> PlaceRelayUsers(const std::vector<unsigned int>& uids);
    int GetUidCount();

private:
    friend class KIVInstance<CAGEngineEventHandler>;
    CAGEngineEventHandler() = default;
    unsigned long long OwnUid() const;

    std::list<unsigned int> m_listUid;
    int m_iUidCount = 0;
    bool m_bRelayTranscoding = true;
    std::mutex m_mutexUid;
    std::string m_strRelayUrl;
};
