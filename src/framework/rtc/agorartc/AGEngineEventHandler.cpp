/*
 * Translates the Agora engine's callbacks into RTC events with numeric codes and a small JSON
 * text, and keeps the engine wrapper's uid, join state and volume up to date. The wrapper is only
 * peeked at, so a callback that arrives without one still posts its event, with uid 0 where the
 * own uid is needed. Joining and leaving users also maintain a uid list under m_mutexUid, from
 * which UpdateRelayLayout builds the picture grid of the RTMP relay. The callbacks here change
 * that list without updating the layout. Many callbacks only write to the log.
 */
#include "framework/rtc/agorartc/AGEngineEventHandler.h"

#include <json/value.h>

#include <vector>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/rtc/RtcEvent.h"
#include "framework/rtc/agorartc/AGEngineWrapper.h"

using rtcevent::ForLog;
using rtcevent::Widen;

namespace {
// Marks every event of this handler as Agora's, the same value the join watchdog posts for this
// SDK.
constexpr int kVersion = 0;

void Post(unsigned long long uid, int code, const Json::Value* json = nullptr) {
    rtcevent::Post(kVersion, uid, code, json);
}

// Common body of the statistics events: media type 1 is video and 0 is audio. The loss is passed
// on as given, without scaling or limits.
Json::Value Stats(int mediaType, int loss) {
    Json::Value json(Json::objectValue);
    json["iMediaType"] = mediaType;
    json["iLossRatio"] = loss;
    return json;
}
}  // namespace

// Lives to process end.
CAGEngineEventHandler& CAGEngineEventHandler::Global() { return KIVInstance<CAGEngineEventHandler>::Lasting(); }

// Accepts either side of 320x240, 640x480 and 1280x720, giving 1, 2 and 3. Only exact sizes match,
// so 360 or 1920 gives 0.
int CAGEngineEventHandler::ResolutionClass(int size) {
    switch (size) {
        case 240:
        case 320: return 1;
        case 480:
        case 640: return 2;
        case 720:
        case 1280: return 3;
        default: return 0;
    }
}

// Gives the uid stored in the wrapper, or 0 when there is no wrapper. Widening keeps large uids
// positive: 4294967295 stays 4294967295.
unsigned long long CAGEngineEventHandler::OwnUid() const {
    auto wrapper = CAGEngineWrapper::Peek();
    return wrapper ? Widen(wrapper->GetUid()) : 0;
}

// Errors reach the log only, and one without a message leaves no trace there either.
void CAGEngineEventHandler::onError(int code, const char* msg) {
    if (msg) KIV_LOG(1, "CAGEngineEventHandler::onError:%d, msg:%s", code, ForLog(msg).c_str());
}

void CAGEngineEventHandler::onJoinChannelSuccess(const char* channel, agsdk::uid_t uid, int elapsed) {
    KIV_LOG(1, "CAGEngineEventHandler::onJoinChannelSuccess channel:%s, uid:%u, elapsed:%d", ForLog(channel).c_str(),
            uid, elapsed);
    // The uid and the join state are stored before the event goes out, so whoever reacts to code 1
    // finds them set. The non-zero state also tells the join watchdog to stop waiting.
    if (auto wrapper = CAGEngineWrapper::Peek()) {
        wrapper->SetUid(uid);
        wrapper->SetJoinState(1);
    }
    // Uses the callback's own uid, so the event is right even when no wrapper exists.
    Post(Widen(uid), 1);
}

// A rejoin posts no event and leaves the stored uid and join state as they are.
void CAGEngineEventHandler::onRejoinChannelSuccess(const char* channel, agsdk::uid_t uid, int elapsed) {
    KIV_LOG(1, "CAGEngineEventHandler::onRejoinChannelSuccess channel:%s, uid:%u, elapsed:%d", ForLog(channel).c_str(),
            uid, elapsed);
}

void CAGEngineEventHandler::onLeaveChannel(const agsdk::RtcStats&) {
    KIV_LOG(1, "CAGEngineEventHandler::onLeaveChannel");
    std::string url;
    {
        // The URL is copied and the lock released before the wrapper is called, so m_mutexUid is
        // not held across a call into the engine.
        std::lock_guard<std::mutex> lock(m_mutexUid);
        url = m_strRelayUrl;
    }
    // Without a relay URL there is no relay to take down; code 3 is posted in both cases.
    if (!url.empty()) {
        if (auto wrapper = CAGEngineWrapper::Peek()) wrapper->RemoveRtmpRelay(url);
    }
    Post(OwnUid(), 3);
}

