/*
 * Builds recording chains from captures, encoders and file sinks, and takes them apart again. A
 * start first ends a running recording of the same kind; the MP3 and screen chains are independent
 * and can run together, each with its own microphone capture. New elements are stored in the
 * members only after the last step whose result is checked, so a failed start stores nothing.
 * StopMp3Chain and StopScreenChain do not lock and expect m_mutex to be held.
 */
#include "framework/LocalRecordMgr.h"

#include <cstdio>

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "framework/AVCapture/AudioCapture.h"
#include "framework/AVCapture/DesktopCapture.h"
#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/AVProcessor/AVRecorder.h"
#include "framework/AVProcessor/AudioEncodeProcessor.h"
#include "framework/AVProcessor/MP3RecordSink.h"
#include "framework/AVProcessor/VideoEncodeProcessor.h"
#include "framework/ChainTeardown.h"
#include "framework/LiveCodes.h"

using webrtc::videocapturemodule::CDesktopCapture;

namespace {
constexpr int kRecordMp3 = 0;
constexpr int kRecordNothing = 1;
constexpr int kRecordScreen = 2;
}  // namespace

// The recording manager survives kiv::UnInit, so it has no UnInstance.
std::shared_ptr<CLocalRecordMgr> CLocalRecordMgr::GetInstance() { return KIVInstance<CLocalRecordMgr>::Get(); }
std::shared_ptr<CLocalRecordMgr> CLocalRecordMgr::Peek() { return KIVInstance<CLocalRecordMgr>::Peek(); }
void CLocalRecordMgr::SetInstanceForTest(std::unique_ptr<CLocalRecordMgr> instance) {
    KIVInstance<CLocalRecordMgr>::Replace(std::move(instance));
}

CLocalRecordMgr::CLocalRecordMgr() = default;
CLocalRecordMgr::~CLocalRecordMgr() { StopAll(); }

int CLocalRecordMgr::StartRecord(int type, std::string path, AVParam* param) {
    KIV_LOG(1, "StartRecord type:%d begin...", type);
    int result = -1;
    switch (type) {
        case kRecordMp3: result = StartMp3(path); break;
        // Builds no chain and only hands out an id, for which GrabOneFrame answers 0.
        case kRecordNothing: result = kRecordTypeOneId; break;
        case kRecordScreen: result = StartScreen(path, param); break;
        default: break;
    }
    if (result == -1) KIV_LOG(0, "---Error---StartRecord type:%d failed!!!", type);
    else KIV_LOG(1, "StartRecord type:%d succeed!!!", type);
    return result;
}

// Ends the microphone only; callers stop m_spMp3Sink themselves before this call.
void CLocalRecordMgr::StopMp3Chain() { EndCapture(m_spMp3Capture); }

int CLocalRecordMgr::StartMp3(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_spMp3Sink) {
        // The old recording ends before the new one is tried, so it is over even when the new
        // start fails.
        m_spMp3Sink->Stop();
        m_spMp3Sink.reset();
    }
    StopMp3Chain();
    auto sink = std::make_shared<CMP3RecordSink>();
    if (sink->Init(path) != 0) return -1;
    sink->StartThread(sink);

    // The host's AVParam is not used for MP3: the capture format is fixed here, 44100 Hz * 2
    // channels * 2 bytes = 176400 bytes of PCM a second.
    AVParam param;
    param.bHasAudio = true;
    param.audio.iAudioCodecId = AUDIO_CODECID_AAC;
    param.audio.iSampleRate = 44100;
    param.audio.iBitsPerSample = 16;
    param.audio.iChannels = 2;
    auto capture = std::make_shared<CAudioCapture>(webrtc::CAVDeviceHelper::GetInstance().get());
    if (capture->StartCapture(&param) != 0) {
        // Nothing will be recorded: end the recorder and take back the empty file it created,
        // rather than leave it open until the next start.
        sink->Stop();
        std::remove(path.c_str());
        return -1;
    }
    capture->SetRecordSink(sink);
    m_spMp3Capture = capture;
    m_spMp3Sink = sink;
    return kRecordMp3Id;
}

