/*
 * Builds and runs the microphone graph and passes its sinks on to the callback that receives the
 * sound. A start tears down the earlier graph, installs a fresh callback, then binds the
 * microphone, adds the grabber, fixes the format and block size, connects the filters and runs.
 * The sinks live in that callback, so they have to be set after StartCapture: without a callback
 * the setters drop what they are given, and a restart begins with none. A start that fails leaves
 * its partial graph and callback in place until the next StopCapture.
 */
#include "framework/AVCapture/AudioCapture.h"

#include <vector>

#include "common/KIVLog.h"
#include "framework/AVCapture/AudioSampleGrabberCallback.h"
#include "framework/AVCapture/CaptureGraph.h"
#include "framework/AVDevice/AVDeviceHelper.h"

CAudioCapture::CAudioCapture(webrtc::CAVDeviceHelper* devices) : m_pDevices(devices) {}

CAudioCapture::~CAudioCapture() { StopCapture(); }

int CAudioCapture::StartCapture(AVParam* param) {
    // Returns before StopCapture, so a null record leaves a running capture as it was.
    if (!param) return -1;
    auto callback = std::make_unique<CAudioSampleGrabberCallback>();
    const std::string id = m_pDevices ? m_pDevices->GetCurrMicDeviceId() : std::string();
    // The graph of an earlier start (running or left over from a failed one) goes first, with
    // its callback: nothing calls that callback once the graph has stopped.
    StopCapture();
    {
        std::lock_guard<std::mutex> lock(m_mutexCallback);
        m_pCallback = std::move(callback);
    }
    // The id is also empty when there is no device helper, so m_pDevices can be used unchecked
    // further down. The earlier capture has already been stopped by now.
    if (id.empty()) {
        KIV_LOG(0, "DeviceName is empty.\n");
        return -1;
    }
    if (m_graph.Init(false) != 0) {
        KIV_LOG(0, "_Init failed.\n");
        return -1;
    }
    std::vector<tagKIVDEVICE> mics;
    m_pDevices->GetMicList(mics);
    tagKIVDEVICE record = m_pDevices->FindDeviceById(id, mics);
    if (m_graph.BindDeviceFilter(CLSID_AudioInputDeviceCategory, record.name) < 0) {
        KIV_LOG(0, "_BindDeviceFilter failed.\n");
        return -1;
    }
    // Set once a microphone is bound and not cleared by StopCapture or by a later step that fails,
    // so DeviceId() names the last one bound.
    m_strDeviceId = id;
    if (FAILED(m_graph.graph->AddFilter(m_graph.source.Get(), u"Capture"))) return -1;

    if (m_graph.AddSampleGrabber() != 0) return -1;
    // Only the kind of data is fixed here; rate, channels and sample size come from the format set
    // on the source below.
    AM_MEDIA_TYPE grabType{};
    grabType.majortype = MEDIATYPE_Audio;
    grabType.subtype = MEDIASUBTYPE_PCM;
    if (FAILED(m_graph.grabber->SetMediaType(&grabType)) || FAILED(m_graph.grabber->SetBufferSamples(TRUE))) return -1;
    {
        std::lock_guard<std::mutex> lock(m_mutexCallback);
        // The 1 selects BufferCB; the callback answers SampleCB with E_NOTIMPL. The grabber gets a
        // raw pointer, so the callback must outlive the running graph.
        if (FAILED(m_graph.grabber->SetCallback(m_pCallback.get(), 1))) return -1;
    }

    // The format: capability entry 0 serves as the template (a device has as many entries as
    // it has formats, which has nothing to do with its position in the device list); every
    // field the capture relies on is written before SetFormat, and a format the device refuses
    // fails the start rather than delivering blocks of another format.
    const int blockAlign = param->audio.iBitsPerSample / 8 * param->audio.iChannels;
    HRESULT hr;
    {
        ComPtr<IAMStreamConfig> config;
        if (FAILED(m_graph.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, m_graph.source.Get(),
                                                  IID_IAMStreamConfig, config.PutVoid()))) {
            return -1;
        }
        AM_MEDIA_TYPE* type = nullptr;
        hr = config->GetStreamCaps(0, &type, nullptr);
        // Compared with S_OK because an index past the last capability gives S_FALSE, which FAILED
        // would let through.
        if (hr != S_OK || !type || type->cbFormat < sizeof(WAVEFORMATEX) || !type->pbFormat) {
            DeleteMediaType(type);
            return -1;
        }
        auto* wave = reinterpret_cast<WAVEFORMATEX*>(type->pbFormat);
        wave->wFormatTag = WAVE_FORMAT_PCM;
        wave->nChannels = static_cast<WORD>(param->audio.iChannels);
        wave->nSamplesPerSec = static_cast<DWORD>(param->audio.iSampleRate);
        wave->wBitsPerSample = static_cast<WORD>(param->audio.iBitsPerSample);
        wave->nBlockAlign = static_cast<WORD>(blockAlign);
        wave->nAvgBytesPerSec = static_cast<DWORD>(param->audio.iSampleRate * blockAlign);
        hr = config->SetFormat(type);
        DeleteMediaType(type);
    }
    if (FAILED(hr)) {
        KIV_LOG(0, "---Error--- CAudioCapture::StartCapture SetFormat %d Hz %d ch %d bits refused, hr=0x%x",
                param->audio.iSampleRate, param->audio.iChannels, param->audio.iBitsPerSample,
                static_cast<unsigned>(hr));
        return -1;
    }

    // Ten milliseconds of samples per channel, written back to the caller's record: 48000 Hz gives
    // 480, 44100 Hz gives 441.
    param->audio.iSamplesPerFrame = param->audio.iSampleRate / 100;

    {
        ComPtr<IAMBufferNegotiation> negotiation;
        if (FAILED(m_graph.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, m_graph.source.Get(),
                                                  IID_IAMBufferNegotiation, negotiation.PutVoid()))) {
            return -1;
        }
        // The block size has to be suggested before RenderStream connects the pins, since the
        // buffers are agreed on during connection. At 48000 Hz with 4-byte alignment a buffer is
        // 480 * 4 = 1920 bytes, and six of them hold 60 ms.
        ALLOCATOR_PROPERTIES props{};
        props.cBuffers = 6;
        props.cbBuffer = (param->audio.iSampleRate / 100) * blockAlign;
        props.cbAlign = blockAlign;
        props.cbPrefix = 0;
        hr = negotiation->SuggestAllocatorProperties(&props);
    }
    if (FAILED(hr)) return -1;

    if (FAILED(m_graph.builder->RenderStream(nullptr, nullptr, m_graph.source.Get(), m_graph.grabberFilter.Get(), nullptr))) {
        return -1;
    }
    if (FAILED(m_graph.control->Run())) return -1;
    // Set only after Run succeeds, so IsCapturing() stays false after a failure at any earlier
    // step.
    m_bCapturing = true;
    KIV_LOG(1, "CAudioCapture::StartCapture success!");
    return 0;
}

void CAudioCapture::StopCapture() {
    m_bCapturing = false;
    m_graph.Stop([this] {
        std::lock_guard<std::mutex> lock(m_mutexCallback);
        m_pCallback.reset();
    });
}

// Holds one processor: a second call replaces the first, and a null pointer detaches it.
void CAudioCapture::AddProcessor(std::shared_ptr<CProcessor> processor) {
    std::lock_guard<std::mutex> lock(m_mutexCallback);
    if (m_pCallback) m_pCallback->SetProcessor(std::move(processor));
}

// This lock keeps the callback from being replaced or deleted during the call; the callback's own
// mutex guards the swap against the streaming thread.
void CAudioCapture::SetPreviewSink(std::shared_ptr<CKIVElement> preview) {
    std::lock_guard<std::mutex> lock(m_mutexCallback);
    if (m_pCallback) m_pCallback->SetPreview(std::move(preview));
}

void CAudioCapture::SetRecordSink(std::shared_ptr<CKIVElement> record) {
    std::lock_guard<std::mutex> lock(m_mutexCallback);
    if (m_pCallback) m_pCallback->SetRecord(std::move(record));
}
