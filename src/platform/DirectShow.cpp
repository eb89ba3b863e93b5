/*
 * Simulates a DirectShow capture graph for the platform's microphones and cameras. A SourceFilter
 * holds the chosen format, a SampleGrabber holds the callback, and FilterGraph::Connect joins the
 * two inside a shared GraphState. Run copies the source's format into the state, registers the
 * graph and delivers blocks either from a thread of its own or from the Pump functions. Callers
 * add both filters, set the format, render the stream and then run; Connect refuses a running
 * graph. MediaControl and VideoWindow are thin views on the same GraphState, and the query
 * functions at the end read the registry of running graphs.
 */
#include "platform/DirectShow.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CameraSim.h"
#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/MicrophoneSim.h"

// The number goes in twice, added to the first field and as the last byte, so n = 3 gives
// 0x6B697623 and a final 0x03. Each n must be used once and fit in a byte, or two identifiers
// would compare equal or the constant would not compile.
#define KIV_DS_GUID(name, n) \
    const GUID name = {0x6B697620 + (n), 0x4453, 0x4753, {0x80, 0x00, 0x6B, 0x69, 0x76, 0x00, 0x01, (n)}}
KIV_DS_GUID(CLSID_FilterGraph, 1);
KIV_DS_GUID(CLSID_CaptureGraphBuilder2, 2);
KIV_DS_GUID(CLSID_SampleGrabber, 3);
KIV_DS_GUID(IID_IBaseFilter, 4);
KIV_DS_GUID(IID_IGraphBuilder, 5);
KIV_DS_GUID(IID_ICaptureGraphBuilder2, 6);
KIV_DS_GUID(IID_IMediaControl, 7);
KIV_DS_GUID(IID_IVideoWindow, 8);
KIV_DS_GUID(IID_ISampleGrabber, 9);
KIV_DS_GUID(IID_ISampleGrabberCB, 10);
KIV_DS_GUID(IID_IAMStreamConfig, 11);
KIV_DS_GUID(IID_IAMBufferNegotiation, 12);
KIV_DS_GUID(PIN_CATEGORY_CAPTURE, 13);
KIV_DS_GUID(PIN_CATEGORY_PREVIEW, 14);
KIV_DS_GUID(MEDIATYPE_Audio, 15);
KIV_DS_GUID(MEDIATYPE_Video, 16);
KIV_DS_GUID(MEDIASUBTYPE_PCM, 17);
KIV_DS_GUID(MEDIASUBTYPE_RGB24, 18);
KIV_DS_GUID(MEDIASUBTYPE_RGB32, 19);
KIV_DS_GUID(FORMAT_WaveFormatEx, 20);
KIV_DS_GUID(FORMAT_VideoInfo, 21);
#undef KIV_DS_GUID

// Frees what the structure points to but not the structure itself, so it suits one on the stack or
// one filled by GetConnectedMediaType. Clearing cbFormat makes a second call skip the format
// block.
void FreeMediaType(AM_MEDIA_TYPE& type) {
    if (type.cbFormat) CoTaskMemFree(type.pbFormat);
    type.cbFormat = 0;
    type.pbFormat = nullptr;
    SafeRelease(type.pUnk);
}

// For a structure that itself lives in task memory, as GetFormat and GetStreamCaps hand out. Null
// is accepted.
void DeleteMediaType(AM_MEDIA_TYPE* type) {
    if (!type) return;
    FreeMediaType(*type);
    CoTaskMemFree(type);
}

namespace {

using kivsim::WaveFormat;
using kivsim::detail::ComObject;
using kivsim::detail::TakeHResult;

constexpr long long kUnitsPerSecond = 10000000;  // REFERENCE_TIME units
// Upper limit both for a camera's own rate and for a rate asked for in SetFormat.
constexpr int kMaxFps = 120;

// A media type in task memory with a copy of `format` as its block, as the stream calls give out.
template <class Format>
AM_MEDIA_TYPE* NewMediaType(const GUID& major, const GUID& sub, const GUID& formatType, const Format& format) {
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!type) return nullptr;
    // Zeroing leaves pUnk null, so FreeMediaType finds nothing to release there.
    std::memset(type, 0, sizeof(*type));
    type->majortype = major;
    type->subtype = sub;
    type->formattype = formatType;
    type->bFixedSizeSamples = TRUE;
    type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(Format)));
    // Both allocations succeed or the caller gets null; the half-made structure is not leaked.
    if (!type->pbFormat) {
        CoTaskMemFree(type);
        return nullptr;
    }
    std::memcpy(type->pbFormat, &format, sizeof(Format));
    type->cbFormat = sizeof(Format);
    return type;
}

// Derives the two dependent fields. For 44100 Hz, 16 bits and 2 channels, nBlockAlign is 16 / 8 *
// 2 = 4 and nAvgBytesPerSec is 44100 * 4 = 176400. SetFormat checks nBlockAlign by the same
// formula, so a format given out here passes that check when handed back.
WAVEFORMATEX ToWaveFormat(const WaveFormat& f) {
    WAVEFORMATEX w{};
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = static_cast<WORD>(f.channels);
    w.nSamplesPerSec = static_cast<DWORD>(f.sampleRate);
    w.wBitsPerSample = static_cast<WORD>(f.bitsPerSample);
    w.nBlockAlign = static_cast<WORD>(f.bitsPerSample / 8 * f.channels);
    w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
    return w;
}

// ---- source filters ----------------------------------------------------------------------