void CAGEngineEventHandler::onUserJoined(agsdk::uid_t uid, int elapsed) {
    KIV_LOG(1, "CAGEngineEventHandler::onUserJoined uid:%u, elapsed:%d", uid, elapsed);
    {
        std::lock_guard<std::mutex> lock(m_mutexUid);
        // Duplicates are not filtered: a uid that is added twice counts twice and takes two grid
        // cells.
        m_listUid.push_back(uid);
        m_iUidCount = static_cast<int>(m_listUid.size());
    }
    Post(Widen(uid), 4);
}

void CAGEngineEventHandler::onUserOffline(agsdk::uid_t uid, int reason) {
    KIV_LOG(1, "CAGEngineEventHandler::onUserOffline uid:%u, reason:%d", uid, reason);
    {
        std::lock_guard<std::mutex> lock(m_mutexUid);
        // Removes every entry equal to the uid, so the count can fall by more than one; an unknown
        // uid changes nothing.
        m_listUid.remove(uid);
        m_iUidCount = static_cast<int>(m_listUid.size());
    }
    Json::Value json(Json::objectValue);
    // Only reason 2 is reported as 1; every other reason becomes 0.
    json["iOfflineReason"] = reason == 2 ? 1 : 0;
    Post(Widen(uid), 5, &json);
}

void CAGEngineEventHandler::onLastmileQuality(int quality) {
    KIV_LOG(1, "CAGEngineEventHandler::onLastmileQuality quality:%d", quality);
}

void CAGEngineEventHandler::onConnectionInterrupted() { KIV_LOG(1, "CAGEngineEventHandler::onConnectionInterrupted"); }

// Posts code 2, as a failed connection state and the join timeout do, but without JSON and without
// changing the join state.
void CAGEngineEventHandler::onConnectionLost() {
    KIV_LOG(1, "CAGEngineEventHandler::onConnectionLost");
    Post(OwnUid(), 2);
}

void CAGEngineEventHandler::onApiCallExecuted(int err, const char* api, const char* result) {
    KIV_LOG(1, "CAGEngineEventHandler::onApiCallExecuted err:%d, api:%s, result:%s", err, ForLog(api).c_str(),
            ForLog(result).c_str());
}

void CAGEngineEventHandler::onLocalVideoStats(const agsdk::LocalVideoStats& stats) {
    // While nothing is being sent there is no loss to report, so no event is posted.
    if (stats.sentBitrate <= 0) return;
    // The limit of 5 affects the log alone, here and in the other statistics callbacks; the event
    // is posted at any loss.
    if (stats.txPacketLossRate > 5) {
        KIV_LOG(1, "CAGEngineEventHandler::onLocalVideoStats txPacketLossRate:%d, sentBitrate:%d",
                static_cast<int>(stats.txPacketLossRate), stats.sentBitrate);
    }
    Json::Value json = Stats(1, stats.txPacketLossRate);
    Post(OwnUid(), 10, &json);
}

// Remote statistics use code 11 and the sender's uid, while local ones use code 10 and the own
// uid.
void CAGEngineEventHandler::onRemoteVideoStats(const agsdk::RemoteVideoStats& stats) {
    if (stats.packetLossRate > 5) {
        KIV_LOG(1, "CAGEngineEventHandler::onRemoteVideoStats lossRatio:%d", stats.packetLossRate);
    }
    Json::Value json = Stats(1, stats.packetLossRate);
    Post(Widen(stats.uid), 11, &json);
}

// Unlike the video counterpart this has no bitrate check, so every callback posts an event.
void CAGEngineEventHandler::onLocalAudioStats(const agsdk::LocalAudioStats& stats) {
    if (stats.txPacketLossRate > 5) {
        KIV_LOG(1, "CAGEngineEventHandler::onLocalAudioStats txPacketLossRate:%d", static_cast<int>(stats.txPacketLossRate));
    }
    Json::Value json = Stats(0, stats.txPacketLossRate);
    Post(OwnUid(), 10, &json);
}

