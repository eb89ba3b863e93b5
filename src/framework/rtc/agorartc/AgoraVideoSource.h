// The external video source handed to the engine for screen sharing, with its frame pump.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/rtc/ag/AgRtcSdk.h"

class CAgoraVideoSource : public agsdk::IVideoSource {
public:
    CAgoraVideoSource();
    ~CAgoraVideoSource() override;

    bool onInitialize(agsdk::IVideoFrameConsumer* consumer) override;
    void onDispose() override;
    bool onStart() override;
    void onStop() override;
    int getProtocol() override { return 1; }
    int getBufferType() override { return m_iBufferType.load(); }
    int getVideoCaptureType() override { return m_iCaptureType.load(); }

    void SetTypes(int bufferType, int captureType) {
        m_iBufferType.store(bufferType);
        m_iCaptureType.store(captureType);
    }
    // The start event: once set, the pump delivers until the source is destroyed.
    void SignalStart();
    bool IsPumpRunning() const { return m_bPumpRunning.load(); }

private:
    void PumpFrames();

    agsdk::IVideoFrameConsumer* m_pConsumer = nullptr;  // under m_mutex
    std::unique_ptr<unsigned char[]> m_pFrameBuffer;
    int m_iWidth = 0;
    int m_iHeight = 0;
    int m_iRotation = 0;
    std::mutex m_mutex;
    std::thread m_hThread;  // one pump at most
    std::atomic<bool> m_bPumpRunning{false};
    std::atomic<int> m_iBufferType{0};
    std::atomic<int> m_iCaptureType{0};
    std::mutex m_eventMutex;
    std::condition_variable m_eventCv;
    bool m_bStartEvent = false;  // manual-reset: only the destructor clears it
    bool m_bStop = false;
};