class SourceFilter : public ComObject<IBaseFilter> {
public:
    SourceFilter(bool audio, std::string key) : ComObject(IID_IBaseFilter), m_audio(audio), m_key(std::move(key)) {
        if (m_audio) {
            std::vector<WaveFormat> formats = kivsim::MicrophoneFormats(m_key);
            // The first listed format is the default; with an empty list m_format keeps its own
            // initial value.
            if (!formats.empty()) m_format = formats[0];
        } else {
            m_camera = kivsim::GetCameraSettings(m_key);
            m_width = m_camera.defaultSize.width;
            m_height = m_camera.defaultSize.height;
            // A rate outside 1 to 120 becomes 30. With the clamp in SetFormat this keeps m_fps
            // above zero, which the divisions in VideoType and GraphState::Stream need.
            m_fps = m_camera.fps > 0 && m_camera.fps <= kMaxFps ? m_camera.fps : 30;
        }
    }
    bool audio() const { return m_audio; }
    const std::string& key() const { return m_key; }

    // Guards the format, size, rate and allocator fields. The camera settings, the audio flag and
    // the key do not change after construction and are read without it.
    std::mutex mutex;
    WaveFormat m_format;                // audio: the pin's format
    kivsim::CameraSettings m_camera;    // video: what the camera offers (fixed when made)
    int m_width = 0;                    // video: the pin's size and rate
    int m_height = 0;
    int m_fps = 30;
    ALLOCATOR_PROPERTIES m_allocator{};  // audio: what was suggested (cbBuffer 0: none)

private:
    bool m_audio;
    std::string m_key;
};

// Reads and changes the format of one source's pin. It holds a reference to the source, so it
// stays usable after the caller has released the filter.
class StreamConfig final : public ComObject<IAMStreamConfig> {
public:
    explicit StreamConfig(SourceFilter* source) : ComObject(IID_IAMStreamConfig), m_source(source) { m_source->AddRef(); }
    ~StreamConfig() override { m_source->Release(); }

    // Takes the new format only after all checks pass, so a refused call leaves the pin as it was.
    // The type stays the caller's: its format block is copied and neither kept nor freed.
    HRESULT SetFormat(AM_MEDIA_TYPE* type) override {
        if (!type) return E_POINTER;
        HRESULT hr = TakeHResult("IAMStreamConfig::SetFormat");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(m_source->mutex);
        if (m_source->audio()) {
            // The size check comes before the copy below, which reads a whole WAVEFORMATEX. A
            // larger block is fine; its extra bytes are ignored.
            if (!IsEqualGUID(type->majortype, MEDIATYPE_Audio) || !IsEqualGUID(type->formattype, FORMAT_WaveFormatEx) ||
                type->cbFormat < sizeof(WAVEFORMATEX) || !type->pbFormat) {
                return VFW_E_INVALIDMEDIATYPE;
            }
            WAVEFORMATEX w;
            std::memcpy(&w, type->pbFormat, sizeof(w));
            WaveFormat f{static_cast<int>(w.nSamplesPerSec), w.nChannels, w.wBitsPerSample};
            // The block alignment must agree with the other fields, such as 4 for 16-bit stereo,
            // because GraphState::Run computes block sizes from bits and channels alone.
            if (w.wFormatTag != WAVE_FORMAT_PCM || w.nBlockAlign != f.bitsPerSample / 8 * f.channels ||
                !kivsim::detail::AcceptsFormat(m_source->key(), f)) {
                return VFW_E_INVALIDMEDIATYPE;
            }
            m_source->m_format = f;
            return S_OK;
        }
        if (!IsEqualGUID(type->majortype, MEDIATYPE_Video) || !IsEqualGUID(type->formattype, FORMAT_VideoInfo) ||
            type->cbFormat < sizeof(VIDEOINFOHEADER) || !type->pbFormat) {
            return VFW_E_INVALIDMEDIATYPE;
        }
        VIDEOINFOHEADER v;
        std::memcpy(&v, type->pbFormat, sizeof(v));
        // A negative height passes, since it marks a top-down image; only zero is refused. The
        // sign is dropped below, and GetFormat reports a positive height.
        if (v.bmiHeader.biWidth <= 0 || v.bmiHeader.biHeight == 0) return VFW_E_INVALIDMEDIATYPE;
        // This comes before the size check, so such a camera accepts even a size that it does not
        // offer. The caller learns the real size only by asking with GetFormat.
        if (m_source->m_camera.ignoresSetFormat) return S_OK;  // says yes, keeps its format
        const kivsim::CameraSize asked{v.bmiHeader.biWidth, std::abs(v.bmiHeader.biHeight)};
        bool offered = false;
        // The size must equal one of the offered sizes exactly; there is no scaling to the
        // nearest.
        for (const kivsim::CameraSize& size : m_source->m_camera.sizes) offered |= size == asked;
        if (!offered) return VFW_E_INVALIDMEDIATYPE;
        m_source->m_width = asked.width;
        m_source->m_height = asked.height;
        // Zero or a negative time leaves the rate alone. Adding half the divisor rounds to the
        // nearest rate: 333334 gives 10166667 / 333334 = 30, where plain division would give 29.
        // The clamp keeps very long or very short times within 1 to 120.
        if (v.AvgTimePerFrame > 0) {
            const long long fps = (kUnitsPerSecond + v.AvgTimePerFrame / 2) / v.AvgTimePerFrame;
            m_source->m_fps = static_cast<int>(std::clamp<long long>(fps, 1, kMaxFps));
        }
        return S_OK;
    }
    // On success the caller owns the structure and frees it with DeleteMediaType; on failure the
    // pointer is null.
    HRESULT GetFormat(AM_MEDIA_TYPE** type) override {
        if (!type) return E_POINTER;
        *type = nullptr;
        HRESULT hr = TakeHResult("IAMStreamConfig::GetFormat");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(m_source->mutex);
        *type = Current();
        return *type ? S_OK : E_OUTOFMEMORY;
    }
    // The count is the number of indexes for which GetStreamCaps returns a type. The size comes
    // back as 0, and GetStreamCaps writes nothing through its last argument.
    HRESULT GetNumberOfCapabilities(int* count, int* size) override {
        if (!count || !size) return E_POINTER;
        *count = static_cast<int>(m_source->audio() ? kivsim::MicrophoneFormats(m_source->key()).size()
                                                    : m_source->m_camera.sizes.size());
        *size = 0;
        return S_OK;
    }
    // An index past the end gives S_FALSE with a null type, so a caller can also loop until the
    // result is no longer S_OK. The type belongs to the caller, as with GetFormat.
    HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE*) override {
        if (!type) return E_POINTER;
        *type = nullptr;
        HRESULT hr = TakeHResult("IAMStreamConfig::GetStreamCaps");
        if (FAILED(hr)) return hr;
        if (index < 0) return E_INVALIDARG;
        if (m_source->audio()) {
            std::vector<WaveFormat> formats = kivsim::MicrophoneFormats(m_source->key());
            if (static_cast<size_t>(index) >= formats.size()) return S_FALSE;
            *type = NewMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, ToWaveFormat(formats[index]));
        } else {
            const std::vector<kivsim::CameraSize>& sizes = m_source->m_camera.sizes;
            if (static_cast<size_t>(index) >= sizes.size()) return S_FALSE;
            // Needed because VideoType reads m_fps, which SetFormat may be changing. The audio
            // branch reads only the microphone's list and no locked field.
            std::lock_guard<std::mutex> lock(m_source->mutex);
            *type = VideoType(sizes[static_cast<size_t>(index)].width, sizes[static_cast<size_t>(index)].height);
        }
        return *type ? S_OK : E_OUTOFMEMORY;
    }