void CAGEngineEventHandler::onRemoteAudioStats(const agsdk::RemoteAudioStats& stats) {
    // The reported delay is the network part plus the jitter buffer: 40 and 60 give 100.
    int delay = stats.networkTransportDelay + stats.jitterBufferDelay;
    if (stats.audioLossRate > 5) {
        KIV_LOG(1, "CAGEngineEventHandler::onRemoteAudioStats delay:%d, lossRate:%d", delay, stats.audioLossRate);
    }
    Json::Value json = Stats(0, stats.audioLossRate);
    json["iPacketDelay"] = delay;
    Post(Widen(stats.uid), 11, &json);
}

void CAGEngineEventHandler::onRemoteAudioStateChanged(agsdk::uid_t uid, int state, int reason, int elapsed) {
    KIV_LOG(1, "CAGEngineEventHandler::onRemoteAudioStateChanged uid:%u, state:%d, reason:%d, elapsed:%d", uid, state,
            reason, elapsed);
    // Only this pair of state and reason posts code 7; other changes are just logged.
    if (state == 2 && reason == 0) Post(Widen(uid), 7);
}

// States 0 and 1 both give code 16 and state 3 gives 15. Any other state, such as 2, is dropped
// without a log line.
void CAGEngineEventHandler::onLocalMediaState1(void*, int, int state) {
    if (state == 0 || state == 1) Post(OwnUid(), 16);
    else if (state == 3) Post(OwnUid(), 15);
}

// Same state mapping as onLocalMediaState1, with codes 17 and 14.
void CAGEngineEventHandler::onLocalMediaState2(void*, int, int state) {
    if (state == 0 || state == 1) Post(OwnUid(), 17);
    else if (state == 3) Post(OwnUid(), 14);
}

// The per-speaker array is ignored; just the total is stored in the wrapper.
void CAGEngineEventHandler::onAudioVolumeIndication(const agsdk::AudioVolumeInfo*, unsigned count, int totalVolume) {
    KIV_LOG(1, "CAGEngineEventHandler::onAudioVolumeIndication speakerNumber:%u, totalVolume:%d", count, totalVolume);
    if (auto wrapper = CAGEngineWrapper::Peek()) wrapper->SetTotalVolume(totalVolume);
}

void CAGEngineEventHandler::onVideoStopped() { KIV_LOG(1, "CAGEngineEventHandler::onVideoStopped"); }

void CAGEngineEventHandler::onFirstLocalVideoFrame(int width, int height, int elapsed) {
    KIV_LOG(1, "CAGEngineEventHandler::onFirstLocalVideoFrame! width:%d, height:%d, elapsed:%d", width, height, elapsed);
}

// Code 12 reports the first published local video frame; onFirstLocalAudioFramePublished posts 13
// for audio.
void CAGEngineEventHandler::onFirstLocalVideoFramePublished(int elapsed) {
    KIV_LOG(1, "CAGEngineEventHandler::onFirstLocalVideoFramePublished elapsed:%d", elapsed);
    Post(OwnUid(), 12);
}

void CAGEngineEventHandler::onFirstRemoteVideoDecoded(agsdk::uid_t uid, int width, int height, int elapsed) {
    KIV_LOG(1, "CAGEngineEventHandler::onFirstRemoteVideoDecoded! uid:%u, width:%d, height:%d, elapsed:%d", uid, width,
            height, elapsed);
    Json::Value json(Json::objectValue);
    // The class is taken from the width alone, so 1280x720 gives 3 and 640x360 gives 2.
    json["iVideoResolution"] = ResolutionClass(width);
    Post(Widen(uid), 6, &json);
}

// Logged only, since onFirstRemoteVideoDecoded already posts code 6 for the user's first picture.
void CAGEngineEventHandler::onFirstRemoteVideoFrame(agsdk::uid_t uid, int width, int height, int elapsed) {
    KIV_LOG(1, "CAGEngineEventHandler::onFirstRemoteVideoFrame uid:%u, width:%d, height:%d, elapsed:%d", uid, width,
            height, elapsed);
}

// Mute and enable changes of remote users are logged here and in the next two callbacks, with no
// event.
void CAGEngineEventHandler::onUserMuteAudio(agsdk::uid_t uid, bool muted) {
    KIV_LOG(1, "CAGEngineEventHandler::onUserMuteAudio uid:%u, muted:%d", uid, muted ? 1 : 0);
}

void CAGEngineEventHandler::onUserMuteVideo(agsdk::uid_t uid, bool muted) {
    KIV_LOG(1, "CAGEngineEventHandler::onUserMuteVideo uid:%u, muted:%d", uid, muted ? 1 : 0);
}

