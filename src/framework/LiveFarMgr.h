// Multi-stream play manager behind kiv::live playing: several live RTMP streams at once, each in
// an audio or a video pipeline under a play id from 1 to 65534. For audio it chooses among the
// lines (URLs of one stream on several servers) the host offers, avoiding those that started in
// the last seconds and then broke. It turns pipeline events into live events for the host and
// tells the dispatcher which ids are playing streams.
//
// Locks: the audio and the video mutex guard their play maps and pools; a pipeline's own lock
// is only ever taken after them. No pipeline is started, stopped or dropped under a map lock,
// since a pipeline's event path (which may be waited for while stopping it) takes these locks.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "kiv/kiv.h"

class CAudioPipeline;
class CVideoPipeline;

class CLiveFarMgr {
public:
    static std::shared_ptr<CLiveFarMgr> GetInstance();
    // Stops every play, then drops the manager.
    static void UnInstance();
    static void SetInstanceForTest(std::unique_ptr<CLiveFarMgr> instance);

    // Stopped pipelines kept for reuse, per kind.
    static constexpr size_t kPoolLimit = 100;
    static constexpr int kMaxPlayId = 65534;

    CLiveFarMgr() = default;
    virtual ~CLiveFarMgr();
    CLiveFarMgr(const CLiveFarMgr&) = delete;
    CLiveFarMgr& operator=(const CLiveFarMgr&) = delete;

    // A play id 1..65534, or -1.
    virtual int StartMultiPlay(kiv::enumMediaType type, Json::Value value, long long window);
    // The pipeline's StopPlay result; -1 when nothing was stopped. Id -1: every play of the type.
    virtual int StopMultiPlay(kiv::enumMediaType type, int id);
    // The line an audio play is playing, or -1.
    virtual int GetMultiPlayIndex(int id);
    // Posts the live event of a current play: 0, or -1 when the id is not one.
    int Callback(int id, int event);
    // True while `id` is a playing stream; live events of other ids never reach the host.
    virtual bool IsPlaying(int id);
    // Every stored line's last-success time becomes now.
    void UpdateLastRtmpUrlTs();
    // Stops and forgets every play and every pooled pipeline.
    void ClearRes();
    // Tests: the id the counter holds (the next play gets the one after it).
    void SetPlayIdCounterForTest(int value);

private:
    using AudioPtr = std::shared_ptr<CAudioPipeline>;
    using VideoPtr = std::shared_ptr<CVideoPipeline>;

    int StartAudio(const Json::Value& value, const std::vector<std::string>& urls);
    int StartVideo(const std::vector<std::string>& urls, long long window);
    // Starts `pipeline` on line `index`; on success the line's time and index are stored.
    bool StartLine(const AudioPtr& pipeline, const std::vector<std::string>& urls, int index);
    // A line started within the last seconds that is asked for again; `ts` is its stored time.
    bool RecentlyBroken(const std::string& url, long long& ts);
    int NextPlayId();
    // What a pipeline reports: its event for its id.
    void OnPipelineEvent(int id, int event);
    void PoolAudio(AudioPtr pipeline);
    void PoolVideo(VideoPtr pipeline);
    AudioPtr NewAudioPipeline();
    VideoPtr NewVideoPipeline();

    std::map<int, AudioPtr> m_mapAudio;
    std::list<AudioPtr> m_listAudioPool;
    std::mutex m_mutexAudio;
    std::map<int, VideoPtr> m_mapVideo;
    std::list<VideoPtr> m_listVideoPool;
    std::mutex m_mutexVideo;
    int m_iPlayId = 0;
    std::mutex m_mutexPlayId;
    int m_iVolume = 255;
    std::map<std::string, long long> m_mapLastSuccess;  // URL -> tick of its last successful start
    std::mutex m_mutexLastSuccess;
};
