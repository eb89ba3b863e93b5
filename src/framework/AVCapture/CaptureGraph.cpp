/*
 * Builds and takes down the DirectShow graph that a capture runs on. Init prepares COM and creates
 * the graph objects, BindDeviceFilter finds the source by friendly name, and AddSampleGrabber puts
 * the grabber into the graph, so it needs Init first. The free functions write into the ComPtr
 * members of CCaptureGraph, where whatever was made before a failure stays until Stop releases it.
 */
#include "framework/AVCapture/CaptureGraph.h"

#include <vector>

#include "common/KIVLog.h"
#include "platform/DirectShowEnum.h"
#include "platform/WideText.h"

namespace {

// A text shorter than the prefix does not match, as compare clamps the range to the text; an empty
// prefix matches any text.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

int BindCaptureDeviceFilter(const CLSID& category, const std::string& name, IBaseFilter** filter) {
    ComPtr<IEnumMoniker> monikers;
    {
        ComPtr<ICreateDevEnum> devEnum;
        if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                    devEnum.PutVoid()))) {
            return -1;
        }
        // An empty category gives S_FALSE and no enumerator, a success code, hence the comparison
        // with S_OK.
        if (devEnum->CreateClassEnumerator(category, monikers.Put(), 0) != S_OK || !monikers) return -1;
    }

    std::vector<ComPtr<IMoniker>> all;
    std::vector<std::string> names;
    ComPtr<IMoniker> moniker;
    while (monikers->Next(1, moniker.Put(), nullptr) == S_OK) {
        std::string friendly;
        ComPtr<IPropertyBag> bag;
        if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()))) {
            VARIANT value;
            VariantInit(&value);
            if (SUCCEEDED(bag->Read(u"FriendlyName", &value, nullptr)) && value.vt == VT_BSTR) {
                friendly = WideToAnsi(std::u16string_view(value.bstrVal, WideLength(value.bstrVal)));
            }
            // Frees the string that Read allocated; VariantInit makes this valid after a failed
            // Read too.
            VariantClear(&value);
        }
        // A device whose name cannot be read still takes a place, so the indexes follow the
        // category's order.
        all.push_back(std::move(moniker));
        names.push_back(friendly);
    }
    monikers.Reset();

    int chosen = -1;
    for (size_t i = 0; i < names.size() && chosen < 0; ++i) {
        if (names[i] == name) chosen = static_cast<int>(i);
    }
    // Runs only when no name was equal. With "Line In" and "Microphone (USB)" listed, "Microphone"
    // matches at index 1 and the function returns 2.
    for (size_t i = 0; i < names.size() && chosen < 0; ++i) {
        if (StartsWith(names[i], name) || StartsWith(name, names[i])) chosen = static_cast<int>(i);
    }
    int position = -1;
    // If the chosen device cannot be bound the result is -1; no other match is tried.
    if (chosen >= 0 && SUCCEEDED(all[static_cast<size_t>(chosen)]->BindToObject(
                           nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter)))) {
        position = chosen + 1;
    }
    return position;
}


bool InitCaptureCom(bool& initialised) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, COM already initialised on this thread in the same mode, counts as success and owes
    // a CoUninitialize too. RPC_E_CHANGED_MODE owes none.
    initialised = SUCCEEDED(hr);
    if (hr == RPC_E_CHANGED_MODE) {
        KIV_LOG(0, "CoInitializeEx(NULL, COINIT_APARTMENTTHREADED) => RPC_E_CHANGED_MODE, error 0x%x",
                static_cast<unsigned>(hr));
    }
    return initialised;
}

int MakeCaptureGraph(IGraphBuilder** graph, ICaptureGraphBuilder2** builder, IMediaControl** control,
                     IVideoWindow** window) {
    // The order matters: the control and the window are interfaces of the graph, and the builder
    // must be given this graph before it is used to find interfaces or connect filters.
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(graph))) ||
        FAILED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                reinterpret_cast<void**>(builder))) ||
        FAILED((*graph)->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(control))) ||
        (window && FAILED((*graph)->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(window)))) ||
        FAILED((*builder)->SetFiltergraph(*graph))) {
        return -1;
    }
    return 0;
}

int AddSampleGrabber(IGraphBuilder* graph, IBaseFilter** filter, ISampleGrabber** grabber) {
    if (FAILED(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(filter))) ||
        FAILED((*filter)->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(grabber))) ||
        FAILED(graph->AddFilter(*filter, u"Grabber"))) {
        return -1;
    }
    return 0;
}

int CCaptureGraph::Init(bool withWindow) {
    // A false result does not end Init, since a thread already in the other COM mode can still
    // create the objects; if COM is unusable, MakeCaptureGraph fails instead.
    m_bComHeld = InitCaptureCom(m_bComInitialised);
    return MakeCaptureGraph(graph.Put(), builder.Put(), control.Put(), withWindow ? window.Put() : nullptr);
}

int CCaptureGraph::BindDeviceFilter(const CLSID& category, const std::string& name) {
    return BindCaptureDeviceFilter(category, name, source.Put());
}

// The leading :: reaches the free function, which the member of the same name would otherwise
// hide.
int CCaptureGraph::AddSampleGrabber() { return ::AddSampleGrabber(graph.Get(), grabberFilter.Put(), grabber.Put()); }

void CCaptureGraph::Stop(const std::function<void()>& dropCallback) {
    if (control) control->Stop();
    if (window) {
        window->put_Visible(OAFALSE);
        window->put_Owner(0);
    }
    // One fixed order, the source filter first, for a stop and a failed start alike.
    source.Reset();
    builder.Reset();
    graph.Reset();
    control.Reset();
    grabber.Reset();
    grabberFilter.Reset();
    window.Reset();
    if (dropCallback) dropCallback();
    // Clearing m_bComHeld lets Stop run again, as the destructor does after a StopCapture, without
    // a second CoUninitialize. COM counts per thread, so Stop belongs on the thread that called
    // Init.
    if (m_bComHeld && m_bComInitialised) CoUninitialize();
    m_bComHeld = false;
}