void CAGEngineEventHandler::onUserEnableVideo(agsdk::uid_t uid, bool enabled) {
    KIV_LOG(1, "CAGEngineEventHandler::onUserEnableVideo uid:%u, enabled:%d", uid, enabled ? 1 : 0);
}

void CAGEngineEventHandler::onAudioDeviceStateChanged(const char* deviceId, int type, int state) {
    KIV_LOG(1, "CAGEngineEventHandler::onAudioDeviceStateChanged deviceId:%s, type:%d, state:%d",
            ForLog(deviceId).c_str(), type, state);
}

void CAGEngineEventHandler::onCameraReady() { KIV_LOG(1, "CAGEngineEventHandler::onCameraReady"); }

void CAGEngineEventHandler::onFirstRemoteAudioDecoded(agsdk::uid_t uid, int elapsed) {
    KIV_LOG(1, "CAGEngineEventHandler::onFirstRemoteAudioDecoded uid:%u, elapsed:%d", uid, elapsed);
}

// Posts code 6 as onFirstRemoteVideoDecoded does, so one user can cause that code more than once.
void CAGEngineEventHandler::onRemoteVideoStateChanged(agsdk::uid_t uid, int state, int reason, int elapsed) {
    KIV_LOG(1, "CAGEngineEventHandler::onRemoteVideoStateChanged uid:%u, state:%d, reason:%d, elapsed:%d", uid, state,
            reason, elapsed);
    if (state == 2 && reason == 0) {
        Json::Value json(Json::objectValue);
        // This callback carries no picture size, so a fixed 480 is used and the event always
        // reports class 2.
        json["iVideoResolution"] = ResolutionClass(480);
        Post(Widen(uid), 6, &json);
    }
}

void CAGEngineEventHandler::onFirstLocalAudioFramePublished(int elapsed) {
    KIV_LOG(1, "CAGEngineEventHandler::onFirstLocalAudioFramePublished elapsed:%d", elapsed);
    Post(OwnUid(), 13);
}

// Maps relay state 4 to code 20, 2 to 18 and 0 to 19; other states are neither logged nor posted.
// The event's JSON carries the URL as received, while the log gets the form shortened by UrlForLog
// and masked by ForLog.
void CAGEngineEventHandler::onRtmpStreamingStateChanged(const char* url, int state, int errCode) {
    std::string text = url ? url : "";
    Json::Value json(Json::objectValue);
    json["url"] = text;
    json["state"] = state;
    json["error"] = errCode;
    std::string logged = ForLog(KIVUtility::UrlForLog(text));
    if (state == 4) {
        KIV_LOG(1, "旁路推流失败，onRtmpStreamingStateChanged url:%s，错误码：%d", logged.c_str(), errCode);
        Post(OwnUid(), 20, &json);
    } else if (state == 2) {
        KIV_LOG(1, "旁路推流成功，onRtmpStreamingStateChanged url:%s，错误码：%d", logged.c_str(), errCode);
        Post(OwnUid(), 18, &json);
    } else if (state == 0) {
        KIV_LOG(1, "旁路推流停止，onRtmpStreamingStateChanged url:%s，错误码：%d", logged.c_str(), errCode);
        Post(OwnUid(), 19, &json);
    }
}

void CAGEngineEventHandler::onRtmpStreamingEvent(const char* url, int eventCode) {
    KIV_LOG(1, "onRtmpStreamingEvent url:%s event code:%d", ForLog(KIVUtility::UrlForLog(url ? url : "")).c_str(),
            eventCode);
}

// Only state 5 has an effect beyond the log line.
void CAGEngineEventHandler::onConnectionStateChanged(int state, int reason) {
    KIV_LOG(1, "CAGEngineEventHandler::onConnectionStateChanged state:%d, reason:%d", state, reason);
    if (state != 5) return;
    auto wrapper = CAGEngineWrapper::Peek();
    // Any non-zero join state ends the watchdog's wait, so the failure reported here is not
    // followed by a timeout event for the same join.
    if (wrapper) wrapper->SetJoinState(2);
    Json::Value json(Json::objectValue);
    json["reason"] = reason;
    // The uid comes from the wrapper peeked at above, not from OwnUid, so the join state and the
    // uid belong to the same wrapper.
    Post(wrapper ? Widen(wrapper->GetUid()) : 0, 2, &json);
}