private:
    // Called by GetFormat with the source's lock held.
    AM_MEDIA_TYPE* Current() {
        if (m_source->audio()) {
            return NewMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, ToWaveFormat(m_source->m_format));
        }
        return VideoType(m_source->m_width, m_source->m_height);
    }
    // RGB24 of one size at the pin's rate; the source's lock is held.
    AM_MEDIA_TYPE* VideoType(int width, int height) {
        VIDEOINFOHEADER v{};
        // The inverse of the rounding in SetFormat: 30 frames per second gives 333333 here, and
        // that value sent back gives 30 again.
        v.AvgTimePerFrame = kUnitsPerSecond / m_source->m_fps;
        v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        v.bmiHeader.biWidth = width;
        v.bmiHeader.biHeight = height;
        v.bmiHeader.biPlanes = 1;
        v.bmiHeader.biBitCount = 24;
        // Widened before multiplying so that the product is not formed in int. It matches the
        // block size in GraphState::Run: 640 by 480 gives 921600 bytes.
        v.bmiHeader.biSizeImage = static_cast<DWORD>(static_cast<long long>(width) * height * 3);
        return NewMediaType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, v);
    }

    SourceFilter* m_source;
};

// Stores a suggestion on the source without judging it. GraphState::Run decides whether cbBuffer
// is usable, so GetAllocatorProperties returns what was suggested, or all zeros before that, and
// not the block size in use.
class BufferNegotiation final : public ComObject<IAMBufferNegotiation> {
public:
    explicit BufferNegotiation(SourceFilter* source) : ComObject(IID_IAMBufferNegotiation), m_source(source) {
        m_source->AddRef();
    }
    ~BufferNegotiation() override { m_source->Release(); }

    HRESULT SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* properties) override {
        if (!properties) return E_POINTER;
        HRESULT hr = TakeHResult("IAMBufferNegotiation::SuggestAllocatorProperties");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(m_source->mutex);
        m_source->m_allocator = *properties;
        return S_OK;
    }
    HRESULT GetAllocatorProperties(ALLOCATOR_PROPERTIES* properties) override {
        if (!properties) return E_POINTER;
        std::lock_guard<std::mutex> lock(m_source->mutex);
        *properties = m_source->m_allocator;
        return S_OK;
    }

private:
    SourceFilter* m_source;
};

// ---- sample grabber ------------------------------------------------------------------------

class SampleGrabber final : public ComObject<ISampleGrabber> {
public:
    SampleGrabber() : ComObject(IID_ISampleGrabber) {}
    ~SampleGrabber() override {
        if (m_callback) m_callback->Release();
    }
    HRESULT QueryInterface(REFIID riid, void** object) override;

