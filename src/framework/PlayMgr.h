// The part the on-demand managers (VOD, local media) share: their plays by id, the operations
// that only find a play and forward to it, and the rule for a play's end event. `Linker` is the
// play; each manager makes its own and hands it to AddPlay.
#pragma once

#include <functional>
#include <memory>

#include "framework/CallbackEventMgr.h"
#include "framework/PlayRegistry.h"

template <class Linker>
class CPlayMgr {
public:
    CPlayMgr(const CPlayMgr&) = delete;
    CPlayMgr& operator=(const CPlayMgr&) = delete;
    // Stops every play, so no play's callback outlives the manager.
    virtual ~CPlayMgr();

    virtual long long QueryPosition(int id);
    virtual long long QueryLength(int id);
    virtual int StopPlay(int id);
    virtual int Pause(int id);
    virtual int Resume(int id);
    virtual int Seek(int id, long long ms);
    // The one way the elements of a play post events; 0 when posted. The end (event 0) is posted
    // once, and only once both sinks ran dry.
    int Callback(int id, int event);

    // Tests: the counter the next id follows.
    void SetPlayCounterForTest(int counter) { m_plays.SetCounter(counter); }

protected:
    // `eventKind`: the callback slot (enumCbPtrType) the events are posted to.
    explicit CPlayMgr(int eventKind) : m_iEventKind(eventKind) {}

    // The owner callback a new play is made with. Every play is stopped, and so its callback
    // reset, before the manager goes.
    std::function<void(int, int)> PlayCallback() {
        return [this](int id, int event) { Callback(id, event); };
    }
    // Gives `linker` the next id and starts it with `start(linker)`; the id, or -1 when the start
    // failed. The id comes first, so that the elements report with it from their first event on
    // (even an end raised at once), and the play is in the map before they start.
    int AddPlay(const std::shared_ptr<Linker>& linker, const std::function<int(Linker&)>& start);

private:
    const int m_iEventKind;
    CPlayIdCounter m_playIds{0};  // before m_plays, which draws on it
    CPlayRegistry<Linker> m_plays{m_playIds};
};

// The members need the complete Linker: each manager instantiates its base in its own source
// file (extern template beside its class).

template <class Linker>
CPlayMgr<Linker>::~CPlayMgr() {
    for (auto& [id, linker] : m_plays.TakeAll()) linker->StopPlay();
}

template <class Linker>
int CPlayMgr<Linker>::AddPlay(const std::shared_ptr<Linker>& linker, const std::function<int(Linker&)>& start) {
    std::shared_ptr<Linker> displaced;
    const int id = m_plays.Add(linker, displaced);
    if (displaced) displaced->StopPlay();
    linker->SetPlayId(id);
    if (start(*linker) != 0) {
        m_plays.Remove(id, linker);
        linker->StopPlay();
        return -1;
    }
    return id;
}

template <class Linker>
long long CPlayMgr<Linker>::QueryPosition(int id) {
    return m_plays.With(id, 0LL, [](Linker& play) { return play.QueryPosition(); });
}

template <class Linker>
long long CPlayMgr<Linker>::QueryLength(int id) {
    return m_plays.With(id, 0LL, [](Linker& play) { return play.QueryLength(); });
}

template <class Linker>
int CPlayMgr<Linker>::StopPlay(int id) {
    auto linker = m_plays.Take(id);
    return linker ? linker->StopPlay() : -1;
}

template <class Linker>
int CPlayMgr<Linker>::Pause(int id) {
    return m_plays.With(id, -1, [](Linker& play) { return play.Pause(); });
}

template <class Linker>
int CPlayMgr<Linker>::Resume(int id) {
    return m_plays.With(id, -1, [](Linker& play) { return play.Resume(); });
}

template <class Linker>
int CPlayMgr<Linker>::Seek(int id, long long ms) {
    return m_plays.With(id, -1, [ms](Linker& play) { return play.Seek(ms); });
}

template <class Linker>
int CPlayMgr<Linker>::Callback(int id, int event) {
    auto linker = m_plays.Find(id);
    if (!linker) return -1;
    if (event == 0 && (!linker->IsPlayFinished() || !linker->TakeEndReport())) return -1;
    KIV_PUSH_EVENT(m_iEventKind, kiv::kDeviceNone, id, event);
    return 0;
}
