// The microphone capture over the simulated capture graphs: which device a selection binds,
// the blocks it delivers, restarts, failures at each graph step, and nothing after Stop.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/KIVDataBuffer.h"
#include "framework/AVDevice/DeviceTimings.h"
#include "framework/AVCapture/AudioCapture.h"
#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/AVDevice/DeviceChangeWatcher.h"
#include "framework/Processor.h"
#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/MicrophoneSim.h"
#include "support/ForwardingProcessor.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using webrtc::CAVDeviceHelper;

// Records what reaches the encoder's place in the chain.
class RecordingProcessor : public kivtest::ForwardingProcessor {
public:
    RecordingProcessor()
        : ForwardingProcessor([this](const std::shared_ptr<CKIVDataBuffer>& data) {
              std::lock_guard<std::mutex> lock(mutex);
              blocks.emplace_back(reinterpret_cast<const char*>(data->m_pData), static_cast<size_t>(data->m_iSize));
              ++count;
          }) {}
    std::vector<std::string> Blocks() {
        std::lock_guard<std::mutex> lock(mutex);
        return blocks;
    }
    std::mutex mutex;
    std::vector<std::string> blocks;
    std::atomic<int> count{0};
};

class AudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::ResetMachine();
        { DeviceTimings t; t.settleDelayMs = 0; DeviceTimings::SetForTest(t); }
    }
    void TearDown() override {
        capture.reset();
        devices.reset();
        EXPECT_EQ(kivsim::RunningCaptureGraphs(), 0);
        EXPECT_EQ(kivsim::CaptureStreamingThreads(), 0);
        EXPECT_EQ(kivsim::LiveComObjects(), 0);
        EXPECT_EQ(kivsim::LiveComAllocations(), 0);
        EXPECT_EQ(kivsim::ComInitializations(), 0);
        kivsim::ResetMachine();
    }
    // Starts the device manager on the machine as set up, selecting `micId` when given.
    void StartDevices(const std::string& micId = "") {
        devices = std::make_unique<CAVDeviceHelper>();
        ASSERT_EQ(devices->Init(), 0);
        if (!micId.empty()) {
            ASSERT_EQ(devices->SetCurrMicDeviceId(micId), 0);
        }
        capture = std::make_unique<CAudioCapture>(devices.get());
    }
    static AVParam Param16k() {
        AVParam p;
        p.audio.iSampleRate = 16000;
        p.audio.iChannels = 1;
        p.audio.iBitsPerSample = 16;
        return p;
    }

    std::unique_ptr<CAVDeviceHelper> devices;
    std::unique_ptr<CAudioCapture> capture;
};

struct BindCase {
    const char* name;
    std::vector<std::string> mics;  // registry order
    int selected;                   // index of the selected microphone
    int bound;                      // index of the microphone whose graph runs
};

const std::string kLong = "Microphone Array (Realtek High Definition Audio)";  // cut to 31 in the category

const BindCase kBindCases[] = {
    {"exact name wins over a longer one listed first", {"Microphone (USB)", "Microphone"}, 1, 1},
    {"a longer name binds by prefix when it is the only match", {"Headset", "Microphone (USB)"}, 1, 1},
    {"a name longer than the category shows binds by its cut form", {"Headset", kLong}, 1, 1},
    {"two devices with one name: the first", {"Microphone", "Microphone"}, 1, 0},
};

TEST_F(AudioCaptureTest, SelectionBindsTheRightDevice) {
    for (const BindCase& c : kBindCases) {
        SCOPED_TRACE(c.name);
        std::vector<kivsim::AudioEndpoint> endpoints;
        for (size_t i = 0; i < c.mics.size(); ++i) endpoints.push_back(kivsim::MakeMicrophone(c.mics[i], int(i) + 1));
        kivsim::SetAudioEndpoints(endpoints);
        kivsim::SetCaptureClock(kivsim::CaptureClock::kPump);
        StartDevices(endpoints[static_cast<size_t>(c.selected)].id);
        AVParam p = Param16k();
        ASSERT_EQ(capture->StartCapture(&p), 0);
        EXPECT_EQ(p.audio.iSamplesPerFrame, 160);
        std::vector<std::string> running = kivsim::RunningMicrophones();
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0], endpoints[static_cast<size_t>(c.bound)].id);
        capture.reset();
        devices.reset();
        kivsim::ResetMachine();
    }
}

TEST_F(AudioCaptureTest, NoMicrophoneFailsWithoutLeaving) {
    kivsim::SetAudioEndpoints({kivsim::MakeSpeaker("Speakers")});
    StartDevices();
    AVParam p = Param16k();
    EXPECT_EQ(capture->StartCapture(&p), -1);
    EXPECT_EQ(capture->StartCapture(nullptr), -1);
}