    HRESULT SetOneShot(BOOL oneShot) override {
        HRESULT hr = TakeHResult("ISampleGrabber::SetOneShot");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(mutex);
        m_oneShot = oneShot != FALSE;
        return S_OK;
    }
    // Only the two type identifiers are kept. They are checked when Connect runs, so a type that
    // does not fit is reported there and not here.
    HRESULT SetMediaType(const AM_MEDIA_TYPE* type) override {
        if (!type) return E_POINTER;
        HRESULT hr = TakeHResult("ISampleGrabber::SetMediaType");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(mutex);
        m_major = type->majortype;
        m_sub = type->subtype;
        m_typeSet = true;
        return S_OK;
    }
    // Describes the source's present settings, read under both locks. The caller's structure is
    // overwritten without freeing what it held, so it should come in empty.
    HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) override {
        if (!type) return E_POINTER;
        HRESULT hr = TakeHResult("ISampleGrabber::GetConnectedMediaType");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(mutex);
        if (!m_connected) return VFW_E_NOT_CONNECTED;
        std::memset(type, 0, sizeof(*type));
        std::lock_guard<std::mutex> sourceLock(m_connected->mutex);
        AM_MEDIA_TYPE* made = nullptr;
        if (m_connected->audio()) {
            made = NewMediaType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx,
                                ToWaveFormat(m_connected->m_format));
        } else {
            VIDEOINFOHEADER v{};
            v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            v.bmiHeader.biWidth = m_connected->m_width;
            v.bmiHeader.biHeight = m_connected->m_height;
            v.bmiHeader.biBitCount = IsEqualGUID(m_sub, MEDIASUBTYPE_RGB32) ? 32 : 24;
            made = NewMediaType(MEDIATYPE_Video, m_sub, FORMAT_VideoInfo, v);
        }
        if (!made) return E_OUTOFMEMORY;
        *type = *made;
        CoTaskMemFree(made);
        return S_OK;
    }
    HRESULT SetBufferSamples(BOOL bufferThem) override {
        HRESULT hr = TakeHResult("ISampleGrabber::SetBufferSamples");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(mutex);
        m_buffer = bufferThem != FALSE;
        return S_OK;
    }
    HRESULT SetCallback(ISampleGrabberCB* callback, long method) override {
        HRESULT hr = TakeHResult("ISampleGrabber::SetCallback");
        if (FAILED(hr)) return hr;
        // Method 1 selects BufferCB, the one that Deliver calls.
        if (method != 0 && method != 1) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex);
        // Taking the new reference before dropping the old one matters when the same callback is
        // set twice: the other order could destroy it in between. A null callback just clears the
        // old one.
        if (callback) callback->AddRef();
        if (m_callback) m_callback->Release();
        m_callback = callback;
        m_method = method;
        return S_OK;
    }

    // Connects the source's output to the grabber: the types must agree.
    HRESULT Connect(SourceFilter* source) {
        std::lock_guard<std::mutex> lock(mutex);
        const GUID& major = source->audio() ? MEDIATYPE_Audio : MEDIATYPE_Video;
        // Without a call to SetMediaType any source is accepted; after one, both the major type
        // and the subtype must match what the pin gives.
        if (m_typeSet && !IsEqualGUID(m_major, major)) return VFW_E_CANNOT_CONNECT;
        if (m_typeSet && source->audio() && !IsEqualGUID(m_sub, MEDIASUBTYPE_PCM)) return VFW_E_CANNOT_CONNECT;
        // A camera's pin gives RGB24 only (no colour converter in this graph).
        if (m_typeSet && !source->audio() && !IsEqualGUID(m_sub, MEDIASUBTYPE_RGB24)) return VFW_E_CANNOT_CONNECT;
        m_connected = source;
        return S_OK;
    }
    // One buffer to the callback (its buffer method); false when there is no callback.
    bool Deliver(double time, BYTE* data, long length) {
        ISampleGrabberCB* callback;
        {
            // The lock covers only the choice of callback. BufferCB runs without it, so a callback
            // may call the grabber's own methods without blocking on this mutex.
            std::lock_guard<std::mutex> lock(mutex);
            callback = m_method == 1 ? m_callback : nullptr;
        }
        if (!callback) return false;
        callback->BufferCB(time, data, length);
        return true;
    }
    SourceFilter* Connected() {
        std::lock_guard<std::mutex> lock(mutex);
        return m_connected;
    }

    std::mutex mutex;

private:
    bool m_typeSet = false;
    GUID m_major{};
    GUID m_sub{};
    bool m_oneShot = false;
    bool m_buffer = false;
    ISampleGrabberCB* m_callback = nullptr;
    // No valid method until SetCallback succeeds, so Deliver reports false.
    long m_method = -1;
    SourceFilter* m_connected = nullptr;  // kept alive by the graph, which holds both filters
};

// The grabber seen as a filter; it keeps the grabber alive.
class GrabberFilter final : public ComObject<IBaseFilter> {
public:
    explicit GrabberFilter(SampleGrabber* grabber) : ComObject(IID_IBaseFilter), m_grabber(grabber) {
        m_grabber->AddRef();
    }
    ~GrabberFilter() override { m_grabber->Release(); }
    // Asking the filter for ISampleGrabber leads back to the grabber itself, with a reference for
    // the caller, so settings made through either route land on the same object.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object && IsEqualGUID(riid, IID_ISampleGrabber)) {
            *object = static_cast<ISampleGrabber*>(m_grabber);
            m_grabber->AddRef();
            return S_OK;
        }
        return ComObject::QueryInterface(riid, object);
    }
    SampleGrabber* grabber() const { return m_grabber; }

private:
    SampleGrabber* m_grabber;
};

HRESULT SampleGrabber::QueryInterface(REFIID riid, void** object) {
    if (object && IsEqualGUID(riid, IID_IBaseFilter)) {
        *object = static_cast<IBaseFilter*>(new GrabberFilter(this));
        return S_OK;
    }
    return ComObject::QueryInterface(riid, object);
}

// Gives a borrowed pointer with no added reference. Null comes back for a null filter and for one
// that is not a GrabberFilter.
SampleGrabber* AsGrabber(IBaseFilter* filter) {
    auto* g = dynamic_cast<GrabberFilter*>(filter);
    return g ? g->grabber() : nullptr;
}

// ---- the graph -----------------------------------------------------------------------------

struct GraphState;

// Registry of graphs between Run and Stop. Its shared pointers keep a state alive while a thread
// may still be using it, and the counter follows the threads started by graphs.
struct RunningGraphs {
    std::mutex mutex;
    std::list<std::shared_ptr<GraphState>> graphs;
    std::atomic<int> threads{0};
};

RunningGraphs& Running() {
    static RunningGraphs running;
    return running;
}

