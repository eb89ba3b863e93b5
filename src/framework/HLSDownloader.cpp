/*
 * Fetches an HLS playlist, then downloads its segments into a local folder while a player reads
 * them from there. Start fills the segment list on the caller's thread and must finish before run
 * begins, because run reads that list without the lock. Two cursors share the list: m_itDownload
 * for run, and m_itPlay for GetTsFile, MoveNext and Seek. The cursors, the seek state and the list
 * of finished files are exchanged under m_mutexDownloader, which is released during downloads so
 * that the player never waits for the network.
 */
#include "framework/HLSDownloader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/VodTimings.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Creates the folder and its missing parents; true when it exists afterwards.
bool MakeFolders(const std::string& dir) {
    // Creates each part that ends in a slash: "/a/b/" makes "/a" and then "/a/b". The last folder
    // is created only because the constructor appends the trailing slash.
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also reported for a plain file of that name, so the result is confirmed to be a
    // directory.
    struct stat info {};
    return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The whole file, when it holds 1 to `maxBytes` bytes.
bool ReadWhole(const std::string& path, long long maxBytes, std::string& text) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_size <= 0 || info.st_size > maxBytes) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.resize(static_cast<size_t>(info.st_size));
    in.read(text.data(), info.st_size);
    // Cuts the text to what was really read, in case the file shrank after its size was taken.
    text.resize(static_cast<size_t>(in.gcount()));
    return !text.empty();
}

}  // namespace

CHLSDownloader::CHLSDownloader(std::string localDir, std::unique_ptr<IUrlFetcher> fetcher, EventCallback onEvent)
    : m_strLocalDir(std::move(localDir)), m_pFetcher(std::move(fetcher)) {
    if (!m_strLocalDir.empty() && m_strLocalDir.back() != '/') m_strLocalDir += '/';
    if (onEvent) m_onEvent.Set(std::move(onEvent));
}

CHLSDownloader::~CHLSDownloader() {
    Clear();
    KIV_LOG(1, "CHLSDownloader::~CHLSDownloader()\n");
}

int CHLSDownloader::Start(const std::string& url) {
    // Emptied before the first check, so a failed Start leaves no segments of an earlier playlist.
    m_vecTsObjects.clear();
    m_itPlay = 0;
    m_llTotalMs = 0;
    if (!StartsWith(url, "https://") && !StartsWith(url, "http://")) return -1;
    m_strM3u8Url = url;
    if (!MakeFolders(m_strLocalDir)) {
        KIV_LOG(0, "CHLSDownloader::Start cannot create %s\n", m_strLocalDir.c_str());
        return -1;
    }
    const std::string playlist = m_strLocalDir + kPlaylistName;
    std::string text;
    // The API call waits for this fetch: a server that trickles it cannot hold the call longer.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(VodTimings::Get().playlistTimeoutMs);
    const auto late = [deadline] { return std::chrono::steady_clock::now() > deadline; };
    const long long maxBytes = VodSettings::Get().playlistMaxBytes;
    if (!m_pFetcher || m_pFetcher->Download(url, playlist, late, maxBytes) != 0 || !ReadWhole(playlist, maxBytes, text)) {
        KIV_LOG(0, "CHLSDownloader::Start cannot fetch %s\n", KIVUtility::UrlForLog(url).c_str());
        return -1;
    }
    int targetDuration = 0;
    std::string variant;
    HlsM3u8Parser(url).ParseM3u8Data(text, m_vecTsObjects, targetDuration, variant);
    // Each duration is cut to whole milliseconds before it is added, as Seek does, so the total
    // equals the end of the last segment there.
    for (const ts_object& ts : m_vecTsObjects) m_llTotalMs += static_cast<long long>(ts.duration * 1000);
    m_itPlay = 0;
    return 0;
}

int CHLSDownloader::StartThread(const std::shared_ptr<CHLSDownloader>& self) {
    return StartInPool(std::static_pointer_cast<CKIVThread>(self));
}

int CHLSDownloader::Stop() {
    CKIVThread::Stop();
    return 0;
}

