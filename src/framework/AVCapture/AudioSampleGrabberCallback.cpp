/*
 * Copies each grabbed block once and pushes that one copy to whichever targets are set: preview,
 * then record, then processor. The setters may run on other threads while BufferCB works, and the
 * two sides meet only at m_mutex.
 */
#include "framework/AVCapture/AudioSampleGrabberCallback.h"

#include <cstring>

#include "common/KIVDataBuffer.h"

HRESULT CAudioSampleGrabberCallback::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ISampleGrabberCB)) {
        *object = static_cast<ISampleGrabberCB*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOTIMPL;
}

HRESULT CAudioSampleGrabberCallback::SampleCB(double, IMediaSample*) { return E_NOTIMPL; }

HRESULT CAudioSampleGrabberCallback::BufferCB(double, BYTE* buffer, long length) {
    if (!buffer) return E_POINTER;
    std::shared_ptr<CProcessor> processor;
    std::shared_ptr<CKIVElement> preview;
    std::shared_ptr<CKIVElement> record;
    {
        // The local copies keep the targets alive for this block even if a setter replaces them
        // meanwhile. The lock ends before PushData, so a slow target does not hold up the setters.
        std::lock_guard<std::mutex> lock(m_mutex);
        processor = m_spProcessor;
        preview = m_spPreview;
        record = m_spRecord;
    }
    if (!processor && !preview && !record) return S_OK;
    // The grabber's memory is valid only during this call, while a target may keep the block
    // longer.
    auto block = std::make_shared<CKIVDataBuffer>(static_cast<int>(length));
    // Without memory this block is dropped, and the graph carries on with the next.
    if (!block->m_pData) return S_OK;
    std::memcpy(block->m_pData, buffer, static_cast<size_t>(length));
    block->m_iSize = static_cast<int>(length);
    if (preview) preview->PushData(block);
    if (record) record->PushData(block);
    if (processor) processor->PushData(block);
    return S_OK;
}

void CAudioSampleGrabberCallback::SetProcessor(std::shared_ptr<CProcessor> processor) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spProcessor = std::move(processor);
}

void CAudioSampleGrabberCallback::SetPreview(std::shared_ptr<CKIVElement> preview) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spPreview = std::move(preview);
}

void CAudioSampleGrabberCallback::SetRecord(std::shared_ptr<CKIVElement> record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_spRecord = std::move(record);
}
