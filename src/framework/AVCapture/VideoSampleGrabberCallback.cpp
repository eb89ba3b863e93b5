/*
 * Receives raw frames in BufferCB, converts each into the single I420 picture m_frame, and passes
 * a copy to the preview and then the processor. The constructor fixes the frame size once, and a
 * refused size leaves m_frame empty, which BufferCB tests before doing anything else. Desktop
 * frames can also be saved as a JPEG on request. Setters and snapshot requests may come from other
 * threads, so the targets and the request each have their own mutex, held only for brief copies
 * and never during conversion or delivery.
 */
#include "framework/AVCapture/VideoSampleGrabberCallback.h"

#include <libyuv/convert.h>

#include <cstring>
#include <thread>

#include "common/BytePool.h"
#include "common/KIVDataBuffer.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/AVCapture/VideoCaptureTimings.h"
#include "framework/AVCapture/VideoFrameConvert.h"

namespace {

constexpr int kSnapshotQuality = 100;

}  // namespace

CVideoSampleGrabberCallback::CVideoSampleGrabberCallback(const AVParam& param)
    : m_iWidth(param.video.iWidth), m_iHeight(param.video.iHeight), m_bIsDesktop(param.bIsDesktop) {
    // Chroma planes of (width / 2) x (height / 2) hold every sample only for even sizes.
    const long long plane = static_cast<long long>(m_iWidth) * m_iHeight;
    // The product is computed in 64 bits so that large sizes cannot overflow before this test.
    // Both the I420 picture and the four-byte desktop frame must stay below the pool's limit.
    if (m_iWidth <= 0 || m_iHeight <= 0 || m_iWidth % 2 || m_iHeight % 2 || plane * 3 / 2 >= CBytePool::kMaxSize ||
        plane * 4 >= CBytePool::kMaxSize) {
        KIV_LOG(0, "CVideoSampleGrabberCallback refused size %dx%d", m_iWidth, m_iHeight);
        return;
    }
    m_iPlaneSize = static_cast<int>(plane);
    // For 1280x720 the luma plane has 921600 bytes, each chroma plane 230400, and the whole
    // picture 1382400.
    m_iFrameSize = static_cast<int>(plane * 3 / 2);
    m_frame.assign(static_cast<size_t>(m_iFrameSize), 0);
}

HRESULT CVideoSampleGrabberCallback::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ISampleGrabberCB)) {
        *object = static_cast<ISampleGrabberCB*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOTIMPL;
}

HRESULT CVideoSampleGrabberCallback::SampleCB(double, IMediaSample*) { return E_NOTIMPL; }

void CVideoSampleGrabberCallback::SetProcessor(std::shared_ptr<CProcessor> processor) {
    std::lock_guard<std::mutex> lock(m_mutexTargets);
    // After the swap the parameter holds the old target, so its reference is dropped only once the
    // lock is released.
    m_spProcessor.swap(processor);
}

void CVideoSampleGrabberCallback::SetPreview(std::shared_ptr<CKIVElement> preview) {
    std::lock_guard<std::mutex> lock(m_mutexTargets);
    m_spPreview.swap(preview);
}

void CVideoSampleGrabberCallback::GrabOneFrame(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutexSnapshot);
    m_strSnapshotPath = path;
    m_bSnapshot = true;
}

bool CVideoSampleGrabberCallback::ConvertDesktop(const BYTE* buffer) {
    uint8_t* y = m_frame.data();
    uint8_t* u = y + m_iPlaneSize;
    uint8_t* v = u + m_iPlaneSize / 4;
    const int chromaStride = (m_iWidth + 1) / 2;
    return libyuv::ARGBToI420(buffer, m_iWidth * 4, y, m_iWidth, u, chromaStride, v, chromaStride, m_iWidth,
                              m_iHeight) == 0;
}

void CVideoSampleGrabberCallback::TakeSnapshot() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutexSnapshot);
        if (!m_bSnapshot) return;
        // Clearing the flag and taking the path together makes one request yield one picture. The
        // JPEG is written after the lock is released, so GrabOneFrame never waits for the encoder.
        m_bSnapshot = false;
        path.swap(m_strSnapshotPath);
    }
    if (path.empty()) {
        KIV_LOG(0, "GrabOneFrame picture:%s failed!", path.c_str());
        return;
    }
    KIV_LOG(1, "GrabOneFrame picture:%s succeed!", path.c_str());
    KIVUtility::yuv420p_to_jpeg(path, m_frame.data(), m_iWidth, m_iHeight, kSnapshotQuality);
}

HRESULT CVideoSampleGrabberCallback::BufferCB(double, BYTE* buffer, long length) {
    if (!buffer || m_frame.empty()) return E_POINTER;
    const long pixels = static_cast<long>(m_iPlaneSize);
    if (m_bIsDesktop) {
        if (length != pixels * 4) return -1;
        if (!ConvertDesktop(buffer)) return -1;
        // The return comes before TakeSnapshot, so a request that is already pending is served by
        // the second frame.
        if (m_bFirstFrame) {
            m_bFirstFrame = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(VideoCaptureTimings::Get().firstDesktopFrameDelayMs));
            return S_OK;
        }
        TakeSnapshot();
    } else {
        if (length != pixels * 3) return -1;
        uint8_t* y = m_frame.data();
        uint8_t* u = y + m_iPlaneSize;
        uint8_t* v = u + m_iPlaneSize / 4;
        CameraRgb24ToMirroredI420(buffer, m_iWidth, m_iHeight, y, u, v);
    }

    std::shared_ptr<CProcessor> processor;
    std::shared_ptr<CKIVElement> preview;
    {
        // The local references keep both targets alive through the pushes even if a setter
        // replaces them meanwhile.
        std::lock_guard<std::mutex> lock(m_mutexTargets);
        processor = m_spProcessor;
        preview = m_spPreview;
    }
    if (!processor && !preview) return S_OK;
    // The next frame overwrites m_frame, so the targets get their own buffer. Preview and
    // processor share this one picture.
    auto picture = std::make_shared<CKIVDataBuffer>(m_iFrameSize);
    if (!picture->m_pData) return S_OK;
    std::memcpy(picture->m_pData, m_frame.data(), static_cast<size_t>(m_iFrameSize));
    picture->m_iSize = m_iFrameSize;
    picture->m_videoParam.iWidth = m_iWidth;
    picture->m_videoParam.iHeight = m_iHeight;
    if (preview) preview->PushData(picture);
    if (processor) processor->PushData(picture);
    return S_OK;
}
