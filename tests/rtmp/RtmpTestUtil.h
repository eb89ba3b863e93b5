// Shared pieces of the RTMP client tests: an event recorder for the connection's callback,
// URL parsing, and pulling received media.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/CharBuffer.h"
#include "common/KIVUtility.h"
#include "common/RtmpParam.h"
#include "rtmp/RtmpHelper.h"
#include "rtmp/RtmpTimings.h"
#include "support/TestSupport.h"

namespace rtmptest {

// Records the connection's events; safe from any thread.
class EventLog {
public:
    std::function<void(int)> Callback() {
        return [this](int event) { Add(event); };
    }
    void Add(int event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    std::vector<int> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    bool WaitFor(int event, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return kivtest::WaitUntil(
            [&] {
                auto e = Events();
                return std::find(e.begin(), e.end(), event) != e.end();
            },
            timeout);
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_events;
};

inline RtmpParam Param(const std::string& url) {
    RtmpParam param;
    KIVUtility::parse_rtmp_url(url, &param);
    return param;
}

// A helper with its parameters set, reporting to `events`.
inline std::unique_ptr<CRtmpHelper> Helper(const std::string& url, EventLog& events) {
    auto helper = std::make_unique<CRtmpHelper>(events.Callback());
    helper->SetParam(Param(url));
    return helper;
}

struct Received {
    int type;
    int timestamp;
    std::string body;
};

// Pulls until `count` messages came or a pull stays empty.
inline std::vector<Received> Pull(CRtmpHelper& helper, size_t count) {
    std::vector<Received> out;
    while (out.size() < count) {
        std::shared_ptr<CCharBuffer> buffer;
        helper.RecvData(buffer);
        if (!buffer) break;
        out.push_back({buffer->m_nMsgType, buffer->m_nTimestamp, std::string(buffer->m_pData, static_cast<size_t>(buffer->m_nSize))});
    }
    return out;
}

// Shorter waits for tests, restored when the object goes.
class ShortTimings {
public:
    explicit ShortTimings(int ioMs = 2000, int pullMs = 1000) {
        RtmpTimings t;
        t.ioTimeoutMs = ioMs;
        t.pullWaitMs = pullMs;
        t.closeSettleMs = 0;
        t.socketCloseSettleMs = 0;
        RtmpTimings::SetForTest(t);
    }
    ~ShortTimings() { RtmpTimings::SetForTest(RtmpTimings{}); }
};

}  // namespace rtmptest
