// The microphone graph's sample-grabber callback: hands each block of PCM, on the streaming
// thread, to the preview element, the record element and the encoder, each when set. The
// targets are replaced from API threads while blocks flow; each replacement and each read is
// made under one lock.
#pragma once

#include <memory>
#include <mutex>

#include "framework/KIVElement.h"
#include "framework/Processor.h"
#include "platform/DirectShow.h"

class CAudioSampleGrabberCallback final : public ISampleGrabberCB {
public:
    CAudioSampleGrabberCallback() = default;
    ~CAudioSampleGrabberCallback() override = default;

    // Not reference counted: the capture owns the object.
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 2; }
    HRESULT SampleCB(double sampleTime, IMediaSample* sample) override;
    HRESULT BufferCB(double sampleTime, BYTE* buffer, long length) override;

    void SetProcessor(std::shared_ptr<CProcessor> processor);
    void SetPreview(std::shared_ptr<CKIVElement> preview);
    void SetRecord(std::shared_ptr<CKIVElement> record);

private:
    std::mutex m_mutex;
    std::shared_ptr<CProcessor> m_spProcessor;
    std::shared_ptr<CKIVElement> m_spPreview;
    std::shared_ptr<CKIVElement> m_spRecord;
};