// Whether a camera (by its filter key) is plugged in.
bool CameraPresent(const std::string& key) {
    for (const kivsim::Camera& c : kivsim::Cameras()) {
        // The first of path, friendly name and description that has a value is the key, so a
        // source filter must have been made with a key chosen in the same order.
        if (c.devicePath.value_or(c.friendlyName.value_or(c.description.value_or(""))) == key) return true;
    }
    return false;
}

// The state behind one graph, shared by FilterGraph, its control and window objects and the
// registry. Locks nest in one order: controlMutex first, then deliveryMutex or the registry's
// mutex, then mutex, and last those of the grabber and the source. Taking them the other way round
// could deadlock with a delivery in progress.
struct GraphState : std::enable_shared_from_this<GraphState> {
    ~GraphState() {
        // Streaming must end before the filters are released, since the thread uses the grabber
        // that they keep alive.
        Stop();
        for (IBaseFilter* f : filters) f->Release();
        if (renderer) kivsim::DestroyHostWindow(renderer);
    }

    // Takes a snapshot of the source's settings, so the stream keeps one format until it is
    // stopped. A second call while running changes nothing and returns S_OK. A graph with no
    // connection also counts as running but delivers nothing.
    HRESULT Run() {
        std::lock_guard<std::mutex> control(controlMutex);
        if (running) return S_OK;
        SourceFilter* source = nullptr;
        SampleGrabber* grabber = nullptr;
        HWND window = nullptr;
        bool show = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            source = connectedSource;
            grabber = connectedGrabber;
            window = renderer;
            show = autoShow != OAFALSE;
        }
        if (source && source->audio()) {
            {
                std::lock_guard<std::mutex> lock(source->mutex);
                format = source->m_format;
                const int align = format.bitsPerSample / 8 * format.channels;
                // The default block is 10 ms. Dividing the rate first keeps it a whole number of
                // sample frames: 44100 Hz 16-bit stereo gives 441 * 4 = 1764 bytes.
                blockBytes = format.sampleRate / 100 * align;
                const long suggested = source->m_allocator.cbBuffer;
                // A suggested size is used only if it holds whole sample frames. With 4-byte
                // frames 8820 is taken, while 1001 is ignored and the default stays. The test for
                // align above zero must come before the remainder.
                if (suggested > 0 && align > 0 && suggested % align == 0) blockBytes = static_cast<int>(suggested);
            }
            generator = std::make_unique<kivsim::detail::SampleGenerator>(kivsim::GetMicrophoneSource(source->key()),
                                                                          format);
            endpoint = source->key();
            block.assign(static_cast<size_t>(blockBytes), 0);
            // Every run starts its time stamps at zero again.
            streamTime = 0;
        } else if (source && grabber) {
            int width, height;
            {
                std::lock_guard<std::mutex> lock(source->mutex);
                width = source->m_width;
                height = source->m_height;
                fps = source->m_fps;
            }
            frames = std::make_unique<kivsim::detail::FrameGenerator>(
                kivsim::GetCameraSettings(source->key()).pattern, width, height);
            camera = source->key();
            blockBytes = width * height * 3;
            block.assign(static_cast<size_t>(blockBytes), 0);
            streamTime = 0;
        }
        audio = source && source->audio() && grabber;
        video = source && !source->audio() && grabber;
        {
            // Stream, DeliverLocked and PumpGraphs read these flags under this lock. The clock is
            // read once per run, so switching it later does not move a running graph between
            // thread and pump.
            std::lock_guard<std::mutex> lock(deliveryMutex);
            stopping = false;
            pumped = (audio && kivsim::detail::CurrentCaptureClock() == kivsim::CaptureClock::kPump) ||
                     (video && kivsim::detail::CurrentCameraClock() == kivsim::CaptureClock::kPump);
        }
        running = true;
        {
            std::lock_guard<std::mutex> lock(Running().mutex);
            // Needs the state to be owned by a shared_ptr, as FilterGraph's constructor arranges
            // with make_shared.
            Running().graphs.push_back(shared_from_this());
        }
        if ((audio || video) && !pumped) {
            // Counted before the thread starts, so CaptureStreamingThreads already includes a
            // thread that is delivering its first block.
            Running().threads.fetch_add(1);
            streaming = std::thread([this] { Stream(); });
        }
        // A renderer window left to show itself appears when the graph runs.
        if (window && show) ShowWindow(window, SW_SHOW);
        return S_OK;
    }

    // When this has returned, no callback is in progress and none will begin until the next Run.
    // That also holds for a pump still carrying its own list of graphs, because DeliverLocked
    // checks the flag. Stopping a stopped graph returns S_OK.
    HRESULT Stop() {
        std::lock_guard<std::mutex> control(controlMutex);
        if (!running) return S_OK;
        {
            std::lock_guard<std::mutex> lock(deliveryMutex);  // waits for a block being delivered
            stopping = true;
        }
        // Ends the wait in Stream at once instead of after the rest of the period. The flag was
        // set under the mutex that the wait uses, so the wake-up cannot be missed.
        wake.notify_all();
        // A pumped graph has no thread, so there is nothing to join and the counter stays as it
        // is.
        if (streaming.joinable()) {
            if (streaming.get_id() == std::this_thread::get_id()) {
                streaming.detach();
            } else {
                streaming.join();
            }
            Running().threads.fetch_sub(1);
        }
        running = false;
        std::shared_ptr<GraphState> self;  // released outside the registry's lock
        std::lock_guard<std::mutex> lock(Running().mutex);
        for (auto it = Running().graphs.begin(); it != Running().graphs.end(); ++it) {
            if (it->get() == this) {
                self = std::move(*it);
                Running().graphs.erase(it);
                break;
            }
        }
        return S_OK;
    }

    // One block (audio) or frame (video) to the grabber, under the delivery lock; false once
    // stopped.
    bool DeliverLocked() {
        if (stopping || (!audio && !video)) return false;
        SampleGrabber* grabber;
        {
            std::lock_guard<std::mutex> lock(mutex);
            grabber = connectedGrabber;
        }
        if (video) {
            // Returning before streamTime moves on means that time stands still while unplugged;
            // after replugging, the stamps go on from where they stopped.
            if (!CameraPresent(camera)) return true;  // an unplugged camera delivers nothing
            frames->Fill(block.data(), streamTime);
            // The stamp is the start of the frame, taken before the counter goes up: at 30 frames
            // per second the first is 0 and the fourth is 3 / 30 = 0.1 seconds.
            const double seconds = static_cast<double>(streamTime) / fps;
            ++streamTime;
            grabber->Deliver(seconds, block.data(), blockBytes);
            return true;
        }
        auto endpointState = kivsim::FindAudioEndpoint(endpoint);
        const bool present = endpointState && endpointState->state == DEVICE_STATE_ACTIVE;
        if (!present) return true;  // an unplugged microphone delivers nothing
        generator->Fill(block.data(), blockBytes);
        const double seconds = static_cast<double>(streamTime) / format.sampleRate;
        // Counts sample frames, not bytes: a block of 1764 bytes with 4-byte frames adds 441,
        // which is 0.01 seconds at 44100 Hz.
        streamTime += blockBytes / (format.bitsPerSample / 8 * format.channels);
        // Only a block that reached a callback is counted.
        if (grabber->Deliver(seconds, block.data(), blockBytes)) kivsim::detail::CountDeliveredBlock();
        return true;
    }

    void Stream() {
        using Clock = std::chrono::steady_clock;
        // Time covered by one block in microseconds: 30 frames per second gives 33333, and 1764
        // bytes at 176400 bytes per second gives 10000. Multiplying by the 64-bit million first
        // avoids both overflow and rounding to zero.
        const auto period =
            video ? std::chrono::microseconds(1000000LL / fps)
                  : std::chrono::microseconds(1000000LL * blockBytes /
                                              (format.sampleRate * (format.bitsPerSample / 8) * format.channels));
        auto next = Clock::now() + period;
        std::unique_lock<std::mutex> lock(deliveryMutex);
        for (;;) {
            // The wait lets go of deliveryMutex and takes it back before returning, so Stop and
            // others can get in between blocks. True means stopped; false means that the deadline
            // has come and a block is due.
            if (wake.wait_until(lock, next, [this] { return stopping; })) return;
            // Steps from the last deadline, not from the present time, so a slow callback does not
            // lower the average rate: the next waits are shorter until the stream has caught up.
            next += period;
            if (!DeliverLocked()) return;
        }
    }

    std::mutex controlMutex;   // Run and Stop
    std::mutex mutex;          // filters, connection and the renderer's window settings
    // Each entry holds one reference, dropped by RemoveFilter or the destructor. The two connected
    // pointers below take none of their own and rely on these.
    std::vector<IBaseFilter*> filters;
    SourceFilter* connectedSource = nullptr;
    SampleGrabber* connectedGrabber = nullptr;
    // Guarded by controlMutex, which Connect and GetState take for this reason.
    bool running = false;
    bool audio = false;
    bool video = false;
    std::thread streaming;

    std::mutex deliveryMutex;  // held while a block is delivered
    std::condition_variable wake;
    bool stopping = false;
    bool pumped = false;  // blocks come from PumpMicrophoneBlocks or PumpCameraFrames, not a thread of the graph
    WaveFormat format;
    int blockBytes = 0;        // bytes of one block or frame
    std::string endpoint;      // audio: the microphone
    std::unique_ptr<kivsim::detail::SampleGenerator> generator;
    std::string camera;        // video: the camera's key
    int fps = 30;
    std::unique_ptr<kivsim::detail::FrameGenerator> frames;
    std::vector<BYTE> block;
    long long streamTime = 0;  // sample frames (audio) or frames (video) delivered

    // The default video renderer that RenderStream adds when no sink is given; its window is
    // a window of the registry.
    HWND renderer = nullptr;
    // Read by Run, so put_AutoShow must come before it to keep the window hidden.
    long autoShow = OATRUE;
    OAHWND owner = 0;
};

