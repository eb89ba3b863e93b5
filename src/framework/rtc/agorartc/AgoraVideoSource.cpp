#include "framework/rtc/agorartc/AgoraVideoSource.h"

#include <cstdio>

#include "framework/rtc/RtcTimings.h"
#include "framework/rtc/agorartc/FrameExchange.h"

CAgoraVideoSource::CAgoraVideoSource() : m_pFrameBuffer(new unsigned char[CFrameExchange::kFrameExchangeBytes]) {
    // Built before this source is, so the exchange (a function-local static) is destroyed after
    // it at exit, when the source's pump may still be taking frames until it is joined.
    CFrameExchange::GetInstance();
}

CAgoraVideoSource::~CAgoraVideoSource() {
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_bStop = true;
        m_bStartEvent = false;
    }
    m_eventCv.notify_all();
    std::thread pump;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pump.swap(m_hThread);
    }
    if (pump.joinable()) pump.join();
}

bool CAgoraVideoSource::onInitialize(agsdk::IVideoFrameConsumer* consumer) {
    fputs("onInitialize\n", stderr);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pConsumer = consumer;
    return true;
}

bool CAgoraVideoSource::onStart() {
    fputs("onStart\n", stderr);
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second start keeps the one pump: two would share one frame buffer.
    if (!m_hThread.joinable()) {
        m_bPumpRunning.store(true);
        m_hThread = std::thread([this] { PumpFrames(); });
    }
    return true;
}

void CAgoraVideoSource::onStop() {
    fputs("onStop\n", stderr);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pConsumer = nullptr;
}

void CAgoraVideoSource::onDispose() {
    fputs("onDispose\n", stderr);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pConsumer = nullptr;
}

void CAgoraVideoSource::SignalStart() {
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_bStartEvent = true;
    }
    m_eventCv.notify_all();
}

void CAgoraVideoSource::PumpFrames() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_eventMutex);
            m_eventCv.wait(lock, [this] { return m_bStop || m_bStartEvent; });
            if (m_bStop) break;
        }
        size_t length = static_cast<size_t>(m_iWidth) * m_iHeight * 3 / 2;
        uint32_t timestamp = 0;
        if (CFrameExchange::GetInstance().GetFrame(m_pFrameBuffer.get(), length, timestamp)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_pConsumer) {
                m_pConsumer->consumeRawVideoFrame(m_pFrameBuffer.get(), 1, m_iWidth, m_iHeight, m_iRotation,
                                                  static_cast<long>(timestamp));
            }
        }
        // Paced, and the destructor's stop ends the wait at once.
        std::unique_lock<std::mutex> lock(m_eventMutex);
        if (m_eventCv.wait_for(lock, std::chrono::milliseconds(RtcTimings::Get().videoPumpIntervalMs),
                               [this] { return m_bStop; })) {
            break;
        }
    }
    m_bPumpRunning.store(false);
}