// Turns "a/b/seg7.ts?k=x/y" into "seg7.ts"; the query goes first, since a slash inside it would be
// taken for the last one. An address without a slash is used whole, because npos + 1 wraps to 0.
// An empty result means the name is refused, as it could lead outside the folder.
std::string CHLSDownloader::LocalName(const std::string& url) {
    // The query (a token, say) is no part of the file's name and never reaches the disk.
    const std::string_view path = HlsM3u8Parser::WithoutQuery(url);
    const std::string name(path.substr(path.rfind('/') + 1));
    if (name.empty() || name == "." || name == ".." || name.find_first_of("\\:") != std::string::npos) return "";
    return name;
}

// The caller must hold m_mutexDownloader.
bool CHLSDownloader::DownloadedLocked(const std::string& path) const {
    return std::find(m_listDownloaded.begin(), m_listDownloaded.end(), path) != m_listDownloaded.end();
}

// Sleeps in slices so that a stop is noticed within about 20 ms: 50 ms becomes 20, 20 and 10.
// False means a stop was requested.
bool CHLSDownloader::SleepUnlessStopped(int ms) {
    constexpr int kSliceMs = 20;
    for (int left = ms; left > 0 && !IsStop(); left -= kSliceMs) Sleep(std::min(left, kSliceMs));
    return !IsStop();
}

void CHLSDownloader::run() {
    {
        std::lock_guard<std::mutex> lock(m_mutexDownloader);
        m_itDownload = 0;
    }
    const size_t count = m_vecTsObjects.size();
    while (!IsStop()) {
        size_t index;
        {
            std::lock_guard<std::mutex> lock(m_mutexDownloader);
            // Takes over the seek under the lock, so downloading continues at the segment the
            // player needs next.
            if (m_bSeeking) {
                m_itDownload = m_itPlay;
                m_bSeeking = false;
            }
            if (m_listDownloaded.size() >= count) break;  // every segment is on disk
            index = m_itDownload;
        }
        // The end was reached with segments still missing, which happens after a forward seek.
        // With ten segments, 0 and 1 on disk and a seek to 6, the loop fetches 6 to 9, wraps to 0,
        // skips the two it has and fetches 2 to 5.
        if (index >= count) {
            if (!SleepUnlessStopped(VodTimings::Get().endOfListMs)) break;
            std::lock_guard<std::mutex> lock(m_mutexDownloader);
            if (!m_bSeeking) m_itDownload = 0;
            continue;
        }
        const ts_object& ts = m_vecTsObjects[index];
        const std::string name = LocalName(ts.ts_url);
        const std::string path = m_strLocalDir + name;
        bool have;
        {
            std::lock_guard<std::mutex> lock(m_mutexDownloader);
            have = !name.empty() && DownloadedLocked(path);
        }
        if (!have) {
            // A name that is no plain file inside the folder is never written: a failed download.
            const int result = name.empty() ? -1
                                            : m_pFetcher->Download(ts.ts_url, path, [this] { return IsStop(); },
                                                                   VodSettings::Get().segmentMaxBytes);
            if (result == 0) {
                // Listed before the stop check: a file on disk that Clear does not know of would
                // stay behind, and its folder with it.
                std::lock_guard<std::mutex> lock(m_mutexDownloader);
                m_listDownloaded.push_back(path);
            }
            // Checked before the result, so a download cut short by Stop is not reported as a
            // failure.
            if (IsStop()) break;
            if (result != 0) {
                KIV_LOG(0, "CHLSDownloader::run download failed %s\n", KIVUtility::UrlForLog(ts.ts_url).c_str());
                m_onEvent(m_iPlayId.load(), kEventDownloadFailed);
                SleepUnlessStopped(VodTimings::Get().downloadRetryMs);
                continue;  // the same segment again (unless a seek moved on meanwhile)
            }
        }
        std::lock_guard<std::mutex> lock(m_mutexDownloader);
        // A seek meanwhile restarts from the new play position at the next pass.
        if (!IsStop() && !m_bSeeking) m_itDownload = index + 1;
    }
}

