// A source of raw frames (microphone, camera, desktop) shared by the chains that use it.
#pragma once

#include <memory>

#include "kiv/kiv.h"

class CProcessor;

class ICapture {
public:
    virtual ~ICapture() = default;
    // 0 started, negative failed.
    virtual int StartCapture(AVParam* param) = 0;
    virtual void StopCapture() = 0;
    // The one processor fed with the frames; a later call replaces the earlier processor.
    virtual void AddProcessor(std::shared_ptr<CProcessor> processor) = 0;

    // How many managers or chains hold the capture. Callers run under the API's global mutex.
    int m_iUseCount = 0;
};

// Lets one holder go of a shared capture: the last one stops it and drops it. A capture that
// nobody counted as held is left running.
inline void ReleaseCapture(std::shared_ptr<ICapture>& capture) {
    if (!capture || capture->m_iUseCount <= 0) return;
    if (--capture->m_iUseCount == 0) {
        capture->StopCapture();
        capture.reset();
    }
}