// Shares the state and not the FilterGraph, so it may outlive the graph object; the graph's
// destructor has stopped the stream by then.
class MediaControl final : public ComObject<IMediaControl> {
public:
    explicit MediaControl(std::shared_ptr<GraphState> state) : ComObject(IID_IMediaControl), m_state(std::move(state)) {}
    HRESULT Run() override {
        HRESULT hr = TakeHResult("IMediaControl::Run");
        if (FAILED(hr)) return hr;
        return m_state->Run();
    }
    HRESULT Pause() override { return S_OK; }
    HRESULT Stop() override { return m_state->Stop(); }
    HRESULT GetState(LONG, OAFilterState* state) override {
        if (!state) return E_POINTER;
        // Waits for a Run or Stop in progress, so the answer is never a state halfway between
        // them.
        std::lock_guard<std::mutex> lock(m_state->controlMutex);
        *state = m_state->running ? 2 : 0;
        return S_OK;
    }

private:
    std::shared_ptr<GraphState> m_state;
};

// Controls the default renderer's window. Until Connect has created that window its methods fail
// with E_NOINTERFACE, so the stream has to be rendered first.
class VideoWindow final : public ComObject<IVideoWindow> {
public:
    explicit VideoWindow(std::shared_ptr<GraphState> state) : ComObject(IID_IVideoWindow), m_state(std::move(state)) {}
    HRESULT put_WindowStyle(long style) override {
        HRESULT hr = TakeHResult("IVideoWindow::put_WindowStyle");
        if (FAILED(hr)) return hr;
        HWND window = Renderer();
        if (!window) return E_NOINTERFACE;
        kivsim::detail::SetWindowStyleKeepingVisibility(window, static_cast<DWORD>(style));
        return S_OK;
    }
    HRESULT put_AutoShow(long autoShow) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_state->renderer) return E_NOINTERFACE;
        m_state->autoShow = autoShow;
        return S_OK;
    }
    HRESULT put_Visible(long visible) override {
        HWND window = Renderer();
        if (!window) return E_NOINTERFACE;
        ShowWindow(window, visible != OAFALSE ? SW_SHOW : SW_HIDE);
        return S_OK;
    }
    HRESULT put_Owner(OAHWND owner) override {
        HWND window = Renderer();
        if (!window) return E_NOINTERFACE;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->owner = owner;
        }
        kivsim::detail::SetWindowParent(window, reinterpret_cast<HWND>(owner));
        return S_OK;
    }