// The target is the first segment whose end lies beyond ms. With segments of 4 s, 9000 gives index
// 2 (ends 4000, 8000, 12000), and so does 8000, since a boundary belongs to the segment that
// follows it.
int CHLSDownloader::Seek(long long ms) {
    if (!CanSeek(ms)) return -1;
    std::lock_guard<std::mutex> lock(m_mutexDownloader);
    // Makes the generations handed out by GetTsFile before this seek stale, so MoveNext ignores
    // them.
    ++m_uSeekGeneration;
    m_bSeeking = true;
    long long end = 0;
    for (size_t i = 0; i < m_vecTsObjects.size(); ++i) {
        end += static_cast<long long>(m_vecTsObjects[i].duration * 1000);
        if (end > ms) {
            m_itPlay = i;
            break;
        }
    }
    // With every segment on disk run leaves its loop, and nothing would clear the flag afterwards;
    // IsSeeking would stay true.
    if (!m_vecTsObjects.empty() && m_listDownloaded.size() >= m_vecTsObjects.size()) m_bSeeking = false;
    return 0;
}

// The caller passes the generation it got from GetTsFile with the segment it has finished. If a
// seek came in between, advancing would skip the segment just sought, so the call does nothing and
// still answers 0.
int CHLSDownloader::MoveNext(unsigned generation) {
    std::lock_guard<std::mutex> lock(m_mutexDownloader);
    if (generation == m_uSeekGeneration && m_itPlay < m_vecTsObjects.size()) ++m_itPlay;
    return 0;
}

// An empty path has two meanings: with isLast true the play cursor is past the end, with isLast
// false the segment is not available yet and the caller can ask again. isLast is therefore not set
// together with the final segment's own path.
std::string CHLSDownloader::GetTsFile(long long& startMs, bool& isLast, unsigned& generation) {
    std::lock_guard<std::mutex> lock(m_mutexDownloader);
    startMs = 0;
    isLast = false;
    generation = m_uSeekGeneration;
    if (m_itPlay >= m_vecTsObjects.size()) {
        isLast = true;
        return "";
    }
    const std::string name = LocalName(m_vecTsObjects[m_itPlay].ts_url);
    const std::string path = m_strLocalDir + name;
    if (name.empty() || !DownloadedLocked(path)) return "";
    double seconds = 0;
    for (size_t i = 0; i < m_itPlay; ++i) seconds += m_vecTsObjects[i].duration;
    startMs = static_cast<long long>(seconds * 1000);
    return path;
}

bool CHLSDownloader::IsSeeking() {
    std::lock_guard<std::mutex> lock(m_mutexDownloader);
    return m_bSeeking;
}

unsigned CHLSDownloader::SeekGeneration() {
    std::lock_guard<std::mutex> lock(m_mutexDownloader);
    return m_uSeekGeneration;
}

int CHLSDownloader::Clear() {
    KIV_LOG(1, "CHLSDownloader::Clear 1\n");
    // The thread is stopped and awaited before the files are deleted, as a running download could
    // add another. The wait is bounded; when it expires this is logged and the deletion goes
    // ahead.
    CKIVThread::Stop();
    if (!WaitRunEnd(std::chrono::milliseconds(VodTimings::Get().clearWaitMs))) KIV_LOG(1, "wait too long!!!\n");
    KIV_LOG(1, "CHLSDownloader::Clear 2\n");
    {
        std::lock_guard<std::mutex> lock(m_mutexDownloader);
        for (const std::string& path : m_listDownloaded) std::remove(path.c_str());
        m_listDownloaded.clear();
    }
    // With an empty folder name the playlist path would be relative to the working directory, and
    // a file there could be deleted.
    if (!m_strLocalDir.empty()) {
        std::remove((m_strLocalDir + kPlaylistName).c_str());
        ::rmdir(m_strLocalDir.c_str());  // only when nothing else is left in it
    }
    KIV_LOG(1, "CHLSDownloader::Clear 3\n");
    return 0;
}
