// A scripted stand-in for the RTMP connection of a publish sender, and the fakes of the
// managers around the send-thread manager.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/CharBuffer.h"
#include "framework/AVProcessor/RtmpPublisher.h"
#include "framework/AVProcessor/SendThreadMgrOwner.h"
#include "framework/CallbackEventMgr.h"

namespace kivtest {

struct SentMessage {
    int type = 0;
    int timestamp = 0;
    std::string body;
};

class FakePublisher : public IRtmpPublisher {
public:
    explicit FakePublisher(std::shared_ptr<Events> events) : m_events(std::move(events)) {}

    int SetParam(const RtmpParam& param) override;
    int StartPushRtmp() override;
    bool SendData(std::shared_ptr<CCharBuffer> data) override;
    void Stop() override { ++stops; }
    void CloseRTMPSocket() override;

    // Reports a connection event to whoever the sender gave as callback, as the reader thread does.
    void Fire(int event) { (*m_events)(event); }

    std::vector<SentMessage> Sent();
    RtmpParam Param();

    std::atomic<int> tries{0};
    std::atomic<int> stops{0};
    std::atomic<int> sendCalls{0};

private:
    std::shared_ptr<Events> m_events;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bClosed = false;
    RtmpParam m_param;
    std::vector<SentMessage> m_sent;
};

// What the fake connections of one stream name do. Connect results are taken in order; when
// none is left, connecting succeeds.
struct StreamScript {
    std::deque<int> connectResults;
    bool hangUntilClosed = false;   // a try blocks until CloseRTMPSocket, then fails with -3
    std::function<void(int tryNumber)> onTry;  // runs at the start of every try
    std::function<bool(int sendNumber)> sendResult;  // default: every send succeeds
};

// The process-wide registry the fake factory fills; reset by each test.
class FakeNetwork {
public:
    static FakeNetwork& Get();
    // Installs the factory (and removes it with Reset).
    void Install();
    void Reset();

    void Script(const std::string& stream, StreamScript script);
    // The connections made for a stream, oldest first.
    std::vector<std::shared_ptr<FakePublisher>> Connections(const std::string& stream);
    std::shared_ptr<FakePublisher> Latest(const std::string& stream);
    int TotalTries(const std::string& stream);

private:
    friend class FakePublisher;
    static std::shared_ptr<IRtmpPublisher> Make(std::shared_ptr<IRtmpPublisher::Events> events);
    void Bind(const std::string& stream, const std::shared_ptr<FakePublisher>& publisher);
    int NextConnectResult(const std::string& stream, bool& hang, std::function<void(int)>& onTry, int tryNumber);
    std::function<bool(int)> SendResult(const std::string& stream);

    std::mutex m_mutex;
    std::vector<std::shared_ptr<FakePublisher>> m_unbound;
    std::map<std::string, std::vector<std::shared_ptr<FakePublisher>>> m_connections;
    std::map<std::string, StreamScript> m_scripts;
};

// The publish as the send-thread manager sees it: answers "publishing" unless told.
class FakePublishOwner : public ISendThreadMgrOwner {
public:
    void NotifyPublishResult() override { ++notified; }
    int GetCaptureStatus(int media) override { return media == 0 ? audioStatus.load() : 0; }

    std::atomic<int> notified{0};
    std::atomic<int> audioStatus{2};
};

// Live events posted so far (taken out of the dispatcher's queue), as (id, event id).
class LiveEvents {
public:
    // Starts empty: what an earlier test or case left in the dispatcher's queue is discarded.
    LiveEvents();
    // Takes what has been posted since the last call.
    void Collect();
    // Waits until (id, eventId) has been posted `count` times in all.
    bool WaitFor(int id, int eventId, int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    int Count(int id, int eventId);
    const std::vector<std::pair<int, int>>& All() const { return m_events; }
    std::string Describe() const;

private:
    std::vector<std::pair<int, int>> m_events;
};

// The body of a CCharBuffer as text.
std::string BodyOf(const CCharBuffer& buffer);
std::shared_ptr<CCharBuffer> MakeBuffer(const std::string& bytes, int msgType, int param = 0);

}  // namespace kivtest
