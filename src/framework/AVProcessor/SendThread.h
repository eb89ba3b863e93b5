// One audio URL of a multi-URL publish: owns that URL's publish sender and connects it on a
// one-shot thread of its own. The send-thread manager keeps these by publish id; a send thread
// reports to that manager through the owner interface it was made with.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/KIVThread.h"
#include "framework/AVProcessor/SendThreadOwner.h"

class CProcessor;
class CRTMPSender;

enum enumSenderStatus {
    SENDER_IDLE_STATUS = 0,       // not connected: initial, after UnInit, or after a failure while sending
    SENDER_FAILED_STATUS = 1,     // the connect attempt failed; the manager removes it
    SENDER_PREPARING_STATUS = 2,  // the connecting thread is running
    SENDER_SENDING_STATUS = 3,    // connected and added to the audio encoder
};

class CSendThread final : public CKIVThread {
public:
    // Events go to `owner` while it exists; a late one after it went is dropped.
    explicit CSendThread(std::weak_ptr<ISendThreadOwner> owner);
    ~CSendThread() override;

    void Init(int id, const std::string& url, std::shared_ptr<CProcessor> observer);
    // Stops and drops the sender and detaches it from the encoder. A connecting thread is never
    // torn down here (the call returns 0 and leaves it alone).
    int UnInit();

    int GetStatus();
    void SetStatus(int status);
    // Sets `to` only when the status is `from`; true when it did.
    bool ChangeStatus(int from, int to);
    // Sets SENDER_SENDING_STATUS unless the server already closed the new connection; true when
    // it did.
    bool SetSendingUnlessClosed();
    int GetId() const { return m_id.load(); }
    std::string GetUrl();
    int GetLastError() const { return m_iLastError.load(); }
    // Failures with event 1 while sending, kept across restarts of this object.
    int AddRetry() { return ++m_iRetryCount; }
    void ResetRetry() { m_iRetryCount.store(0); }
    void CloseRTMPSocket();
    // Whether the sender's connection published so recently that a server close refuses it.
    bool JustPublished();
    // A publish the server refused after accepting it: fails this URL with `code`, as a connect
    // that failed (the manager sweeps it).
    void FailPublished(int code);

    // The sender's event callback; `user` is the CSendThread.
    static void SenderCallback(int event, void* user);

protected:
    void run() override;

private:
    std::shared_ptr<CRTMPSender> GetSender();
    // Whether the owner still runs a publish (the sender's connect tries ask).
    bool OwnerStarted();
    void Fail(int id, const std::string& url, int code);

    const std::weak_ptr<ISendThreadOwner> m_owner;
    std::atomic<int> m_iRetryCount{0};
    std::atomic<int> m_id{-1};
    std::atomic<int> m_iLastError{0};
    std::mutex m_mutexSender;  // guards m_spSender (the stopping thread closes its socket)
    std::shared_ptr<CRTMPSender> m_spSender;
    std::mutex m_mutexStatus;
    int m_iStatus = SENDER_IDLE_STATUS;
    std::mutex m_mutexData;  // guards the URL and the observer
    std::string m_strRtmpUrl;
    std::shared_ptr<CProcessor> m_spObserver;
    // Guards the flag and serialises Init and UnInit. Never taken by the event path, so UnInit
    // may wait for an event being delivered while it holds it.
    std::mutex m_mutexInit;
    bool m_bInited = false;
};
