// Turns the frames a video sample grabber delivers into I420 pictures for the preview element
// and the encoder: camera frames (bottom-up RGB24) by the camera's own conversion, mirrored;
// desktop frames (BGRA) through libyuv, the first one dropped, with JPEG snapshots on request.
// BufferCB is the grabber's buffer callback (the camera graph's streaming thread calls it; the
// desktop capture calls it from its own thread).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/KIVElement.h"
#include "framework/Processor.h"
#include "kiv/kiv.h"
#include "platform/DirectShow.h"

class CVideoSampleGrabberCallback final : public ISampleGrabberCB {
public:
    // Sized once from iWidth and iHeight; bIsDesktop picks the desktop (BGRA) mode. A size that
    // is not positive and even, or whose picture would not fit a buffer, leaves no arrays: every
    // frame then answers E_POINTER.
    explicit CVideoSampleGrabberCallback(const AVParam& param);
    ~CVideoSampleGrabberCallback() override = default;

    // Not reference counted: the capture owns the object.
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 2; }
    HRESULT SampleCB(double sampleTime, IMediaSample* sample) override;

    // One frame: S_OK (also for a dropped first desktop frame), E_POINTER for a null buffer or
    // no arrays, -1 for a length other than width x height x 3 (camera) or x 4 (desktop).
    HRESULT BufferCB(double sampleTime, BYTE* buffer, long length) override;
    // The next converted desktop frame is written to `path` as a JPEG of quality 100.
    void GrabOneFrame(const std::string& path);

    void SetProcessor(std::shared_ptr<CProcessor> processor);
    void SetPreview(std::shared_ptr<CKIVElement> preview);

    // False when the size was refused (no arrays).
    bool Sized() const { return !m_frame.empty(); }
    int Width() const { return m_iWidth; }
    int Height() const { return m_iHeight; }
    // The last converted picture (Y, U, V), for tests.
    const std::vector<uint8_t>& Frame() const { return m_frame; }

private:
    bool ConvertDesktop(const BYTE* buffer);
    void TakeSnapshot();

    int m_iWidth = 0;
    int m_iHeight = 0;
    int m_iPlaneSize = 0;
    int m_iFrameSize = 0;
    bool m_bIsDesktop = false;
    bool m_bFirstFrame = true;
    std::vector<uint8_t> m_frame;  // the I420 picture: Y, then U and V

    std::mutex m_mutexSnapshot;
    bool m_bSnapshot = false;
    std::string m_strSnapshotPath;

    std::mutex m_mutexTargets;  // targets are replaced from API threads while frames flow
    std::shared_ptr<CProcessor> m_spProcessor;
    std::shared_ptr<CKIVElement> m_spPreview;
};