// Blocks are 10 ms of the requested format, consecutive (the sample counter runs on across
// blocks), pushed unchanged; a restart needs the processor again; formats the device refuses
// fail the start.
TEST_F(AudioCaptureTest, BlocksFormatsAndRestart) {
    kivsim::MicrophoneSource counter;
    counter.kind = kivsim::MicrophoneSource::kCounter;
    kivsim::SetMicrophoneSource("", counter);
    kivsim::SetCaptureClock(kivsim::CaptureClock::kPump);
    StartDevices();
    auto processor = std::make_shared<RecordingProcessor>();
    capture->AddProcessor(processor);  // before the first start: nothing to attach to
    AVParam p = Param16k();
    ASSERT_EQ(capture->StartCapture(&p), 0);
    EXPECT_EQ(kivsim::PumpMicrophoneBlocks(3), 3);
    EXPECT_EQ(processor->count.load(), 0);
    capture->AddProcessor(processor);
    EXPECT_EQ(kivsim::PumpMicrophoneBlocks(5), 5);
    std::vector<std::string> blocks = processor->Blocks();
    ASSERT_EQ(blocks.size(), 5u);
    int expected = 3 * 160;
    for (const std::string& b : blocks) {
        ASSERT_EQ(b.size(), 320u);
        for (size_t i = 0; i < b.size(); i += 2, ++expected) {
            const int v = static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8);
            ASSERT_EQ(v, expected) << "a block was lost or reordered";
        }
    }

    // A stereo 44.1 kHz capture: 1764-byte blocks.
    AVParam stereo = Param16k();
    stereo.audio.iSampleRate = 44100;
    stereo.audio.iChannels = 2;
    ASSERT_EQ(capture->StartCapture(&stereo), 0);
    EXPECT_EQ(stereo.audio.iSamplesPerFrame, 441);
    EXPECT_EQ(kivsim::PumpMicrophoneBlocks(1), 1);
    EXPECT_EQ(processor->count.load(), 5) << "the restart made a new callback";
    capture->AddProcessor(processor);
    EXPECT_EQ(kivsim::PumpMicrophoneBlocks(1), 1);
    ASSERT_EQ(processor->Blocks().size(), 6u);
    EXPECT_EQ(processor->Blocks().back().size(), 1764u);

    kivsim::SetMicrophoneFormats(devices->GetCurrMicDeviceId(), {{48000, 2, 16}});
    AVParam refused = Param16k();
    EXPECT_EQ(capture->StartCapture(&refused), -1);
    EXPECT_EQ(kivsim::RunningCaptureGraphs(), 0);
}

namespace {
// Where each block went, in arrival order: 'p' preview, 'r' record, 'e' the encoder's place.
struct TargetLog {
    std::mutex mutex;
    std::vector<std::pair<char, std::string>> arrivals;
    void Add(char target, const CKIVDataBuffer& data) {
        std::lock_guard<std::mutex> lock(mutex);
        arrivals.emplace_back(target, std::string(reinterpret_cast<const char*>(data.m_pData),
                                                  static_cast<size_t>(data.m_iSize)));
    }
    std::vector<std::pair<char, std::string>> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(arrivals, {});
    }
};

class LoggingElement : public CKIVElement {
public:
    LoggingElement(TargetLog& log, char target) : m_log(log), m_target(target) {}
    int PushData(std::shared_ptr<CKIVDataBuffer> data) override {
        m_log.Add(m_target, *data);
        return 0;
    }

private:
    TargetLog& m_log;
    char m_target;
};
}  // namespace

// Each block goes to every target that is set, the same bytes to each, preview first, then the
// record element, then the encoder; clearing one target leaves the others fed.
TEST_F(AudioCaptureTest, EveryTargetSetReceivesEachBlock) {
    kivsim::MicrophoneSource counter;
    counter.kind = kivsim::MicrophoneSource::kCounter;
    kivsim::SetMicrophoneSource("", counter);
    kivsim::SetCaptureClock(kivsim::CaptureClock::kPump);
    StartDevices();
    AVParam p = Param16k();
    ASSERT_EQ(capture->StartCapture(&p), 0);
    TargetLog log;
    auto preview = std::make_shared<LoggingElement>(log, 'p');
    auto record = std::make_shared<LoggingElement>(log, 'r');
    auto encoder = std::make_shared<kivtest::ForwardingProcessor>([&](const auto& d) { log.Add('e', *d); });
    struct Case {
        const char* set;  // the targets set for this round, in the order they are fed
        bool preview, record, encoder;
    } cases[] = {
        {"pre", true, true, true}, {"pe", true, false, true}, {"re", false, true, true},
        {"pr", true, true, false}, {"r", false, true, false}, {"", false, false, false},
    };
    int firstSample = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("targets '") + c.set + "'");
        capture->SetPreviewSink(c.preview ? preview : nullptr);
        capture->SetRecordSink(c.record ? record : nullptr);
        capture->AddProcessor(c.encoder ? std::shared_ptr<CProcessor>(encoder) : nullptr);
        ASSERT_EQ(kivsim::PumpMicrophoneBlocks(3), 3);
        const auto arrivals = log.Take();
        const size_t perBlock = std::string(c.set).size();
        ASSERT_EQ(arrivals.size(), 3 * perBlock);
        for (size_t i = 0; i < arrivals.size(); ++i) {
            const size_t block = i / perBlock;
            EXPECT_EQ(arrivals[i].first, c.set[i % perBlock]) << "arrival " << i;
            // Block `block` of this round holds the counter from where the round began.
            const std::string& bytes = arrivals[i].second;
            ASSERT_EQ(bytes.size(), 320u);
            const int expected = firstSample + static_cast<int>(block) * 160;
            const int first = static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8);
            EXPECT_EQ(first, expected) << "arrival " << i;
            EXPECT_EQ(bytes, arrivals[block * perBlock].second) << "the targets got different bytes";
        }
        firstSample += 3 * 160;
    }
}

