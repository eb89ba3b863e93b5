#include "framework/VodHLSLinker.h"

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/VodTimings.h"

CVodHLSLinker::CVodHLSLinker(Owner owner, std::string localDir, std::unique_ptr<IUrlFetcher> fetcher)
    : CPlayLinker("CVodHLSLinker", std::move(owner.onEvent)),
      m_hidePlay(std::move(owner.hidePlay)),
      m_strLocalDir(std::move(localDir)),
      m_pFetcher(std::move(fetcher)) {
    if (!m_pFetcher) m_pFetcher = std::make_unique<CCurlFetcher>();
}

CVodHLSLinker::~CVodHLSLinker() {
    StopPlay();
    Clear();
}

CVodHLSLinker::VodElements CVodHLSLinker::SnapshotAll() {
    std::lock_guard<std::mutex> lock(m_mutexElements);
    return {SnapshotLocked(), m_spDownloader};
}

int CVodHLSLinker::StartPlay(const std::string& url, long long window) {
    KIV_LOG(1, "CVodHLSLinker::StartPlay %s\n", KIVUtility::UrlForLog(url).c_str());
    const EventCallback report = Reporter();
    const int id = m_iPlayId.load();
    VodElements e;
    e.downloader = std::make_shared<CHLSDownloader>(m_strLocalDir, std::move(m_pFetcher), report);
    e.downloader->SetPlayId(id);
    // A failed start leaves an empty list, which ends the play at once.
    e.downloader->Start(url);
    e.display = std::make_shared<CVideoDisplaySink>(CVideoDisplaySink::Owner{report, m_hidePlay});
    e.display->Init(window, CVideoDisplaySink::kOwnerVod);
    e.display->SetPlayId(id);
    e.audio = std::make_shared<CAudioVodPlayer>(report);
    e.audio->SetPlayId(id);
    e.decoder = std::make_shared<CTsFileDecoder>();
    e.decoder->SetSinks(e.display, e.audio, e.downloader);
    Publish(e, [&] { m_spDownloader = e.downloader; });
    e.downloader->StartThread(e.downloader);
    return StartElements(e);
}

int CVodHLSLinker::StopPlay() {
    const VodElements e = SnapshotAll();
    if (!BeginStop(e)) return 0;
    if (e.downloader) e.downloader->Stop();
    if (e.decoder) e.decoder->Stop();
    // Every thread ends after its current step (a transfer is aborted); wait for them, so that
    // nothing of this play runs or reports once StopPlay has returned.
    const auto wait = std::chrono::milliseconds(VodTimings::Get().stopWaitMs);
    if (e.decoder) e.decoder->WaitRunEnd(wait);
    if (e.downloader) e.downloader->WaitRunEnd(wait);
    if (e.display) {
        e.display->WaitRunEnd(wait);
        e.display->ReleaseOwner();
    }
    if (e.audio) e.audio->WaitRunEnd(wait);
    if (e.downloader) e.downloader->ReleaseOwner();
    return FinishStop();
}

int CVodHLSLinker::Seek(long long ms) {
    KIV_LOG(1, "CVodHLSLinker::Seek 1\n");
    const VodElements e = SnapshotAll();
    if (!e.downloader || !e.decoder || !e.display || !e.audio) return -1;
    // Out of range: nothing is touched.
    if (!e.downloader->CanSeek(ms)) return -1;
    // The downloader moves its play position (a new seek generation) in one step; the decoder
    // then takes the seek for that generation, and once its Seek returned nothing decoded
    // before reaches the sinks, so the sinks emptied next stay empty of the old position.
    e.downloader->Seek(ms);
    return SeekElements(e, ms);
}

long long CVodHLSLinker::QueryPosition() {
    const Elements e = Snapshot();
    const long long position = e.display ? e.display->GetPlayPosition() : 0;
    if (position > 0) return position;
    return e.audio ? e.audio->GetPlayPosition() : position;
}

long long CVodHLSLinker::QueryLength() {
    const VodElements e = SnapshotAll();
    return e.downloader ? e.downloader->GetTotalMs() : 0;
}

void CVodHLSLinker::SetOwnPlayId(int id, const Elements&) {
    const VodElements e = SnapshotAll();
    if (e.downloader) e.downloader->SetPlayId(id);
}

int CVodHLSLinker::Clear() {
    const VodElements e = SnapshotAll();
    if (e.downloader) e.downloader->Clear();
    return 0;
}
