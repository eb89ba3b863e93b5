// The camera capture: a DirectShow graph from the currently selected camera through a sample
// grabber (RGB24) whose callback converts each frame to mirrored I420 and hands it to the camera
// preview and the video encoder, on the graph's streaming thread. The default renderer that
// completes the graph keeps its window hidden.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "framework/AVCapture/CaptureGraph.h"
#include "framework/ICapture.h"
#include "framework/KIVElement.h"

class CVideoSampleGrabberCallback;

namespace webrtc {
class CAVDeviceHelper;
}

class CVideoCapture : public ICapture {
public:
    // `devices` tells the current camera and lists the cameras; it outlives the capture.
    explicit CVideoCapture(webrtc::CAVDeviceHelper* devices);
    ~CVideoCapture() override;

    // 0 running, -1 for every failure. With iWidth or iHeight 0 the camera's own size is
    // written into both; a camera that does not take the requested size runs at the size it
    // connected with, which is written back into the record too. With iFps 0 the rate the
    // camera delivers at is written back (the encoder is opened from the same record).
    int StartCapture(AVParam* param) override;
    void StopCapture() override;
    void AddProcessor(std::shared_ptr<CProcessor> processor) override;
    void SetPreviewSink(std::shared_ptr<CKIVElement> preview);

    int GetWidth() const { return m_iWidth; }
    int GetHeight() const { return m_iHeight; }
    // Pictures per second the camera delivers at; 0 when it does not say.
    int GetFps() const { return m_iFps; }
    bool IsCapturing() const { return m_bCapturing; }

private:
    webrtc::CAVDeviceHelper* m_pDevices;
    int m_iWidth = 0;
    int m_iHeight = 0;
    int m_iFps = 0;
    bool m_bCapturing = false;
    CCaptureGraph m_graph;

    std::mutex m_mutexCallback;  // the callback pointer, against the setters
    std::unique_ptr<CVideoSampleGrabberCallback> m_pCallback;
};
