/*
 * Wires a display sink, a renderer and a decoder into one play and takes them apart again.
 * StartPlay makes fresh elements, gives them the same play id and publishes them before starting
 * them. The other calls work on a snapshot, whose shared pointers keep the elements alive for the
 * length of the call even if the play is stopped meanwhile.
 */
#include "framework/LocalMediaLinker.h"

#include "common/KIVLog.h"
#include "framework/VodTimings.h"

CLocalMediaLinker::CLocalMediaLinker(EventCallback onEvent) : CPlayLinker("CLocalMediaLinker", std::move(onEvent)) {}

CLocalMediaLinker::~CLocalMediaLinker() { StopPlay(); }

int CLocalMediaLinker::StartPlay(const std::string& path, long long window) {
    KIV_LOG(1, "CLocalMediaLinker::StartPlay %s\n", path.c_str());
    const EventCallback report = Reporter();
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
    // Published before the start, so that a stop or a query arriving during it already finds these
    // elements.
    Publish(e);
    return StartElements(e);
}

int CLocalMediaLinker::StopPlay() {
    const Elements e = Snapshot();
    if (!BeginStop(e)) return 0;
    // The decoder feeds the renderer, so it is stopped and waited for first. Each wait has its own
    // limit of stopWaitMs, so the three can add up.
    if (e.decoder) e.decoder->Stop();
    const auto wait = std::chrono::milliseconds(VodTimings::Get().stopWaitMs);
    if (e.decoder) {
        e.decoder->WaitRunEnd(wait);
        e.decoder->ReleaseOwner();
    }
    if (e.display) e.display->WaitRunEnd(wait);
    if (e.audio) e.audio->WaitRunEnd(wait);
    return FinishStop();
}

int CLocalMediaLinker::Seek(long long ms) {
    KIV_LOG(1, "CLocalMediaLinker::Seek 1\n");
    const Elements e = Snapshot();
    if (!e.decoder || !e.display || !e.audio) return -1;
    // A place before the start: refused, nothing touched (one past the end plays out).
    if (ms < 0) return -1;
    return SeekElements(e, ms);
}

long long CLocalMediaLinker::QueryPosition() {
    const Elements e = Snapshot();
    return e.audio ? e.audio->GetPlayPosition() : 0;
}

long long CLocalMediaLinker::QueryLength() {
    const Elements e = Snapshot();
    return e.decoder ? e.decoder->GetDuration() : 0;
}

void CLocalMediaLinker::SetOwnPlayId(int id, const Elements& e) {
    if (e.decoder) e.decoder->SetPlayId(id);
}
