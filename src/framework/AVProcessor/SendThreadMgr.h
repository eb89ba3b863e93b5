// Publishes audio to several RTMP URLs at once. Keeps one CSendThread per URL by publish id
// (10000 + URL index), starts and restarts them from an event queue on its own thread, drops the
// ones that failed, keeps the bit mask of URLs that are sending, and decides after a sender broke
// whether to reconnect it: only while another URL is still sending.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/BlockingQueue.h"
#include "common/KIVThread.h"
#include "framework/AVProcessor/SendThreadMgrOwner.h"
#include "framework/AVProcessor/SendThreadOwner.h"

class CProcessor;

class CSendThreadMgr final : public CKIVThread,
                             public ISendThreadOwner,
                             public std::enable_shared_from_this<CSendThreadMgr> {
public:
    // The singleton; the first call makes it and starts its thread.
    static std::shared_ptr<CSendThreadMgr> GetInstance();
    // The singleton when it exists; never makes one.
    static std::shared_ptr<CSendThreadMgr> Peek();
    // Stops the manager thread; drops the singleton when no sender is left.
    static void UnInstance();

    CSendThreadMgr() = default;
    ~CSendThreadMgr() override;

    // Starts a publish: the senders made from now on feed on `observer`, and the manager
    // reports to `owner` (and asks it whether to reconnect) until StopSendMgr.
    int StartSendMgr(std::shared_ptr<CProcessor> observer, std::weak_ptr<ISendThreadMgrOwner> owner);
    int StopSendMgr();

    // Queues a (re)connect of the URL under the id; returns the queue length.
    int AddEvent(int id, const std::string& url);
    // The smallest id whose sender is sending; -1 when none.
    int GetFirstSendingId();
    // The smallest id whose sender is sending and past its refusal window (a server can no
    // longer take the stream back by closing); -1 when none.
    int GetFirstSettledSendingId();
    // Whether the outcome of some URL is still open: queued, connecting, or sending but inside
    // its refusal window.
    bool HasUndecidedSenders();
    int GetSendingCount();
    void RemoveSendThread(int id);
    bool IsStarted() override;
    // The senders kept, of any status.
    std::size_t GetSendThreadCount();

    void ComputeMultiPublishStatus();
    // Bit (id - 10000) % 32 is set for every sending URL.
    int GetMultiPublishStatus() override;

    // An event of the sender of `id`, from its connection's reader or its send thread.
    // 0 when handled, -1 otherwise.
    int Callback(int id, int event) override;

    // Marks a connecting thread's URL sending, unless the manager was stopped meanwhile.
    bool SetSendingIfStarted(CSendThread& thread) override;
    // Passed on to the owner.
    void NotifyPublishResult() override;

protected:
    void run() override;

private:
    std::shared_ptr<ISendThreadMgrOwner> Owner();

    struct SendEvent {
        int id;
        std::string url;
    };
    void handleEvent(const SendEvent& record);

    BlockingQueue<SendEvent> m_queueEvent;

    // Serialises what changes a sender's life: handleEvent, StopSendMgr and the removal of
    // failed or retired senders. Never taken on the event path (Callback), so a sender may be
    // stopped while holding it even when that waits for an event being delivered.
    std::mutex m_mutexControl;

    std::mutex m_mutexMap;
    std::map<int, std::shared_ptr<CSendThread>> m_sendThreadMap;
    // Removed from the map by Callback, stopped by the manager thread (never on the reporting
    // thread, which may be the sender's own). Guarded by m_mutexMap.
    std::list<std::shared_ptr<CSendThread>> m_listRetired;

    std::mutex m_mutexStarted;  // guards the flag, the observer and the owner
    std::condition_variable m_cvStarted;  // wakes reconnect delays when the manager stops
    bool m_bStarted = false;
    std::shared_ptr<CProcessor> m_spObserver;
    std::weak_ptr<ISendThreadMgrOwner> m_wpOwner;

    std::mutex m_mutexPublishStatus;
    int m_iPublishStatus = 0;
};
