// One VOD play: builds and owns its four elements (HLS downloader, TS decoder, display sink,
// DirectSound renderer), drives them for the manager and routes their events to the owner
// callback it was made with.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/HLSDownloader.h"
#include "framework/PlayLinker.h"
#include "framework/TsFileDecoder.h"

class CVodHLSLinker : public CPlayLinker<CTsFileDecoder> {
public:
    struct Owner {
        std::function<void(int playId, int event)> onEvent;  // any thread
        std::function<bool()> hidePlay;
    };

    // `localDir`: the play's own download folder. `fetcher`: the downloads (libcurl when null).
    CVodHLSLinker(Owner owner, std::string localDir, std::unique_ptr<IUrlFetcher> fetcher = nullptr);
    ~CVodHLSLinker() override;

    int StartPlay(const std::string& url, long long window);
    // Stops every element and waits (bounded) for their threads; no event comes from this play
    // once it returned. The owner's callback may call it for its own play.
    int StopPlay();
    // -1 and nothing touched for a position outside the playlist.
    int Seek(long long ms);
    long long QueryPosition();
    long long QueryLength();
    int Clear();

private:
    struct VodElements : Elements {
        std::shared_ptr<CHLSDownloader> downloader;
    };
    VodElements SnapshotAll();
    void SetOwnPlayId(int id, const Elements& e) override;

    std::function<bool()> m_hidePlay;
    std::string m_strLocalDir;
    std::unique_ptr<IUrlFetcher> m_pFetcher;
    std::shared_ptr<CHLSDownloader> m_spDownloader;  // under m_mutexElements
};
