// The camera capture: a DirectShow graph from the currently selected camera through a sample
// grabber (RGB24) whose callback converts each frame to mirrored I420 and hands it to the camera
// preview and the video encoder, on the graph's streaming thread. The default renderer that
// completes the graph keeps its window hidden.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "framework/ICapture.h"
#include "framework/KIVElement.h"
#include "platform/DirectShow.h"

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
    int _Init();
    // The position (from 1) of the bound device among the video input devices, or -1.
    int _BindDeviceFilter(const std::string& name);
    void _HideVideoWindow();
    void _Release();

    webrtc::CAVDeviceHelper* m_pDevices;
    int m_iWidth = 0;
    int m_iHeight = 0;
    int m_iFps = 0;
    bool m_bCapturing = false;
    bool m_bComInitialised = true;
    bool m_bComHeld = false;  // a CoInitializeEx of ours waits for its CoUninitialize
    IGraphBuilder* m_pGraph = nullptr;
    ICaptureGraphBuilder2* m_pCaptureGB = nullptr;
    IBaseFilter* m_pSourceFilter = nullptr;
    IMediaControl* m_pMediaControl = nullptr;
    ISampleGrabber* m_pGrabber = nullptr;
    IBaseFilter* m_pGrabberFilter = nullptr;
    IVideoWindow* m_pVideoWindow = nullptr;

    std::mutex m_mutexCallback;  // the callback pointer, against the setters
    std::unique_ptr<CVideoSampleGrabberCallback> m_pCallback;
};
