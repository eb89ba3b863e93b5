// The DirectShow capture calls our capture code makes: the filter graph with its media control
// and video window, the capture graph builder, device source filters bound from the category
// monikers, the sample grabber with its buffer callback, and the capture pin's stream
// configuration and buffer negotiation. Graphs are simulated (see MicrophoneSim.h): a running
// audio graph has a streaming thread that delivers 10 ms blocks of the microphone's source to
// the grabber's callback at real-time pace, or blocks pumped by a test.
// Failure injection: "IMoniker::BindToObject", "IGraphBuilder::AddFilter",
// "IGraphBuilder::QueryInterface", "ICaptureGraphBuilder2::SetFiltergraph",
// "ICaptureGraphBuilder2::FindInterface", "ICaptureGraphBuilder2::RenderStream",
// "IAMStreamConfig::GetStreamCaps", "IAMStreamConfig::SetFormat", "IAMStreamConfig::GetFormat",
// "IAMBufferNegotiation::SuggestAllocatorProperties", "ISampleGrabber::SetMediaType",
// "ISampleGrabber::SetBufferSamples", "ISampleGrabber::SetOneShot", "ISampleGrabber::SetCallback",
// "ISampleGrabber::GetConnectedMediaType", "IMediaControl::Run", "IVideoWindow::put_WindowStyle",
// and "CoCreateInstance" for the graph, builder and grabber classes.
#pragma once

#include "platform/Com.h"
#include "platform/DirectShowEnum.h"
#include "platform/WinUser.h"

using REFERENCE_TIME = long long;
using OAHWND = LONG_PTR;
using OAFilterState = LONG;

constexpr long OATRUE = -1;
constexpr long OAFALSE = 0;
constexpr LONG WS_CHILD = 0x40000000;
constexpr LONG WS_CLIPCHILDREN = 0x02000000;

constexpr WORD WAVE_FORMAT_PCM = 1;

constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MakeHResult(0x80040200u);
constexpr HRESULT VFW_E_NOT_CONNECTED = MakeHResult(0x80040209u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = MakeHResult(0x80040217u);
constexpr HRESULT VFW_E_NOT_STOPPED = MakeHResult(0x80040224u);
constexpr HRESULT VFW_E_WRONG_STATE = MakeHResult(0x80040227u);

extern const CLSID CLSID_AudioInputDeviceCategory;
extern const CLSID CLSID_FilterGraph;
extern const CLSID CLSID_CaptureGraphBuilder2;
extern const CLSID CLSID_SampleGrabber;
extern const IID IID_IBaseFilter;
extern const IID IID_IGraphBuilder;
extern const IID IID_ICaptureGraphBuilder2;
extern const IID IID_IMediaControl;
extern const IID IID_IVideoWindow;
extern const IID IID_ISampleGrabber;
extern const IID IID_ISampleGrabberCB;
extern const IID IID_IAMStreamConfig;
extern const IID IID_IAMBufferNegotiation;
extern const GUID PIN_CATEGORY_CAPTURE;
extern const GUID PIN_CATEGORY_PREVIEW;
extern const GUID MEDIATYPE_Audio;
extern const GUID MEDIATYPE_Video;
extern const GUID MEDIASUBTYPE_PCM;
extern const GUID MEDIASUBTYPE_RGB24;
extern const GUID MEDIASUBTYPE_RGB32;
extern const GUID FORMAT_WaveFormatEx;
extern const GUID FORMAT_VideoInfo;

#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX layout");


struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;
};

struct ALLOCATOR_PROPERTIES {
    long cBuffers;
    long cbBuffer;
    long cbAlign;
    long cbPrefix;
};

// Frees the format block (and the reference it may hold) of a media type.
void FreeMediaType(AM_MEDIA_TYPE& type);
// Frees the format block and the media type itself (both task memory).
void DeleteMediaType(AM_MEDIA_TYPE* type);

struct IPin;
struct IEnumPins;
struct IMediaSample;

struct IBaseFilter : IUnknown {};

struct IGraphBuilder : IUnknown {
    virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
    virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
};

struct IMediaControl : IUnknown {
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    // Returns once the streaming thread has ended: no callback runs after it.
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetState(LONG timeoutMs, OAFilterState* state) = 0;
};

struct IVideoWindow : IUnknown {
    virtual HRESULT put_WindowStyle(long style) = 0;
    virtual HRESULT put_AutoShow(long autoShow) = 0;
    virtual HRESULT put_Visible(long visible) = 0;
    virtual HRESULT put_Owner(OAHWND owner) = 0;
};

struct ICaptureGraphBuilder2 : IUnknown {
    virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
    // The interface `riid` of the output pin of `filter` of that category and media type.
    virtual HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                                  void** object) = 0;
    // Connects source → intermediate (→ sink, or a default renderer for video when none).
    virtual HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* intermediate,
                                 IBaseFilter* sink) = 0;
};

struct ISampleGrabberCB : IUnknown {
    virtual HRESULT SampleCB(double sampleTime, IMediaSample* sample) = 0;
    virtual HRESULT BufferCB(double sampleTime, BYTE* buffer, long length) = 0;
};

struct ISampleGrabber : IUnknown {
    virtual HRESULT SetOneShot(BOOL oneShot) = 0;
    virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT SetBufferSamples(BOOL bufferThem) = 0;
    // method 0: SampleCB, 1: BufferCB. The grabber holds a reference to the callback.
    virtual HRESULT SetCallback(ISampleGrabberCB* callback, long method) = 0;
};

struct IAMStreamConfig : IUnknown {
    virtual HRESULT SetFormat(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT GetFormat(AM_MEDIA_TYPE** type) = 0;
    virtual HRESULT GetNumberOfCapabilities(int* count, int* size) = 0;
    // S_FALSE for an index past the capabilities.
    virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) = 0;
};

struct IAMBufferNegotiation : IUnknown {
    virtual HRESULT SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* properties) = 0;
    virtual HRESULT GetAllocatorProperties(ALLOCATOR_PROPERTIES* properties) = 0;
};

namespace kivsim::detail {
IUnknown* NewFilterGraph();
IUnknown* NewCaptureGraphBuilder();
IUnknown* NewSampleGrabber();
// The source filter of a microphone (an endpoint id) or of a camera (its device path or name).
IBaseFilter* NewAudioSourceFilter(const std::string& endpointId);
IBaseFilter* NewVideoSourceFilter(const std::string& cameraKey);
}  // namespace kivsim::detail