private:
    // Hands out a copy of the handle, so the state's lock is not held during calls on the window.
    HWND Renderer() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->renderer;
    }

    std::shared_ptr<GraphState> m_state;
};

class FilterGraph final : public ComObject<IGraphBuilder> {
public:
    FilterGraph() : ComObject(IID_IGraphBuilder), m_state(std::make_shared<GraphState>()) {}
    // The explicit Stop is needed because a running state is also held by the registry: dropping
    // m_state alone would leave it streaming.
    ~FilterGraph() override { m_state->Stop(); }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (IsEqualGUID(riid, IID_IMediaControl) || IsEqualGUID(riid, IID_IVideoWindow)) {
            HRESULT hr = TakeHResult("IGraphBuilder::QueryInterface");
            if (FAILED(hr)) return hr;
            // Every query makes a new object, but all of them act on the one shared state, so it
            // does not matter which of them a caller keeps.
            if (IsEqualGUID(riid, IID_IMediaControl)) *object = static_cast<IMediaControl*>(new MediaControl(m_state));
            else *object = static_cast<IVideoWindow*>(new VideoWindow(m_state));
            return S_OK;
        }
        return ComObject::QueryInterface(riid, object);
    }
    HRESULT AddFilter(IBaseFilter* filter, LPCWSTR) override {
        if (!filter) return E_POINTER;
        HRESULT hr = TakeHResult("IGraphBuilder::AddFilter");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // One reference per call: a filter added twice is held twice, and RemoveFilter drops one
        // entry at a time.
        filter->AddRef();
        m_state->filters.push_back(filter);
        return S_OK;
    }
    HRESULT RemoveFilter(IBaseFilter* filter) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        auto it = std::find(m_state->filters.begin(), m_state->filters.end(), filter);
        if (it == m_state->filters.end()) return E_INVALIDARG;
        m_state->filters.erase(it);
        filter->Release();
        return S_OK;
    }

    // Connects source → grabber when both are in this graph; video without a sink ends in a
    // default renderer whose window is made hidden.
    HRESULT Connect(IBaseFilter* source, IBaseFilter* intermediate, IBaseFilter* sink) {
        auto* src = dynamic_cast<SourceFilter*>(source);
        SampleGrabber* grabber = AsGrabber(intermediate);
        if (!src) return E_INVALIDARG;
        std::lock_guard<std::mutex> control(m_state->controlMutex);
        // The connection is fixed during a run, since Run has already copied the format and built
        // its generator from it.
        if (m_state->running) return VFW_E_NOT_STOPPED;
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Compares pointers, not what the filters wrap, so a second filter object around the same
        // grabber does not count as being in the graph.
        auto inGraph = [&](IBaseFilter* f) {
            return std::find(m_state->filters.begin(), m_state->filters.end(), f) != m_state->filters.end();
        };
        if (!inGraph(source) || (intermediate && !inGraph(intermediate))) return E_INVALIDARG;
        // Audio reaches the grabber's callback; without a grabber nothing listens.
        if (!grabber) return src->audio() ? VFW_E_CANNOT_CONNECT : S_OK;
        HRESULT hr = grabber->Connect(src);
        if (FAILED(hr)) return hr;
        m_state->connectedSource = src;
        m_state->connectedGrabber = grabber;
        // Created once, with the size that the source has now. Rendering again reuses the window,
        // and a later SetFormat does not resize it.
        if (!src->audio() && !sink && !m_state->renderer) {
            int width, height;
            {
                std::lock_guard<std::mutex> sourceLock(src->mutex);
                width = src->m_width;
                height = src->m_height;
            }
            m_state->renderer = kivsim::detail::CreateOwnerlessWindow(kivsim::kVideoRendererClass, WS_OVERLAPPEDWINDOW,
                                                                      width, height);
        }
        return S_OK;
    }

private:
    std::shared_ptr<GraphState> m_state;
};

class CaptureGraphBuilder final : public ComObject<ICaptureGraphBuilder2> {
public:
    CaptureGraphBuilder() : ComObject(IID_ICaptureGraphBuilder2) {}
    ~CaptureGraphBuilder() override { SafeRelease(m_graph); }

