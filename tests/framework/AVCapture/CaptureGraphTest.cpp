// The simulated capture graphs beyond what the microphone capture uses: the camera's half of
// the model, unplugged microphones, and the host's KIVSIM_MIC_SOURCE read at kiv::Init.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kiv/kiv.h"
#include "platform/DeviceRegistry.h"
#include "platform/DirectShow.h"
#include "platform/Machine.h"
#include "platform/MicrophoneSim.h"

namespace {

// Counts the blocks its BufferCB sees.
class CountingCallback final : public ISampleGrabberCB {
public:
    // Hands out the object for any interface id without counting a reference.
    HRESULT QueryInterface(REFIID, void** object) override {
        if (object) *object = this;
        return S_OK;
    }
    // The counts are constant because the object lives on the test's stack: Release never deletes
    // it, so it has to outlive whatever holds the pointer.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // Not used here, since the test registers the callback for BufferCB.
    HRESULT SampleCB(double, IMediaSample*) override { return E_NOTIMPL; }
    HRESULT BufferCB(double, BYTE*, long length) override {
        ++blocks;
        lastLength = length;
        return S_OK;
    }
    int blocks = 0;
    long lastLength = 0;
};

// A graph from the first device of `category` to a grabber of `major`/`sub`, built the way the
// captures build theirs.
struct Graph {
    // Each pointer is a reference this struct owns. They stay null until Build reaches them, so
    // the destructor can run after a Build that stopped half way.
    IGraphBuilder* graph = nullptr;
    ICaptureGraphBuilder2* builder = nullptr;
    IMediaControl* control = nullptr;
    IBaseFilter* source = nullptr;
    IBaseFilter* grabberFilter = nullptr;
    ISampleGrabber* grabber = nullptr;

    // Creates the filters and adds them to the graph but connects nothing; the test calls
    // RenderStream itself, after any change to the source's format. On failure the members filled
    // so far are left for the destructor.
    bool Build(const CLSID& category, const GUID& major, const GUID& sub) {
        ICreateDevEnum* devEnum = nullptr;
        IEnumMoniker* monikers = nullptr;
        IMoniker* moniker = nullptr;
        // The chain stops at the first step that fails, so no later step uses a null pointer. The
        // enumerator and Next are compared with S_OK because S_FALSE also counts as success: an
        // empty category answers it and gives no enumerator.
        bool ok = SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                             reinterpret_cast<void**>(&graph))) &&
                  SUCCEEDED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                             IID_ICaptureGraphBuilder2, reinterpret_cast<void**>(&builder))) &&
                  SUCCEEDED(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control))) &&
                  SUCCEEDED(builder->SetFiltergraph(graph)) &&
                  SUCCEEDED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                             reinterpret_cast<void**>(&devEnum))) &&
                  devEnum->CreateClassEnumerator(category, &monikers, 0) == S_OK &&
                  monikers->Next(1, &moniker, nullptr) == S_OK &&
                  SUCCEEDED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&source))) &&
                  SUCCEEDED(graph->AddFilter(source, u"Source")) &&
                  SUCCEEDED(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                             reinterpret_cast<void**>(&grabberFilter))) &&
                  SUCCEEDED(grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&grabber))) &&
                  SUCCEEDED(graph->AddFilter(grabberFilter, u"Grabber"));
        if (ok) {
            // Only the major type and subtype are filled in. The zeroed rest leaves the format
            // open, which lets the grabber connect at whatever picture size the source has been
            // set to.
            AM_MEDIA_TYPE type{};
            type.majortype = major;
            type.subtype = sub;
            ok = SUCCEEDED(grabber->SetMediaType(&type));
        }
        // These three only lead to the source filter, so they are released whether or not the
        // build succeeded.
        SafeRelease(moniker);
        SafeRelease(monikers);
        SafeRelease(devEnum);
        return ok;
    }
    ~Graph() {
        // The graph is stopped first, so that nothing is streaming through the filters while they
        // are released. The pointer is null if Build failed before it got the control interface.
        if (control) control->Stop();
        SafeRelease(grabber);
        SafeRelease(grabberFilter);
        SafeRelease(source);
        SafeRelease(control);
        SafeRelease(builder);
        SafeRelease(graph);
    }
};

