/*
 * Replaces real RTMP publishing with an in-memory network whose connect and send outcomes are
 * scripted per stream. Install registers the factory; each publisher it makes waits in an unbound
 * list until SetParam gives its stream name, then joins that stream's connections. Connecting and
 * sending look up the script by that name, so SetParam must come first. The network's mutex guards
 * the shared lists and scripts, each publisher's mutex guards its own state, and the two are not
 * held together. Live events are gathered separately by draining the callback queue.
 */
#include "FakePublisher.h"

#include <sstream>

#include "framework/AVProcessor/PublishTimings.h"
#include "framework/AVProcessor/RTMPSender.h"
#include "support/TestSupport.h"

namespace kivtest {

int FakePublisher::SetParam(const RtmpParam& param) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_param = param;
    }
    FakeNetwork& net = FakeNetwork::Get();
    std::shared_ptr<FakePublisher> self;
    {
        std::lock_guard<std::mutex> lock(net.m_mutex);
        for (auto it = net.m_unbound.begin(); it != net.m_unbound.end(); ++it) {
            // The list holds the owning pointer for this object, which Bind needs. A later
            // SetParam finds no entry here, so it changes the parameters but leaves the connection
            // under its first stream.
            if (it->get() == this) {
                self = *it;
                net.m_unbound.erase(it);
                break;
            }
        }
    }
    // Bind takes the network mutex itself, so it must run after the search has released it.
    if (self) net.Bind(param.strStream, self);
    return 0;
}

int FakePublisher::StartPushRtmp() {
    int tryNumber = ++tries;
    bool hang = false;
    std::function<void(int)> onTry;
    int result = FakeNetwork::Get().NextConnectResult(Param().strStream, hang, onTry, tryNumber);
    // Runs with no lock held, so the callback may use the network or close this publisher. A close
    // made here ends the wait below at once.
    if (onTry) onTry(tryNumber);
    if (hang) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bClosed; });
        // Clearing the flag lets the next scripted hang block again instead of returning on an old
        // close.
        m_bClosed = false;
        return -3;
    }
    return result;
}

bool FakePublisher::SendData(std::shared_ptr<CCharBuffer> data) {
    int number = ++sendCalls;
    std::function<bool(int)> result = FakeNetwork::Get().SendResult(Param().strStream);
    bool ok = result ? result(number) : true;
    // A refused message still counts as a call but is not recorded, so Sent shows accepted
    // messages only.
    if (ok) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back(SentMessage{data->m_nMsgType, data->m_nTimestamp, BodyOf(*data)});
    }
    return ok;
}

void FakePublisher::CloseRTMPSocket() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosed = true;
    }
    m_cv.notify_all();
}

std::vector<SentMessage> FakePublisher::Sent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
}

RtmpParam FakePublisher::Param() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_param;
}

FakeNetwork& FakeNetwork::Get() {
    // Never deleted, so it stays usable by threads still running during static destruction.
    static FakeNetwork* net = new FakeNetwork();
    return *net;
}

void FakeNetwork::Install() {
    PublishHooks hooks;
    hooks.makePublisher = &FakeNetwork::Make;
    PublishHooks::SetForTest(hooks);
}

void FakeNetwork::Reset() {
    PublishHooks::SetForTest(PublishHooks{});
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unbound.clear();
    m_connections.clear();
    m_scripts.clear();
}

std::shared_ptr<IRtmpPublisher> FakeNetwork::Make(std::shared_ptr<IRtmpPublisher::Events> events) {
    auto publisher = std::make_shared<FakePublisher>(std::move(events));
    FakeNetwork& net = Get();
    std::lock_guard<std::mutex> lock(net.m_mutex);
    net.m_unbound.push_back(publisher);
    return publisher;
}

void FakeNetwork::Bind(const std::string& stream, const std::shared_ptr<FakePublisher>& publisher) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections[stream].push_back(publisher);
}

void FakeNetwork::Script(const std::string& stream, StreamScript script) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts[stream] = std::move(script);
}

// Connect results are used up one per try, then success follows: {-1, 0} gives -1, 0, 0 and so on.
// The hang flag and callback apply to every try, and a hanging try uses up a result too.
int FakeNetwork::NextConnectResult(const std::string& stream, bool& hang, std::function<void(int)>& onTry, int) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_scripts.find(stream);
    if (it == m_scripts.end()) return 0;
    hang = it->second.hangUntilClosed;
    onTry = it->second.onTry;
    if (it->second.connectResults.empty()) return 0;
    int result = it->second.connectResults.front();
    it->second.connectResults.pop_front();
    return result;
}

// Returns a copy, so the caller runs the callback after the lock is released.
std::function<bool(int)> FakeNetwork::SendResult(const std::string& stream) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_scripts.find(stream);
    return it == m_scripts.end() ? nullptr : it->second.sendResult;
}

std::vector<std::shared_ptr<FakePublisher>> FakeNetwork::Connections(const std::string& stream) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_connections.find(stream);
    return it == m_connections.end() ? std::vector<std::shared_ptr<FakePublisher>>{} : it->second;
}

// Latest means last bound through SetParam, not last created.
std::shared_ptr<FakePublisher> FakeNetwork::Latest(const std::string& stream) {
    auto all = Connections(stream);
    return all.empty() ? nullptr : all.back();
}

int FakeNetwork::TotalTries(const std::string& stream) {
    int total = 0;
    for (const auto& c : Connections(stream)) total += c->tries.load();
    return total;
}

// Discards events left in the shared queue, so create this before the action whose events are to
// be counted.
LiveEvents::LiveEvents() {
    KIVEvent event;
    while (CCallbackEventMgr::GetInstance()->PopEvent(event) == 0) {
    }
}

void LiveEvents::Collect() {
    KIVEvent event;
    while (CCallbackEventMgr::GetInstance()->PopEvent(event) == 0) {
        // Events of other types are popped and lost, so nothing else can read them afterwards.
        if (event.m_iType == kLiveCbPtrType) m_events.emplace_back(event.m_iId, event.m_iEventId);
    }
}

int LiveEvents::Count(int id, int eventId) {
    int n = 0;
    for (const auto& e : m_events) n += e.first == id && e.second == eventId;
    return n;
}

// Counts are totals since construction: waiting for a second event needs count 2, and events
// already collected satisfy it immediately.
bool LiveEvents::WaitFor(int id, int eventId, int count, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
            Collect();
            return Count(id, eventId) >= count;
        },
        timeout);
}

std::string LiveEvents::Describe() const {
    std::ostringstream out;
    for (const auto& e : m_events) out << "(" << e.first << "," << e.second << ") ";
    return out.str();
}

std::string BodyOf(const CCharBuffer& buffer) {
    // The explicit length keeps zero bytes inside binary bodies.
    return buffer.m_pData ? std::string(buffer.m_pData, static_cast<size_t>(buffer.m_nSize)) : std::string();
}

std::shared_ptr<CCharBuffer> MakeBuffer(const std::string& bytes, int msgType, int param) {
    auto b = std::make_shared<CCharBuffer>(static_cast<int>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), b->m_pData);
    b->m_nMsgType = msgType;
    b->m_nParam = param;
    return b;
}

}  // namespace kivtest
