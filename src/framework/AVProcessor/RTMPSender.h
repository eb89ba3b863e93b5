// Publishes one RTMP stream: encoders push FLV tag bodies (audio) or H.264 units (video); the
// sender's own thread stamps them with the sender clock, wraps video into AVC tag bodies and
// writes them to the connection. Owners: a CSendThread per audio URL (managed), or the publish
// manager for the camera URL (stand-alone).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/KIVThread.h"
#include "common/RtmpParam.h"
#include "framework/AVProcessor/RtmpPublisher.h"
#include "framework/AVProcessor/SendQueue.h"
#include "framework/Sink.h"

class CFlvMuxer;

class CRTMPSender final : public CKIVThread, public CSink {
public:
    // The owner's connection events (0, 1, 4, 5) and the send loop's kLiveEventSendFailed.
    using EventCallback = void (*)(int event, void* user);
    // Asked before every connect try of a managed sender: false ends the tries (the publish
    // was stopped meanwhile). A stand-alone sender does not ask.
    using KeepTrying = std::function<bool()>;

    static constexpr int kConnectTries = 4;
    static constexpr int kMaxSendFailures = 5;
    // The sender clock restarts from 0 here, so timestamps never need the extended field.
    static constexpr int64_t kTimestampReset = 0xFFF000;

    // A managed sender without `keepTrying` never tries.
    explicit CRTMPSender(KeepTrying keepTrying = nullptr);
    ~CRTMPSender() override;

    // Stores the parameters and makes the connection, whose events go to (callback, user) until
    // StopSink. Returns the connection's SetParam result, or -1 when none could be made.
    int SetParam(int standAlone, const RtmpParam& param, EventCallback callback, void* user);
    // 0 when connected and sending; otherwise the last connect result (-1..-4), or -1.
    int StartSink() override;
    // Stops the thread and the connection and empties the queue. Once it returns, no event of
    // this sender or its connection reaches the owner any more.
    int StopSink() override;
    int PushData(std::shared_ptr<CCharBuffer> data) override;
    // Closes the socket of a connection still being made, so that a blocked try fails at once.
    void CloseRTMPSocket() override;

    // True while the server may still be refusing the stream it accepted: connected less than
    // PublishTimings::publishRefuseWindowMs ago.
    bool JustPublished() const;
    // Whether the server closed the connection of the last successful connect try (a close
    // that may come before the owner counts this sender as sending).
    bool ClosedSincePublish() const { return m_bServerClosed.load(); }

    // The buffers waiting for the send thread.
    CSendQueue& Queue() { return m_queue; }

protected:
    void run() override;

private:
    std::shared_ptr<IRtmpPublisher> Publisher();
    bool MayTry();
    // The message to send for one queued buffer stamped `timestamp`; null when nothing is sent.
    std::shared_ptr<CCharBuffer> Prepare(std::shared_ptr<CCharBuffer> buffer, int timestamp);
    void ReportToOwner(int event);

    const KeepTrying m_keepTrying;
    CSendQueue m_queue;
    std::mutex m_mutexPublisher;  // guards m_spRtmpHelper and m_spEvents
    std::shared_ptr<IRtmpPublisher> m_spRtmpHelper;
    std::shared_ptr<CFlvMuxer> m_spFlvMuxer;  // driven by the send thread only
    std::atomic<bool> m_bStarted{false};
    std::atomic<int64_t> m_llClockBase{0};
    std::atomic<int64_t> m_llPublishedAt{0};  // when the last connect try succeeded; 0 before
    std::atomic<bool> m_bServerClosed{false};  // event 1 since the current connect try began
    // The owner's (callback, user) pair of the last SetParam; reset by StopSink and by the next
    // SetParam, after which no event reaches that owner.
    std::shared_ptr<IRtmpPublisher::Events> m_spEvents;
    std::string m_strLogName;  // the stream name with any query hidden
    int m_iStandAlone = 0;
};