// Gives each test a reset machine with COM initialised, and afterwards checks that the test left
// no object, allocation or running graph behind.
class CaptureGraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        // TearDown runs after the test body's locals are destroyed, so a Graph declared there has
        // already released its references when the counts are read. One kept in the fixture would
        // still be counted.
        CoUninitialize();
        EXPECT_EQ(kivsim::LiveComObjects(), 0);
        EXPECT_EQ(kivsim::LiveComAllocations(), 0);
        EXPECT_EQ(kivsim::RunningCaptureGraphs(), 0);
        kivsim::ResetMachine();
    }
};

// The camera's graph: its capture pin's format is set through the stream configuration, the
// preview pin renders through the grabber, the grabber reports the connected RGB24 size, and the
// video window takes the settings that keep it hidden.
TEST_F(CaptureGraphTest, CameraGraphShape) {
    Graph g;
    ASSERT_TRUE(g.Build(CLSID_VideoInputDeviceCategory, MEDIATYPE_Video, MEDIASUBTYPE_RGB24));
    IAMStreamConfig* config = nullptr;
    ASSERT_EQ(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.source, IID_IAMStreamConfig,
                                       reinterpret_cast<void**>(&config)),
              S_OK);
    AM_MEDIA_TYPE* type = nullptr;
    ASSERT_EQ(config->GetFormat(&type), S_OK);
    // The format is edited in place and handed back with SetFormat. The block still belongs to the
    // test, which frees it afterwards.
    auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
    EXPECT_EQ(info->bmiHeader.biWidth, 640);
    info->bmiHeader.biWidth = 320;
    info->bmiHeader.biHeight = 240;
    EXPECT_EQ(config->SetFormat(type), S_OK);
    DeleteMediaType(type);
    config->Release();
    IAMBufferNegotiation* negotiation = nullptr;
    // The simulated source has no buffer negotiation to offer, so there is no interface to release
    // here.
    EXPECT_EQ(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.source, IID_IAMBufferNegotiation,
                                       reinterpret_cast<void**>(&negotiation)),
              E_NOINTERFACE);

    // This has to follow SetFormat. The size was set through the capture pin, and the preview
    // connection is expected to carry it: 320 by 240 instead of the initial 640 wide.
    ASSERT_EQ(g.builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, g.source, g.grabberFilter, nullptr), S_OK);
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(g.grabber->GetConnectedMediaType(&connected), S_OK);
    auto* size = reinterpret_cast<VIDEOINFOHEADER*>(connected.pbFormat);
    EXPECT_EQ(size->bmiHeader.biWidth, 320);
    EXPECT_EQ(size->bmiHeader.biHeight, 240);
    EXPECT_EQ(size->bmiHeader.biBitCount, 24);
    // The structure itself is on the stack, so only its format block is freed; DeleteMediaType
    // would try to free the structure as well.
    FreeMediaType(connected);

    IVideoWindow* window = nullptr;
    ASSERT_EQ(g.graph->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&window)), S_OK);
    EXPECT_EQ(window->put_WindowStyle(WS_CHILD | WS_CLIPCHILDREN), S_OK);
    EXPECT_EQ(window->put_AutoShow(OAFALSE), S_OK);
    EXPECT_EQ(window->put_Visible(OAFALSE), S_OK);
    window->Release();
    EXPECT_EQ(g.control->Run(), S_OK);
    EXPECT_EQ(kivsim::RunningCaptureGraphs(), 1);
    EXPECT_EQ(kivsim::CaptureStreamingThreads(), 1) << "a camera streams at its own rate";
    EXPECT_EQ(g.control->Stop(), S_OK);
}