// A failure at any step of the graph fails the start, leaves nothing running, and the next
// stop releases everything made so far.
TEST_F(AudioCaptureTest, FailureAtEachGraphStep) {
    const char* steps[] = {"CoCreateInstance",
                           "IGraphBuilder::QueryInterface",
                           "ICaptureGraphBuilder2::SetFiltergraph",
                           "ICreateDevEnum::CreateClassEnumerator",
                           "IMoniker::BindToObject",
                           "IGraphBuilder::AddFilter",
                           "ISampleGrabber::SetMediaType",
                           "ISampleGrabber::SetBufferSamples",
                           "ISampleGrabber::SetCallback",
                           "ICaptureGraphBuilder2::FindInterface",
                           "IAMStreamConfig::GetStreamCaps",
                           "IAMStreamConfig::SetFormat",
                           "IAMBufferNegotiation::SuggestAllocatorProperties",
                           "ICaptureGraphBuilder2::RenderStream",
                           "IMediaControl::Run"};
    kivsim::SetCaptureClock(kivsim::CaptureClock::kPump);
    StartDevices();
    // The device manager's thread enumerates the devices once as it starts, through the same
    // calls; a failure meant for the capture must not be taken by it. Its window comes after that.
    ASSERT_TRUE(kivtest::WaitUntil([] { return g_hDetectorWnd.load() != nullptr; }, 10s));
    for (const char* step : steps) {
        for (int skip : {0, 1}) {
            SCOPED_TRACE(std::string(step) + " skip " + std::to_string(skip));
            kivsim::InjectFailure(step, E_FAIL, 1, skip);
            AVParam p = Param16k();
            const int calls = kivsim::CallCount(step);
            const int result = capture->StartCapture(&p);
            if (kivsim::CallCount(step) > calls + skip) {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(kivsim::RunningCaptureGraphs(), 0);
            }
            capture->StopCapture();
            kivsim::ClearFailures();
            EXPECT_EQ(kivsim::LiveComAllocations(), 0);
        }
    }
    devices.reset();
    capture.reset();
    EXPECT_EQ(kivsim::LiveComObjects(), 0);
    // Once the failures are gone the same capture starts again.
    StartDevices();
    AVParam p = Param16k();
    EXPECT_EQ(capture->StartCapture(&p), 0);
}

// Real-time streaming: blocks come at the clock's pace from the graph's thread, and none
// arrives once StopCapture has returned.
TEST_F(AudioCaptureTest, NothingAfterStop) {
    StartDevices();
    auto processor = std::make_shared<RecordingProcessor>();
    for (int round = 0; round < 3; ++round) {
        AVParam p = Param16k();
        ASSERT_EQ(capture->StartCapture(&p), 0);
        capture->AddProcessor(processor);
        const int before = processor->count.load();
        ASSERT_TRUE(kivtest::WaitUntil([&] { return processor->count.load() >= before + 5; }, 5s));
        EXPECT_EQ(kivsim::CaptureStreamingThreads(), 1);
        capture->StopCapture();
        const int stopped = processor->count.load();
        EXPECT_EQ(kivsim::CaptureStreamingThreads(), 0);
        // The streaming thread is joined: the count cannot move any more.
        EXPECT_EQ(processor->count.load(), stopped);
    }
}

// What KIVSIM_MIC_SOURCE accepts.
TEST(MicrophoneSourceText, Parses) {
    struct Case {
        const char* text;
        bool ok;
        kivsim::MicrophoneSource::Kind kind;
    } cases[] = {
        {"silence", true, kivsim::MicrophoneSource::kSilence}, {"counter", true, kivsim::MicrophoneSource::kCounter},
        {"melody", true, kivsim::MicrophoneSource::kMelody},   {"tone:440", true, kivsim::MicrophoneSource::kTone},
        {"tone:1000:0.5", true, kivsim::MicrophoneSource::kTone}, {"wav:/tmp/x.wav", true, kivsim::MicrophoneSource::kWav},
        {"tone:", false, {}}, {"tone:440:2", false, {}}, {"tone:-3", false, {}}, {"wav:", false, {}}, {"beep", false, {}},
    };
    for (const Case& c : cases) {
        kivsim::MicrophoneSource s;
        EXPECT_EQ(kivsim::ParseMicrophoneSource(c.text, s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s.kind, c.kind) << c.text;
        }
    }
}

}  // namespace