    HRESULT SetFiltergraph(IGraphBuilder* graph) override {
        if (!graph) return E_POINTER;
        HRESULT hr = TakeHResult("ICaptureGraphBuilder2::SetFiltergraph");
        if (FAILED(hr)) return hr;
        // The builder serves one graph for its whole life; a second call is refused even with the
        // same graph.
        if (m_graph) return E_UNEXPECTED;
        graph->AddRef();
        m_graph = graph;
        return S_OK;
    }
    // Makes a new interface object bound to the source. A null category or type matches anything,
    // but a category that is given must be the capture one, even for a camera with a preview pin.
    // Buffer negotiation exists only for microphones.
    HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                          void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        HRESULT hr = TakeHResult("ICaptureGraphBuilder2::FindInterface");
        if (FAILED(hr)) return hr;
        auto* source = dynamic_cast<SourceFilter*>(filter);
        if (!source) return E_NOINTERFACE;
        if (category && !IsEqualGUID(*category, PIN_CATEGORY_CAPTURE)) return E_NOINTERFACE;
        if (type && !IsEqualGUID(*type, source->audio() ? MEDIATYPE_Audio : MEDIATYPE_Video)) return E_NOINTERFACE;
        if (IsEqualGUID(riid, IID_IAMStreamConfig)) {
            *object = static_cast<IAMStreamConfig*>(new StreamConfig(source));
        } else if (IsEqualGUID(riid, IID_IAMBufferNegotiation) && source->audio()) {
            *object = static_cast<IAMBufferNegotiation*>(new BufferNegotiation(source));
        } else {
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* intermediate,
                         IBaseFilter* sink) override {
        HRESULT hr = TakeHResult("ICaptureGraphBuilder2::RenderStream");
        if (FAILED(hr)) return hr;
        auto* graph = dynamic_cast<FilterGraph*>(m_graph);
        auto* src = dynamic_cast<SourceFilter*>(reinterpret_cast<IBaseFilter*>(source));
        // Also fails when SetFiltergraph has not been called, because casting a null m_graph gives
        // null.
        if (!graph || !src) return E_INVALIDARG;
        // A camera has a capture pin and (unless told otherwise) a preview pin; a microphone
        // only its capture pin.
        if (category && !IsEqualGUID(*category, PIN_CATEGORY_CAPTURE) &&
            !(IsEqualGUID(*category, PIN_CATEGORY_PREVIEW) && !src->audio() && src->m_camera.hasPreviewPin)) {
            return E_FAIL;
        }
        if (type && !IsEqualGUID(*type, src->audio() ? MEDIATYPE_Audio : MEDIATYPE_Video)) return E_FAIL;
        return graph->Connect(src, intermediate, sink);
    }

private:
    IGraphBuilder* m_graph = nullptr;
};

}  // namespace

namespace kivsim {

namespace {

// `count` rounds over the running pumped graphs of one kind, each delivering one block or frame.
int PumpGraphs(int count, bool video) {
    std::vector<std::shared_ptr<GraphState>> graphs;
    {
        // Copies the shared pointers and lets go of the registry, so graphs stay alive during the
        // rounds and a callback may call functions that lock it, such as RunningCaptureGraphs.
        std::lock_guard<std::mutex> lock(Running().mutex);
        graphs.assign(Running().graphs.begin(), Running().graphs.end());
    }
    int made = 0;
    // Goes round by round, so graphs advance side by side: a count of 3 with two pumped
    // microphones makes 6, each graph getting its first block before either gets a second. An
    // unplugged device's turn counts too, while a graph stopped meanwhile adds nothing.
    for (int b = 0; b < count; ++b) {
        for (auto& g : graphs) {
            std::lock_guard<std::mutex> lock(g->deliveryMutex);
            if (!g->pumped || g->video != video) continue;  // real-time graphs stream by themselves
            if (g->DeliverLocked()) ++made;
        }
    }
    return made;
}

}  // namespace

int PumpMicrophoneBlocks(int blocks) { return PumpGraphs(blocks, false); }

int RunningCaptureGraphs() {
    std::lock_guard<std::mutex> lock(Running().mutex);
    return static_cast<int>(Running().graphs.size());
}

// Two graphs on the same microphone put its id in the list twice.
std::vector<std::string> RunningMicrophones() {
    std::lock_guard<std::mutex> lock(Running().mutex);
    std::vector<std::string> ids;
    for (const auto& g : Running().graphs) {
        if (g->audio) ids.push_back(g->endpoint);
    }
    return ids;
}

// Graphs driven by the pump add nothing here, although RunningCaptureGraphs counts them.
int CaptureStreamingThreads() { return Running().threads.load(); }

int PumpCameraFrames(int frames) { return PumpGraphs(frames, true); }

std::vector<std::string> RunningCameras() {
    std::lock_guard<std::mutex> lock(Running().mutex);
    std::vector<std::string> keys;
    for (const auto& g : Running().graphs) {
        if (g->video) keys.push_back(g->camera);
    }
    return keys;
}

// Includes hidden windows too, but only those of running video graphs. The registry's lock is
// taken before each graph's own.
std::vector<HWND> CameraRendererWindows() {
    std::lock_guard<std::mutex> lock(Running().mutex);
    std::vector<HWND> windows;
    for (const auto& g : Running().graphs) {
        std::lock_guard<std::mutex> graphLock(g->mutex);
        if (g->video && g->renderer) windows.push_back(g->renderer);
    }
    return windows;
}

namespace detail {

IUnknown* NewFilterGraph() { return new FilterGraph(); }
IUnknown* NewCaptureGraphBuilder() { return new CaptureGraphBuilder(); }
IUnknown* NewSampleGrabber() { return new SampleGrabber(); }
IBaseFilter* NewAudioSourceFilter(const std::string& endpointId) { return new SourceFilter(true, endpointId); }
// The key must follow the rule in CameraPresent; with another one the graph runs but treats the
// camera as unplugged.
IBaseFilter* NewVideoSourceFilter(const std::string& cameraKey) { return new SourceFilter(false, cameraKey); }

}  // namespace detail

}  // namespace kivsim
