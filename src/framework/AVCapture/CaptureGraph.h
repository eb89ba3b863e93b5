// The steps the microphone and the camera capture share in building their DirectShow graphs:
// COM for the graph, the graph with its builder and controls, the source filter of the device
// chosen by its friendly name, and the sample grabber.
#pragma once

#include <functional>
#include <string>

#include "platform/DirectShow.h"

// A device whose name equals `name` is bound first; otherwise the first whose name begins with
// the other (the audio input category cuts long names, so the selected name may be longer than
// the device's), so "Microphone" does not bind "Microphone (USB)" while a device named exactly
// "Microphone" exists; an empty name binds the first device. Returns the bound device's position
// in the category (from 1) with the filter in `*filter`, or -1 (no device, no match, a failing
// call).
int BindCaptureDeviceFilter(const CLSID& category, const std::string& name, IBaseFilter** filter);

// CoInitializeEx (multithreaded) for a capture's graph. Sets `initialised` to whether COM is
// usable as this call left it, logging RPC_E_CHANGED_MODE; true when a CoUninitialize is owed.
bool InitCaptureCom(bool& initialised);

// Makes the filter graph and the capture graph builder, queries the media control (and the
// video window, when `window` is given) from the graph and gives the graph to the builder. 0, or
// -1 at the first step that fails (what was made stays in the pointers).
int MakeCaptureGraph(IGraphBuilder** graph, ICaptureGraphBuilder2** builder, IMediaControl** control,
                     IVideoWindow** window);

// Creates a sample grabber and adds it to the graph as "Grabber". 0 or -1.
int AddSampleGrabber(IGraphBuilder* graph, IBaseFilter** filter, ISampleGrabber** grabber);

// The graph a capture runs and the COM it was built under. Init, BindDeviceFilter and
// AddSampleGrabber build it; Stop takes it down again, whatever step a start stopped at.
class CCaptureGraph {
public:
    CCaptureGraph() = default;
    CCaptureGraph(const CCaptureGraph&) = delete;
    CCaptureGraph& operator=(const CCaptureGraph&) = delete;
    ~CCaptureGraph() { Stop(nullptr); }

    // COM for the graph, then MakeCaptureGraph (with the video window when `withWindow`). 0 or -1.
    int Init(bool withWindow);
    // BindCaptureDeviceFilter into `source`.
    int BindDeviceFilter(const CLSID& category, const std::string& name);
    // AddSampleGrabber into `grabberFilter` and `grabber`.
    int AddSampleGrabber();
    // Stops the graph (Stop returns once the streaming thread has ended), hides the video window,
    // releases every interface, then calls `dropCallback` (nothing calls the grabber's callback
    // any more) and balances the COM initialisation last.
    void Stop(const std::function<void()>& dropCallback);

    ComPtr<IGraphBuilder> graph;
    ComPtr<ICaptureGraphBuilder2> builder;
    ComPtr<IBaseFilter> source;
    ComPtr<IMediaControl> control;
    ComPtr<ISampleGrabber> grabber;
    ComPtr<IBaseFilter> grabberFilter;
    ComPtr<IVideoWindow> window;

private:
    bool m_bComInitialised = true;
    bool m_bComHeld = false;  // a CoInitializeEx of ours waits for its CoUninitialize
};