void CLocalRecordMgr::StopScreenChain() {
    // Both encoders feed the recorder, so it is ended last, after the encoders and captures that
    // lead to it.
    EndProcessorAndSinks(m_spVideoProcessor);
    EndProcessor(m_spAudioProcessor);
    EndCapture(m_spAudioCapture);
    EndCapture(m_spDesktopCapture);
    EndSink(m_spFlvRecorder);  // patches and closes the file
}

int CLocalRecordMgr::StartScreen(const std::string& path, AVParam* param) {
    if (!param) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A running screen recording ends here, whether or not the new one comes up.
    StopScreenChain();

    auto recorder = std::make_shared<CAVRecorder>();
    auto audioEncoder = std::make_shared<CAudioEncodeProcessor>();
    audioEncoder->AddSink(recorder);
    auto microphone = std::make_shared<CAudioCapture>(webrtc::CAVDeviceHelper::GetInstance().get());
    // The caller's param is changed in place: the audio settings it came with are replaced by
    // 16000 Hz, 16-bit mono, which is 32000 bytes of PCM a second.
    param->bHasAudio = true;
    param->audio.iSampleRate = 16000;
    param->audio.iBitsPerSample = 16;
    param->audio.iChannels = 1;
    // An FLV file holds raw AAC only, whatever the host asked for bare frames.
    param->iAdts = 0;
    if (microphone->StartCapture(param) != 0) return -1;
    microphone->AddProcessor(audioEncoder);

    auto videoEncoder = std::make_shared<CVideoEncodeProcessor>();
    videoEncoder->AddSink(recorder);
    auto desktop = std::make_shared<CDesktopCapture>();
    if (desktop->StartCapture(param) != 0) {
        microphone->StopCapture();  // a failed start leaves nothing capturing
        return -1;
    }
    desktop->AddProcessor(videoEncoder);

    // Both streams are declared before Init, since the recorder receives audio from one encoder
    // and video from the other.
    param->bHasAudio = true;
    param->bHasVideo = true;
    if (recorder->Init(path, *param) != 0) {
        // Both captures are running by now, so this failure has to stop the two of them.
        desktop->StopCapture();
        microphone->StopCapture();
        return -1;
    }
    // The recorder is started before the encoders that feed it are initialised, so that it is
    // ready for their first output.
    recorder->StartSink();
    audioEncoder->Init(param);
    videoEncoder->Init(param);

    m_spFlvRecorder = recorder;
    m_spAudioProcessor = audioEncoder;
    m_spAudioCapture = microphone;
    m_spVideoProcessor = videoEncoder;
    m_spDesktopCapture = desktop;
    return kRecordScreenId;
}

int CLocalRecordMgr::StopRecord(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (id == kRecordMp3Id) {
        // The sink is kept after its stop and dropped by the next StartMp3, so Stop can be called
        // more than once on the same sink.
        const int result = m_spMp3Sink ? m_spMp3Sink->Stop() : -1;
        StopMp3Chain();
        return result;
    }
    if (id == kRecordScreenId) {
        StopScreenChain();
        // Also the answer when no screen recording was running.
        return 0;
    }
    return -1;
}

int CLocalRecordMgr::GrabOneFrame(int id, std::string path) {
    if (id == kRecordTypeOneId) return 0;
    if (id != kRecordScreenId) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_spDesktopCapture) m_spDesktopCapture->GrabOneFrame(path);
    // 0 says that the id is known, not that a picture was written: without a desktop capture
    // nothing is grabbed.
    return 0;
}

int CLocalRecordMgr::GetCurrFileDuration(int id) {
    // Only the FLV recorder is asked for a duration; the MP3 id gets 0 even while it records.
    if (id != kRecordScreenId) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spFlvRecorder ? m_spFlvRecorder->GetCurrFileDuration() : 0;
}

void CLocalRecordMgr::StopAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_spMp3Sink) m_spMp3Sink->Stop();
    StopMp3Chain();
    StopScreenChain();
}
