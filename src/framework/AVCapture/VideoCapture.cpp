#include "framework/AVCapture/VideoCapture.h"

#include <vector>

#include "common/KIVLog.h"
#include "framework/AVCapture/CaptureGraph.h"
#include "framework/AVCapture/VideoSampleGrabberCallback.h"
#include "framework/AVDevice/AVDeviceHelper.h"

namespace {
constexpr long long kUnitsPerSecond = 10000000;  // REFERENCE_TIME counts 100 ns
}  // namespace

CVideoCapture::CVideoCapture(webrtc::CAVDeviceHelper* devices) : m_pDevices(devices) {}

CVideoCapture::~CVideoCapture() { StopCapture(); }

int CVideoCapture::StartCapture(AVParam* param) {
    if (!param) return -1;
    const std::string id = m_pDevices ? m_pDevices->GetCurrCameraDeviceId() : std::string();
    if (id.empty()) {
        KIV_LOG(0, "DeviceName is empty.\n");
        return -1;
    }
    // A running graph, or one left over from a failed start, goes first with its callback.
    StopCapture();
    if (m_graph.Init(true) != 0) {
        KIV_LOG(0, "_Init failed.\n");
        return -1;
    }
    std::vector<tagKIVDEVICE> cameras;
    m_pDevices->GetCameraList(cameras);
    tagKIVDEVICE record = m_pDevices->FindDeviceById(id, cameras);
    if (m_graph.BindDeviceFilter(CLSID_VideoInputDeviceCategory, record.name) < 0) {
        KIV_LOG(0, "_BindDeviceFilter failed.\n");
        return -1;
    }
    if (FAILED(m_graph.graph->AddFilter(m_graph.source.Get(), u"Video Filter"))) return -1;

    {
        ComPtr<IAMStreamConfig> config;
        if (FAILED(m_graph.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, m_graph.source.Get(),
                                                  IID_IAMStreamConfig, config.PutVoid()))) {
            KIV_LOG(0, "m_pCaptureGB->FindInterface IID_IAMStreamConfig fail!");
            return -1;
        }
        AM_MEDIA_TYPE* format = nullptr;
        if (FAILED(config->GetFormat(&format)) || !format) return -1;
        if (param->video.iWidth != 0 && param->video.iHeight != 0 && format->cbFormat >= sizeof(VIDEOINFOHEADER) &&
            format->pbFormat) {
            auto* info = reinterpret_cast<VIDEOINFOHEADER*>(format->pbFormat);
            info->bmiHeader.biWidth = param->video.iWidth;
            info->bmiHeader.biHeight = param->video.iHeight;
            config->SetFormat(format);  // what the camera made of it shows in the connected type
        }
        // The rate the camera runs at, in 100 ns units per picture; the format set above keeps it.
        m_iFps = 0;
        if (format->cbFormat >= sizeof(VIDEOINFOHEADER) && format->pbFormat) {
            const REFERENCE_TIME perPicture = reinterpret_cast<const VIDEOINFOHEADER*>(format->pbFormat)->AvgTimePerFrame;
            if (perPicture > 0) m_iFps = static_cast<int>((kUnitsPerSecond + perPicture / 2) / perPicture);
        }
        DeleteMediaType(format);
    }

    if (m_graph.AddSampleGrabber() != 0) return -1;
    AM_MEDIA_TYPE grabType{};
    grabType.majortype = MEDIATYPE_Video;
    grabType.subtype = MEDIASUBTYPE_RGB24;
    if (FAILED(m_graph.grabber->SetMediaType(&grabType))) return -1;

    // No renderer given: the graph completes the path with its default video renderer.
    if (FAILED(m_graph.builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, m_graph.source.Get(), m_graph.grabberFilter.Get(),
                                          nullptr)) &&
        FAILED(m_graph.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, m_graph.source.Get(), m_graph.grabberFilter.Get(),
                                          nullptr))) {
        return -1;
    }

    AM_MEDIA_TYPE connected{};
    if (FAILED(m_graph.grabber->GetConnectedMediaType(&connected))) return -1;
    int connectedWidth = 0;
    int connectedHeight = 0;
    if (connected.cbFormat >= sizeof(VIDEOINFOHEADER) && connected.pbFormat) {
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(connected.pbFormat);
        connectedWidth = info->bmiHeader.biWidth;
        connectedHeight = info->bmiHeader.biHeight < 0 ? -info->bmiHeader.biHeight : info->bmiHeader.biHeight;
    }
    FreeMediaType(connected);
    if (param->video.iWidth == 0 || param->video.iHeight == 0) {
        param->video.iWidth = connectedWidth;
        param->video.iHeight = connectedHeight;
    } else if (param->video.iWidth != connectedWidth || param->video.iHeight != connectedHeight) {
        // Frames come at the connected size whatever was asked: capturing at the asked size
        // would refuse every one of them.
        KIV_LOG(0, "CVideoCapture::StartCapture camera kept %dx%d, asked %dx%d", connectedWidth, connectedHeight,
                param->video.iWidth, param->video.iHeight);
        param->video.iWidth = connectedWidth;
        param->video.iHeight = connectedHeight;
    }
    m_iWidth = param->video.iWidth;
    m_iHeight = param->video.iHeight;
    if (param->video.iFps <= 0) param->video.iFps = m_iFps;
    KIV_LOG(1, "Video Capture m_width:%d, m_height:%d", m_iWidth, m_iHeight);

    AVParam cameraParam = *param;
    cameraParam.bIsDesktop = false;  // camera frames are RGB24 whatever the record says
    auto callback = std::make_unique<CVideoSampleGrabberCallback>(cameraParam);
    if (!callback->Sized()) return -1;  // an odd size, or one whose picture exceeds the buffers
    {
        std::lock_guard<std::mutex> lock(m_mutexCallback);
        m_pCallback = std::move(callback);
    }
    if (FAILED(m_graph.grabber->SetOneShot(FALSE)) || FAILED(m_graph.grabber->SetBufferSamples(FALSE))) return -1;
    {
        std::lock_guard<std::mutex> lock(m_mutexCallback);
        if (FAILED(m_graph.grabber->SetCallback(m_pCallback.get(), 1))) return -1;
    }

    // Keep the renderer's window hidden; no owner window is given, and the capture runs without
    // it when a step fails.
    if (m_graph.window && SUCCEEDED(m_graph.window->put_WindowStyle(WS_CHILD | WS_CLIPCHILDREN)) &&
        SUCCEEDED(m_graph.window->put_AutoShow(OAFALSE))) {
        m_graph.window->put_Visible(OAFALSE);
    }

    if (FAILED(m_graph.control->Run())) return -1;
    m_bCapturing = true;
    return 0;
}

void CVideoCapture::StopCapture() {
    m_bCapturing = false;
    m_graph.Stop([this] {
        std::lock_guard<std::mutex> lock(m_mutexCallback);
        m_pCallback.reset();
    });
}

void CVideoCapture::AddProcessor(std::shared_ptr<CProcessor> processor) {
    std::lock_guard<std::mutex> lock(m_mutexCallback);
    if (m_pCallback) m_pCallback->SetProcessor(std::move(processor));
}

void CVideoCapture::SetPreviewSink(std::shared_ptr<CKIVElement> preview) {
    std::lock_guard<std::mutex> lock(m_mutexCallback);
    if (m_pCallback) m_pCallback->SetPreview(std::move(preview));
}
