// The microphone capture: a DirectShow graph from the currently selected microphone to a
// sample grabber whose callback hands 10 ms blocks of 16-bit PCM to the encoder, a preview
// element and a record element, on the graph's streaming thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "framework/AVCapture/CaptureGraph.h"
#include "framework/ICapture.h"
#include "framework/KIVElement.h"

class CAudioSampleGrabberCallback;

namespace webrtc {
class CAVDeviceHelper;
}

class CAudioCapture : public ICapture {
public:
    // `devices` tells the current microphone and lists the microphones; it outlives the capture.
    explicit CAudioCapture(webrtc::CAVDeviceHelper* devices);
    ~CAudioCapture() override;

    int StartCapture(AVParam* param) override;
    void StopCapture() override;
    void AddProcessor(std::shared_ptr<CProcessor> processor) override;
    void SetPreviewSink(std::shared_ptr<CKIVElement> preview);
    void SetRecordSink(std::shared_ptr<CKIVElement> record);

    bool IsCapturing() const { return m_bCapturing; }
    const std::string& DeviceId() const { return m_strDeviceId; }

private:
    webrtc::CAVDeviceHelper* m_pDevices;
    bool m_bCapturing = false;
    std::string m_strDeviceId;
    CCaptureGraph m_graph;

    std::mutex m_mutexCallback;  // the callback pointer, against the setters
    std::unique_ptr<CAudioSampleGrabberCallback> m_pCallback;
};