// Feeds the same list as onUserJoined, so a uid added here shares the grid and the count with
// remote users. The relay changes only when UpdateRelayLayout runs.
void CAGEngineEventHandler::AddRelayUser(unsigned int uid) {
    std::lock_guard<std::mutex> lock(m_mutexUid);
    m_listUid.push_back(uid);
    m_iUidCount = static_cast<int>(m_listUid.size());
}

void CAGEngineEventHandler::RemoveRelayUser(unsigned int uid) {
    std::lock_guard<std::mutex> lock(m_mutexUid);
    m_listUid.remove(uid);
    m_iUidCount = static_cast<int>(m_listUid.size());
}

// The count is rewritten under the lock at every change of the list, so it equals the list's size.
int CAGEngineEventHandler::GetUidCount() {
    std::lock_guard<std::mutex> lock(m_mutexUid);
    return m_iUidCount;
}

// Rebuilds the relay's grid from the current users. It works on copies taken under the lock, so
// users may come and go while the engine is being called.
void CAGEngineEventHandler::UpdateRelayLayout() {
    std::vector<unsigned int> uids;
    std::string url;
    {
        std::lock_guard<std::mutex> lock(m_mutexUid);
        uids.assign(m_listUid.begin(), m_listUid.end());
        url = m_strRelayUrl;
    }
    const int n = static_cast<int>(uids.size());
    // Does nothing without users, with transcoding off or with no relay URL.
    if (n == 0 || !m_bRelayTranscoding || url.empty()) return;
    auto wrapper = CAGEngineWrapper::Peek();
    if (!wrapper) return;
    // The layout below holds only a pointer into this vector, so the vector has to live until
    // SetRelayLayout has returned.
    std::vector<agsdk::RelayUser> users = PlaceRelayUsers(uids);
    agsdk::RelayLayout layout;
    // The canvas has to match the 640 and 480 that PlaceRelayUsers divides into cells.
    layout.width = 640;
    layout.height = 480;
    layout.userCount = static_cast<unsigned>(users.size());
    layout.users = users.data();
    wrapper->SetRelayLayout(layout);
    // The relay is removed and added again after the new layout is in place, so it restarts with
    // that layout. Adding it first would leave the old relay under the same URL.
    wrapper->RemoveRtmpRelay(url);
    wrapper->AddRtmpRelay(url, true);
}

// Picks the smallest column count, up to 5, whose grid of at most as many rows as columns holds
// all users. Two users give 2 columns and 1 row, three give 2 by 2, five give 3 columns and 2
// rows.
std::vector<agsdk::RelayUser> CAGEngineEventHandler::PlaceRelayUsers(const std::vector<unsigned int>& uids) {
    const int n = static_cast<int>(uids.size());
    // The 5 by 5 default stays when no grid fits: 26 users get 25 cells and the last uid is left
    // out. It also stays for an empty list, which then yields no cells.
    int cols = 5, rows = 5;
    bool found = false;
    for (int c = 1; c <= 5 && !found; ++c) {
        for (int r = 1; r <= c; ++r) {
            // Enough cells, and one row fewer would not be enough. For 5 users and 3 columns, 2
            // rows pass since 6 >= 5 and 3 < 5.
            if (r * c >= n && (r - 1) * c < n) {
                cols = c;
                rows = r;
                found = true;
                break;
            }
        }
    }
    // More users than cells: only the cells there are (never past the grid).
    const int cells = std::min(n, cols * rows);
    // Integer division can leave a thin strip unused: 3 columns are 213 wide and cover 639 of 640
    // pixels.
    const int cellWidth = 640 / cols, cellHeight = 480 / rows;
    std::vector<agsdk::RelayUser> users(static_cast<size_t>(cells));
    for (int i = 0; i < cells; ++i) {
        users[i].uid = uids[i];
        // Cells fill row by row in list order. In a grid of 3 columns and 2 rows, index 4 lies at
        // column 1, row 1, so x is 213 and y is 240.
        users[i].x = (i % cols) * cellWidth;
        users[i].y = (i / cols) * cellHeight;
        users[i].width = cellWidth;
        users[i].height = cellHeight;
        // Cells do not overlap, so all of them can share one layer at full opacity.
        users[i].zOrder = 1;
        users[i].alpha = 1.0;
    }
    return users;
}
