// The part the on-demand plays (an HLS stream, a local file) share: a display sink, the
// DirectSound renderer and the decoder that feeds both, the owner's event callback, and the
// operations that only drive those three. Each play builds its elements, and stops those of its
// own, itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/DataBufferMgr.h"
#include "common/KIVLog.h"
#include "common/SyncCallback.h"
#include "framework/AudioVodPlayer.h"
#include "framework/VideoDisplaySink.h"

template <class Decoder>
class CPlayLinker {
public:
    using EventCallback = std::function<void(int playId, int event)>;

    CPlayLinker(const CPlayLinker&) = delete;
    CPlayLinker& operator=(const CPlayLinker&) = delete;

    int Pause() {
        KIV_LOG(1, "%s::Pause 1\n", m_name);
        const Elements e = Snapshot();
        if (e.display) e.display->Pause();
        if (e.audio) e.audio->Pause();
        if (e.decoder) e.decoder->Pause();
        m_bPaused = true;
        KIV_LOG(1, "%s::Pause 1\n", m_name);
        return 0;
    }

    int Resume() {
        KIV_LOG(1, "%s::Resume 1\n", m_name);
        const Elements e = Snapshot();
        m_bPaused = false;
        if (e.display) e.display->Resume();
        if (e.audio) e.audio->Resume();
        if (e.decoder) e.decoder->Resume();
        KIV_LOG(1, "%s::Resume 1\n", m_name);
        return 0;
    }

    int SetPlayId(int id) {
        m_iPlayId = id;
        const Elements e = Snapshot();
        SetOwnPlayId(id, e);
        if (e.display) e.display->SetPlayId(id);
        if (e.audio) e.audio->SetPlayId(id);
        return 0;
    }

    bool IsPlayFinished() {
        const Elements e = Snapshot();
        return (!e.display || e.display->GetListSize() == 0) && (!e.audio || e.audio->GetListSize() == 0);
    }

    // True the first time only: the end is reported once per play.
    bool TakeEndReport() { return !m_bEndReported.exchange(true); }

protected:
    struct Elements {
        std::shared_ptr<CVideoDisplaySink> display;
        std::shared_ptr<CAudioVodPlayer> audio;
        std::shared_ptr<Decoder> decoder;
    };

    // `name`: the class the operations log as.
    CPlayLinker(const char* name, EventCallback onEvent)
        : m_name(name), m_spOnEvent(std::make_shared<SyncCallback<void(int, int)>>()) {
        if (onEvent) m_spOnEvent->Set(std::move(onEvent));
    }
    virtual ~CPlayLinker() = default;

    // The play id of the elements that are the play's own; under no lock.
    virtual void SetOwnPlayId(int id, const Elements& e) = 0;

    Elements Snapshot() {
        std::lock_guard<std::mutex> lock(m_mutexElements);
        return SnapshotLocked();
    }
    // The same for a caller that holds m_mutexElements.
    Elements SnapshotLocked() const { return {m_spDisplaySink, m_spAudioVodPlayer, m_spDecoder}; }

    // The callback the elements are given. They hold the owner's callback itself, never this
    // linker, so an element thread that outlives the play reaches nothing that is gone.
    EventCallback Reporter() const {
        return [onEvent = m_spOnEvent](int id, int event) { (*onEvent)(id, event); };
    }

    // Makes `e` the play's elements; `alsoUnderLock` sets those of the play's own in the same step.
    void Publish(const Elements& e, const std::function<void()>& alsoUnderLock = nullptr) {
        std::lock_guard<std::mutex> lock(m_mutexElements);
        m_spDisplaySink = e.display;
        m_spAudioVodPlayer = e.audio;
        m_spDecoder = e.decoder;
        if (alsoUnderLock) alsoUnderLock();
    }

    // Starts the threads of the three elements: the end of a start.
    int StartElements(const Elements& e) {
        e.display->StartThread(e.display);
        e.audio->StartThread(e.audio);
        e.decoder->StartThread(e.decoder);
        KIV_LOG(1, "%s::StartPlay 2\n", m_name);
        return 0;
    }

    // The end of a seek: the decoder first, then the sinks; a paused play shows the new place.
    int SeekElements(const Elements& e, long long ms) {
        e.decoder->Seek(ms);
        e.display->Seek(ms);
        e.audio->Seek(ms);
        if (m_bPaused) {
            e.display->Resume();
            e.display->Pause();
        }
        KIV_LOG(1, "%s::Seek 2\n", m_name);
        return 0;
    }

    // The start of a stop: the sinks are told to end first. False, and nothing done, when the
    // play was stopped already.
    bool BeginStop(const Elements& e) {
        if (m_bStopped.exchange(true)) return false;
        KIV_LOG(1, "%s::StopPlay 1\n", m_name);
        if (e.audio) e.audio->Stop();
        if (e.display) e.display->Stop();
        return true;
    }

    // The end of a stop, once the element threads were waited for: from here on no event of this
    // play reaches the owner (a delivery on the calling thread itself is not waited for).
    int FinishStop() {
        m_spOnEvent->Reset();
        KIV_LOG(1, "%s::StopPlay 2\n", m_name);
        CDataBufferMgr::GetInstance()->FreeAll();
        return 0;
    }

    const char* const m_name;
    std::mutex m_mutexElements;  // the element pointers, read by event threads
    std::atomic<int> m_iPlayId{-1};

private:
    std::shared_ptr<CVideoDisplaySink> m_spDisplaySink;
    std::shared_ptr<CAudioVodPlayer> m_spAudioVodPlayer;
    std::shared_ptr<Decoder> m_spDecoder;
    std::atomic<bool> m_bPaused{false};
    std::atomic<bool> m_bStopped{false};
    std::shared_ptr<SyncCallback<void(int, int)>> m_spOnEvent;
    std::atomic<bool> m_bEndReported{false};
};
