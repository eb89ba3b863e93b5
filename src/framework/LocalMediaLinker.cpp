#include "framework/LocalMediaLinker.h"

#include "common/DataBufferMgr.h"
#include "common/KIVLog.h"
#include "framework/VodTimings.h"

CLocalMediaLinker::CLocalMediaLinker(EventCallback onEvent) : m_onEvent(std::move(onEvent)) {}

CLocalMediaLinker::~CLocalMediaLinker() { StopPlay(); }

CLocalMediaLinker::Elements CLocalMediaLinker::Snapshot() {
    std::lock_guard<std::mutex> lock(m_mutexElements);
    return {m_spDisplaySink, m_spAudioVodPlayer, m_spMediaDecoder};
}

int CLocalMediaLinker::StartPlay(const std::string& path, long long window) {
    KIV_LOG(1, "CLocalMediaLinker::StartPlay %s\n", path.c_str());
    // The elements report through copies of the owner's callback, never through this linker.
    const EventCallback onEvent = m_onEvent;
    auto report = [onEvent](int id, int event) {
        if (onEvent) onEvent(id, event);
    };
    const int id = m_iPlayId.load();
    Elements e;
    e.display = std::make_shared<CVideoDisplaySink>();
    e.display->Init(window, CVideoDisplaySink::kOwnerLocalMedia);
    e.display->SetPlayId(id);
    e.audio = std::make_shared<CAudioVodPlayer>(report);
    e.audio->SetPlayId(id);
    e.decoder = std::make_shared<CLocalMediaDecoder>(report);
    e.decoder->SetInput(e.display, e.audio, path);
    e.decoder->SetPlayId(id);
    {
        std::lock_guard<std::mutex> lock(m_mutexElements);
        m_spDisplaySink = e.display;
        m_spAudioVodPlayer = e.audio;
        m_spMediaDecoder = e.decoder;
    }
    e.display->StartThread(e.display);
    e.audio->StartThread(e.audio);
    e.decoder->StartThread(e.decoder);
    KIV_LOG(1, "CLocalMediaLinker::StartPlay 2\n");
    return 0;
}

int CLocalMediaLinker::StopPlay() {
    if (m_bStopped.exchange(true)) return 0;
    KIV_LOG(1, "CLocalMediaLinker::StopPlay 1\n");
    const Elements e = Snapshot();
    if (e.audio) e.audio->Stop();
    if (e.display) e.display->Stop();
    if (e.decoder) e.decoder->Stop();
    const auto wait = std::chrono::milliseconds(VodTimings::Get().stopWaitMs);
    if (e.decoder) {
        e.decoder->WaitRunEnd(wait);
        e.decoder->ReleaseOwner();
    }
    if (e.display) e.display->WaitRunEnd(wait);
    if (e.audio) e.audio->WaitRunEnd(wait);
    KIV_LOG(1, "CLocalMediaLinker::StopPlay 2\n");
    CDataBufferMgr::GetInstance()->FreeAll();
    return 0;
}

int CLocalMediaLinker::Pause() {
    KIV_LOG(1, "CLocalMediaLinker::Pause 1\n");
    const Elements e = Snapshot();
    if (e.display) e.display->Pause();
    if (e.audio) e.audio->Pause();
    if (e.decoder) e.decoder->Pause();
    m_bPaused = true;
    KIV_LOG(1, "CLocalMediaLinker::Pause 1\n");
    return 0;
}

int CLocalMediaLinker::Resume() {
    KIV_LOG(1, "CLocalMediaLinker::Resume 1\n");
    const Elements e = Snapshot();
    m_bPaused = false;
    if (e.display) e.display->Resume();
    if (e.audio) e.audio->Resume();
    if (e.decoder) e.decoder->Resume();
    KIV_LOG(1, "CLocalMediaLinker::Resume 1\n");
    return 0;
}

int CLocalMediaLinker::Seek(long long ms) {
    KIV_LOG(1, "CLocalMediaLinker::Seek 1\n");
    const Elements e = Snapshot();
    if (!e.decoder || !e.display || !e.audio) return -1;
    // A place before the start: refused, nothing touched (one past the end plays out).
    if (ms < 0) return -1;
    e.decoder->Seek(ms);
    e.display->Seek(ms);
    e.audio->Seek(ms);
    if (m_bPaused) {
        e.display->Resume();
        e.display->Pause();
    }
    KIV_LOG(1, "CLocalMediaLinker::Seek 2\n");
    return 0;
}

long long CLocalMediaLinker::QueryPosition() {
    const Elements e = Snapshot();
    return e.audio ? e.audio->GetPlayPosition() : 0;
}

long long CLocalMediaLinker::QueryLength() {
    const Elements e = Snapshot();
    return e.decoder ? e.decoder->GetDuration() : 0;
}

int CLocalMediaLinker::SetPlayId(int id) {
    m_iPlayId = id;
    const Elements e = Snapshot();
    if (e.decoder) e.decoder->SetPlayId(id);
    if (e.display) e.display->SetPlayId(id);
    if (e.audio) e.audio->SetPlayId(id);
    return 0;
}

bool CLocalMediaLinker::IsPlayFinished() {
    const Elements e = Snapshot();
    return (!e.display || e.display->GetListSize() == 0) && (!e.audio || e.audio->GetListSize() == 0);
}
