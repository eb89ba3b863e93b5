// Turns an HLS playlist URL into local transport-stream files: Start fetches and parses the
// playlist once; the download thread (worker pool) then fetches the segments in order into the
// play's folder, starting again from the play position after a seek. The TS decoder asks for
// the local file of the segment to play next and tells the downloader when to move on.
//
// Events go to the owner callback given at construction: (play id, 1) for every failed segment
// download. The owner calls ReleaseOwner before it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/KIVThread.h"
#include "common/SyncCallback.h"
#include "common/WakeSignal.h"
#include "framework/HlsM3u8Parser.h"
#include "framework/KIVElement.h"
#include "platform/UrlDownload.h"

class CHLSDownloader : public CKIVElement, public CKIVThread {
public:
    static constexpr int kEventDownloadFailed = 1;
    static constexpr const char* kPlaylistName = "download.m3u8";

    using EventCallback = std::function<void(int playId, int event)>;
    // `localDir` ends with '/'; it is created by Start and removed by Clear when empty.
    CHLSDownloader(std::string localDir, std::unique_ptr<IUrlFetcher> fetcher, EventCallback onEvent = nullptr);
    ~CHLSDownloader() override;

    // Fetches and parses the playlist. -1 for a URL that is not http(s) or a playlist that
    // cannot be fetched; the segment list is then empty.
    int Start(const std::string& url);
    int StartThread(const std::shared_ptr<CHLSDownloader>& self);
    // Asks the download thread to stop; a transfer under way is aborted.
    int Stop() override;
    void ReleaseOwner() { m_onEvent.Reset(); }

    // Whether `ms` lies within the playlist (0 to the total length).
    bool CanSeek(long long ms) const { return ms >= 0 && ms <= m_llTotalMs; }
    // Moves the play position to the segment holding `ms` in one step (the seek generation
    // moves on, so a MoveNext of the segment played before does not count). -1 out of range.
    int Seek(long long ms);
    // Advances the play position, unless a seek came after the GetTsFile that gave `generation`.
    int MoveNext(unsigned generation);
    // The local file of the segment to play next, or "" (not on disk yet, or the list is done:
    // then `isLast`); its start in ms; the seek generation it belongs to.
    std::string GetTsFile(long long& startMs, bool& isLast, unsigned& generation);
    bool IsSeeking();
    // Waits up to `timeout` for the next segment to land on disk (or for a seek); true when one
    // did since the last wait. For the one player of the segments, instead of polling GetTsFile.
    bool WaitForSegment(std::chrono::milliseconds timeout) { return m_segmentArrived.WaitFor(timeout); }
    // Ends that wait now (the player is stopping).
    void InterruptSegmentWait() { m_segmentArrived.Notify(); }
    // How many seeks there have been: what GetTsFile hands out as the generation.
    unsigned SeekGeneration();
    long long GetTotalMs() const { return m_llTotalMs; }
    void SetPlayId(int id) { m_iPlayId = id; }
    // Waits (bounded) for the download thread and deletes the play's files and folder.
    int Clear();

    // The segments of the playlist (fixed once Start returned).
    const std::vector<ts_object>& Segments() const { return m_vecTsObjects; }
    const std::string& LocalDir() const { return m_strLocalDir; }
    // The local file name of a segment URL: the last component of its path (without the query),
    // or "" when that is no plain file name (a backslash, a colon, "." or "..").
    static std::string LocalName(const std::string& url);

    void run() override;

private:
    bool DownloadedLocked(const std::string& path) const;
    // Sleeps up to `ms` in short slices; false when stopped meanwhile.
    bool SleepUnlessStopped(int ms);

    std::list<std::string> m_listDownloaded;
    std::string m_strM3u8Url;  // the playlist's address as given; nothing reads it back
    std::string m_strLocalDir;
    std::vector<ts_object> m_vecTsObjects;
    size_t m_itPlay = 0;      // index of the segment to play next
    size_t m_itDownload = 0;  // index of the segment to download next
    long long m_llTotalMs = 0;
    bool m_bSeeking = false;
    unsigned m_uSeekGeneration = 0;
    mutable std::mutex m_mutexDownloader;  // the positions, m_bSeeking, the generation, m_listDownloaded
    std::atomic<int> m_iPlayId{-1};
    std::unique_ptr<IUrlFetcher> m_pFetcher;
    SyncCallback<void(int, int)> m_onEvent;
    WakeSignal m_segmentArrived;  // rung when a segment lands and when a seek moves the play position
};
