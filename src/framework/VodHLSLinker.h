// One VOD play: builds and owns its four elements (HLS downloader, TS decoder, display sink,
// DirectSound renderer), drives them for the manager and routes their events to the owner
// callback it was made with.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/AudioVodPlayer.h"
#include "framework/HLSDownloader.h"
#include "framework/TsFileDecoder.h"
#include "framework/VideoDisplaySink.h"

class CVodHLSLinker {
public:
    struct Owner {
        std::function<void(int playId, int event)> onEvent;  // any thread
        std::function<bool()> hidePlay;
    };

    // `localDir`: the play's own download folder. `fetcher`: the downloads (libcurl when null).
    CVodHLSLinker(Owner owner, std::string localDir, std::unique_ptr<IUrlFetcher> fetcher = nullptr);
    ~CVodHLSLinker();

    int StartPlay(const std::string& url, long long window);
    // Stops every element and waits (bounded) for their threads; no event comes from this play
    // once it returned.
    int StopPlay();
    int Pause();
    int Resume();
    // -1 and nothing touched for a position outside the playlist.
    int Seek(long long ms);
    long long QueryPosition();
    long long QueryLength();
    int SetPlayId(int id);
    bool IsPlayFinished();
    // True the first time only: the end is reported once per play.
    bool TakeEndReport() { return !m_bEndReported.exchange(true); }
    int Clear();

private:
    struct Elements {
        std::shared_ptr<CHLSDownloader> downloader;
        std::shared_ptr<CVideoDisplaySink> display;
        std::shared_ptr<CAudioVodPlayer> audio;
        std::shared_ptr<CTsFileDecoder> decoder;
    };
    Elements Snapshot();

    Owner m_owner;
    std::string m_strLocalDir;
    std::unique_ptr<IUrlFetcher> m_pFetcher;
    std::mutex m_mutexElements;  // the element pointers, read by event threads
    std::shared_ptr<CHLSDownloader> m_spDownloader;
    std::shared_ptr<CVideoDisplaySink> m_spDisplaySink;
    std::shared_ptr<CAudioVodPlayer> m_spAudioVodPlayer;
    std::shared_ptr<CTsFileDecoder> m_spTsDecoder;
    std::atomic<bool> m_bPaused{false};
    std::atomic<int> m_iPlayId{-1};
    std::atomic<bool> m_bEndReported{false};
    std::atomic<bool> m_bStopped{false};
};