// A microphone that goes away while its graph runs delivers nothing until it is back; the
// audio category lists only microphones that are plugged in.
TEST_F(CaptureGraphTest, UnpluggedMicrophoneGoesQuiet) {
    // With this clock, blocks come when the test pumps them and not with time, which is what
    // allows exact counts below.
    kivsim::SetCaptureClock(kivsim::CaptureClock::kPump);
    CountingCallback callback;  // outlives the grabber, which holds it
    Graph g;
    ASSERT_TRUE(g.Build(CLSID_AudioInputDeviceCategory, MEDIATYPE_Audio, MEDIASUBTYPE_PCM));
    // The 1 selects BufferCB; a 0 would select SampleCB, which this callback does not implement.
    ASSERT_EQ(g.grabber->SetCallback(&callback, 1), S_OK);
    EXPECT_EQ(g.builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Audio, g.source, g.grabberFilter, nullptr),
              E_FAIL)
        << "a microphone has no preview pin";
    // Null for category and media type accepts any suitable output pin. The refused preview
    // attempt above must leave the graph fit for this connection.
    ASSERT_EQ(g.builder->RenderStream(nullptr, nullptr, g.source, g.grabberFilter, nullptr), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);
    kivsim::PumpMicrophoneBlocks(2);
    EXPECT_EQ(callback.blocks, 2);
    // 1764 bytes at 4 bytes per stereo frame of 16-bit samples are 441 frames, or 10 ms at 44.1
    // kHz.
    EXPECT_EQ(callback.lastLength, 1764) << "the device's own format: 44.1 kHz stereo";
    const std::string mic = kivsim::RunningMicrophones().at(0);
    ASSERT_TRUE(kivsim::UnplugAudioEndpoint(mic));
    kivsim::PumpMicrophoneBlocks(3);
    EXPECT_EQ(callback.blocks, 2);
    ICreateDevEnum* devEnum = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                               reinterpret_cast<void**>(&devEnum)),
              S_OK);
    IEnumMoniker* monikers = nullptr;
    // The only microphone is unplugged, so the category is empty: S_FALSE and no enumerator to
    // release.
    EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_AudioInputDeviceCategory, &monikers, 0), S_FALSE);
    devEnum->Release();
    // The registry still finds the endpoint by its id while it is unplugged, and that record is
    // used to plug it in again.
    kivsim::PlugAudioEndpoint(*kivsim::FindAudioEndpoint(mic));
    kivsim::PumpMicrophoneBlocks(1);
    // The count goes from 2 to 3 and not to 6: the three blocks pumped while the microphone was
    // away are lost, not kept for later.
    EXPECT_EQ(callback.blocks, 3);
    EXPECT_EQ(g.control->Stop(), S_OK);
    kivsim::PumpMicrophoneBlocks(1);
    EXPECT_EQ(callback.blocks, 3) << "nothing after Stop";
}

TEST(HostEnvironment, InitReadsTheMicrophoneSource) {
    kivsim::ResetMachine();
    // The text splits at the colons into the kind, the frequency and the amplitude.
    setenv("KIVSIM_MIC_SOURCE", "tone:1000:0.5", 1);
    kiv::Init();
    kivsim::MicrophoneSource source = kivsim::GetMicrophoneSource("");
    kiv::UnInit();
    unsetenv("KIVSIM_MIC_SOURCE");
    EXPECT_EQ(source.kind, kivsim::MicrophoneSource::kTone);
    EXPECT_DOUBLE_EQ(source.frequency, 1000.0);
    EXPECT_DOUBLE_EQ(source.amplitude, 0.5);
    // The reset must also drop the tone that Init stored, so the source is the default again.
    kivsim::ResetMachine();
    EXPECT_EQ(kivsim::GetMicrophoneSource("").kind, kivsim::MicrophoneSource::kMelody) << "the default speaks";
}

}  // namespace
