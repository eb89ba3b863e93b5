// One live video play: an RTMP pull source, the video decoder pulling from it and a display sink
// drawing into the host's window. The pipeline builds, starts, stops and reports: the events of
// its source, its connection and its display reach its owner as (play id, event).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/SyncCallback.h"

class CAVRtmpRecvSource;
class CVideoDecodeProcessor;
class CVideoDisplaySink;

class CVideoPipeline {
public:
    // (play id, event); called on the connection's, the decoder's and the display's threads.
    using Owner = std::function<void(int, int)>;

    explicit CVideoPipeline(Owner owner = {});
    ~CVideoPipeline();
    CVideoPipeline(const CVideoPipeline&) = delete;
    CVideoPipeline& operator=(const CVideoPipeline&) = delete;

    // New source, decoder and display sink, linked: 0, or -1 when one is missing.
    int Init();
    int StartPlay(const std::string& url, long long window);
    int StopPlay();
    void SetPlayId(int id);
    int GetPlayId();
    bool IsPlaying();
    // Stops what runs and drops the sink, the decoder and the source.
    void Release();
    // No owner callback after this returns (the reports come through the source's route and the
    // display's owner, which this closes for good); not to be called under a lock the owner's
    // callback takes.
    void ReleaseOwner();

    std::shared_ptr<CVideoDecodeProcessor> GetProcessor();
    std::shared_ptr<CVideoDisplaySink> GetSink();

    // An event of the source or the connection.
    void EventCallback(int event);

private:
    void Report(int id, int event) {
        if (m_owner) m_owner(id, event);
    }

    int m_nPlayId = -1;  // guarded by m_mutex
    std::shared_ptr<CAVRtmpRecvSource> m_spReceiver;
    std::shared_ptr<CVideoDecodeProcessor> m_spProcessor;
    std::shared_ptr<CVideoDisplaySink> m_spSink;
    std::mutex m_mutex;  // m_bPlaying, the play id and the three parts
    bool m_bPlaying = false;
    bool m_bOwnerReleased = false;  // a display made after ReleaseOwner reports nothing either

    // What the source hands its connections: a route into EventCallback that they share, since
    // a connection may report after this pipeline is gone. ReleaseOwner resets it.
    std::function<void(int)> SourceEvents() const;

    const Owner m_owner;
    const std::shared_ptr<SyncCallback<void(int)>> m_spSourceEvents = std::make_shared<SyncCallback<void(int)>>();
};
