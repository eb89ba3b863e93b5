#include "framework/LiveNearMgr.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "common/RtmpParam.h"
#include "framework/AVCapture/AudioCapture.h"
#include "framework/AVCapture/DesktopCapture.h"
#include "framework/AVCapture/VideoCapture.h"
#include "framework/AVDevice/AVDeviceHelper.h"
#include "framework/AVProcessor/AudioEncodeProcessor.h"
#include "framework/AVProcessor/MediaConstants.h"
#include "framework/AVProcessor/PublishTimings.h"
#include "framework/AVProcessor/RTMPSender.h"
#include "framework/AVProcessor/SendThreadMgr.h"
#include "framework/AVProcessor/VideoEncodeProcessor.h"
#include "framework/AudioVodPlayer.h"
#include "framework/CallbackEventMgr.h"
#include "framework/ChainTeardown.h"
#include "framework/LiveCodes.h"
#include "framework/VideoDisplaySink.h"
#include "platform/WinUser.h"

using webrtc::videocapturemodule::CDesktopCapture;

namespace {
constexpr int kMediaAudioStatus = 0;
constexpr int kMediaVideoStatus = 1;
}  // namespace

std::shared_ptr<CLiveNearMgr> CLiveNearMgr::GetInstance() { return KIVInstance<CLiveNearMgr>::Get(); }
void CLiveNearMgr::UnInstance() {
    if (std::shared_ptr<CLiveNearMgr> instance = KIVInstance<CLiveNearMgr>::Peek()) instance->ClearRes();
    KIVInstance<CLiveNearMgr>::Release();
}
void CLiveNearMgr::SetInstanceForTest(std::unique_ptr<CLiveNearMgr> instance) {
    KIVInstance<CLiveNearMgr>::Replace(std::move(instance));
}

CLiveNearMgr::CLiveNearMgr() = default;
CLiveNearMgr::~CLiveNearMgr() = default;

namespace {
// Stops a preview player and waits (bounded) until its render thread has let DirectSound go, so
// nothing of it still plays when the caller goes on (UnInit closes the audio system next).
int EndPlayer(const std::shared_ptr<CAudioVodPlayer>& player) {
    const int result = player->Stop();
    player->WaitRunEnd(std::chrono::milliseconds(3000));
    return result;
}
}  // namespace

void CLiveNearMgr::PushEvent(int id, int eventId) { KIV_PUSH_EVENT(kLiveCbPtrType, kiv::kDeviceNone, id, eventId); }

void CLiveNearMgr::SenderCallback(int event, void*) { PushEvent(kPublishVideoIdBase, event); }

void CLiveNearMgr::SetAudioStatus(int status) {
    std::lock_guard<std::mutex> lock(m_mutexAudioStatus);
    m_audio_capture_status = status;
}

std::shared_ptr<ICapture>& CLiveNearMgr::CaptureOf(CaptureKind kind) {
    switch (kind) {
        case kMicrophone: return m_spAudioCapture;
        case kCamera: return m_spVideoCapturer;
        default: return m_spDesktopCapture;
    }
}

std::shared_ptr<ICapture> CLiveNearMgr::_GetCapture(CaptureKind kind, AVParam* param) {
    std::shared_ptr<ICapture>& slot = CaptureOf(kind);
    if (slot) return slot;  // already running: the new record is not looked at
    std::shared_ptr<ICapture> capture;
    webrtc::CAVDeviceHelper* devices = webrtc::CAVDeviceHelper::GetInstance().get();
    switch (kind) {
        case kMicrophone: capture = std::make_shared<CAudioCapture>(devices); break;
        case kCamera: capture = std::make_shared<CVideoCapture>(devices); break;
        case kDesktop: capture = std::make_shared<CDesktopCapture>(); break;
    }
    if (capture && capture->StartCapture(param) == 0) slot = capture;
    return slot;
}

void CLiveNearMgr::_ReleaseCapture(CaptureKind kind) { ReleaseCapture(CaptureOf(kind)); }

namespace {
// The request as the log may show it: every URL of the list masked (a stream key often rides in
// the query).
Json::Value MaskedForLog(const Json::Value& value) {
    Json::Value masked = value;
    if (!masked.isObject() || !masked.isMember("rtmpUrl")) return masked;
    Json::Value& list = masked["rtmpUrl"];
    if (list.isString()) {
        list = KIVUtility::UrlForLog(list.asString());
    } else if (list.isArray()) {
        for (Json::Value& url : list) {
            if (url.isString()) url = KIVUtility::UrlForLog(url.asString());
        }
    }
    return masked;
}
}  // namespace

int CLiveNearMgr::StartMultiPublish(kiv::enumMediaType type, Json::Value value, AVParam* param) {
    const std::string table = JsonToString(MaskedForLog(value));
    KIV_LOG(1, "CLiveNearMgr::StartMultiPublish type:%s, table = %s", type == kiv::kMediaAudio ? "audio" : "video",
            table.c_str());
    std::printf("CLiveNearMgr::StartMultiPublish type:%s, table = %s\n", type == kiv::kMediaAudio ? "audio" : "video",
                table.c_str());
    if (!param) return -1;
    int result = -1;
    if (type == kiv::kMediaAudio) result = StartAudioPublish(value, param);
    else if (type == kiv::kMediaVideo) result = StartVideoPublish(value, param);
    if (result > 0) KIV_LOG(1, "CLiveNearMgr::StartMultiPublish type:%d success, publish_id:%d!", type, result);
    return result;
}

int CLiveNearMgr::StartAudioPublish(const Json::Value& value, AVParam* param) {
    {
        std::lock_guard<std::mutex> lock(m_mutexAudioStatus);
        if (m_audio_capture_status != CAPTURE_IDLE_STATUS) {
            KIV_LOG(0, "CAudioCaptureMgr:m_audio_capture_status: %d != AUDIO_CAPTURE_IDLE_STATUS",
                    m_audio_capture_status);
            return -1;
        }
        m_audio_capture_status = CAPTURE_STARTING_STATUS;
    }
    EndProcessor(m_spAudioProcessor);

    param->bHasAudio = true;
    const bool codecChosenHere = m_iAudioCodecType == 0;
    if (m_iAudioCodecType) param->audio.iAudioCodecId = m_iAudioCodecType;
    else m_iAudioCodecType = param->audio.iAudioCodecId;
    param->audio.iSampleRate = 16000;
    param->audio.iBitsPerSample = 16;
    param->audio.iChannels = 1;
    if (m_iAudioCodecType != kAudioCodecAac && m_iAudioCodecType != kAudioCodecSpeex) {
        // The status stays "starting" until StopMultiPublish(10000) clears it and the codec.
        KIV_LOG(0, "---Error---CLiveNearMgr::StartMultiPublish m_iAudioCodecType:%d is not supported!",
                m_iAudioCodecType);
        return -1;
    }

    auto processor = std::make_shared<CAudioEncodeProcessor>();
    processor->Init(param);
    std::shared_ptr<ICapture> capture = _GetCapture(kMicrophone, param);
    if (!capture) {
        processor->UnInit();
        if (codecChosenHere) m_iAudioCodecType = 0;
        SetAudioStatus(CAPTURE_IDLE_STATUS);
        KIV_LOG(0, "---Error---CLiveNearMgr::StartMultiPublish audio _GetCapture failed!");
        return -1;
    }
    ++capture->m_iUseCount;
    capture->AddProcessor(processor);
    m_spAudioProcessor = processor;

    std::shared_ptr<CSendThreadMgr> senders = CSendThreadMgr::GetInstance();
    senders->StartSendMgr(processor, weak_from_this());

    // A start that cannot publish gives back what it took: the processor, the use of the
    // microphone, the started send-thread manager and the codec it chose.
    auto fail = [&](const char* text) {
        if (text) KIV_LOG(0, "%s", text);
        if (codecChosenHere) m_iAudioCodecType = 0;
        senders->StopSendMgr();
        EndProcessor(m_spAudioProcessor);
        _ReleaseCapture(kMicrophone);
        SetAudioStatus(CAPTURE_IDLE_STATUS);
        return -3;
    };
    if (!value.isObject()) return fail("rtmpUrlJson is not Object!");
    if (!value.isMember("rtmpUrl")) return fail("Json hasn't member:rtmpUrl!");
    const Json::Value& list = value["rtmpUrl"];
    if (!list.isArray()) return fail("listTab is not Array!");
    if (list.size() < 1) return fail("Json hasn't member:rtmpUrl is empty!");

    {
        std::lock_guard<std::mutex> lock(m_mutexPublish);
        m_bPublishResult = false;
    }
    const PublishTimings timings = PublishTimings::Get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.publishWaitMs);
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        senders->AddEvent(kPublishAudioIdBase + static_cast<int>(i), list[i].isString() ? list[i].asString() : "");
    }
    {
        // Waits for the first result, with a deadline: a result that came before the wait began
        // is not lost, and a spurious wake-up does not end it.
        std::unique_lock<std::mutex> lock(m_mutexPublish);
        m_condPublish.wait_until(lock, deadline, [this] { return m_bPublishResult; });
        m_bPublishResult = false;
    }
    // A server may accept the stream and close at once to refuse it (a taken name): a URL counts
    // as sending only once past that window. While no URL has got that far and some are still
    // open, the answer waits, within the same deadline.
    const auto slice = std::chrono::milliseconds(std::max(1, timings.managerIdleMs));
    while (senders->GetFirstSettledSendingId() < 0 && senders->HasUndecidedSenders() &&
           std::chrono::steady_clock::now() < deadline) {
        std::unique_lock<std::mutex> lock(m_mutexPublish);
        m_condPublish.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + slice),
                                 [this] { return m_bPublishResult; });
        m_bPublishResult = false;
    }
    senders->ComputeMultiPublishStatus();
    const int id = senders->GetFirstSendingId();
    if (id < 0) return fail("CLiveNearMgr::StartMultiPublish failed!");

    SetAudioStatus(CAPTURE_PUBLISHING_STATUS);
    KIV_LOG(1, "Audio StartMultiPublish succeed----publish_id: %d", id);
    return id;
}

int CLiveNearMgr::StartVideoPublish(const Json::Value& value, AVParam* param) {
    EndSink(m_spVideoSender);
    if (!value.isObject() || !value.isMember("rtmpUrl")) {
        KIV_LOG(0, "Json hasn't member:rtmpUrl!");
        return -1;
    }
    const Json::Value& list = value["rtmpUrl"];
    if (!list.isArray() || list.size() < 1) {
        KIV_LOG(0, "Json hasn't member:rtmpUrl is empty!");
        return -1;
    }
    const std::string url = list[0].isString() ? list[0].asString() : "";
    RtmpParam rtmpParam;
    if (KIVUtility::parse_rtmp_url(url, &rtmpParam) != 0) {
        KIV_LOG(0, "CLiveNearMgr::StartPublish parse_rtmp_url:%s failed.\n", KIVUtility::UrlForLog(url).c_str());
        return -1;
    }
    auto sender = std::make_shared<CRTMPSender>();
    sender->SetParam(1, rtmpParam, &CLiveNearMgr::SenderCallback, this);
    if (sender->StartSink() < 0) {
        // A refused publish (the name taken, say) is a failed start; the sender is not kept.
        sender->StopSink();
        return -1;
    }
    m_spVideoSender = sender;

    std::shared_ptr<ICapture> capture = _GetCapture(kCamera, param);
    if (!capture) {
        EndSink(m_spVideoSender);
        return -1;
    }
    // The processor of a camera publish carries that publish's use of the camera: one that is
    // replaced gives its use back, after the new one took its own (the camera runs on).
    std::shared_ptr<CVideoEncodeProcessor> replaced = std::move(m_spVideoProcessor);
    if (replaced) replaced->UnInit();
    auto processor = std::make_shared<CVideoEncodeProcessor>();
    auto* camera = static_cast<CVideoCapture*>(capture.get());
    param->video.iWidth = camera->GetWidth();
    param->video.iHeight = camera->GetHeight();
    // A camera already running for its preview was started from another record.
    if (param->video.iFps <= 0) param->video.iFps = camera->GetFps();
    param->bHasVideo = true;
    processor->AddSink(m_spVideoSender);
    processor->Init(param);
    ++capture->m_iUseCount;
    capture->AddProcessor(processor);
    m_spVideoProcessor = processor;
    if (replaced) _ReleaseCapture(kCamera);
    return kPublishVideoIdBase;
}

int CLiveNearMgr::StopMultiPublish(int id) {
    if (id == kPublishAudioIdBase) {
        {
            std::lock_guard<std::mutex> lock(m_mutexAudioStatus);
            if (m_audio_capture_status == CAPTURE_STOPPING_STATUS) {
                KIV_LOG(0, "Audio is CAPTURE_STOPPING_STATUS");
                return -1;
            }
            if (m_audio_capture_status == CAPTURE_IDLE_STATUS) {
                KIV_LOG(0, "Audio is has been stopped!");
                return -1;
            }
            m_audio_capture_status = CAPTURE_STOPPING_STATUS;
        }
        KIV_LOG(1, "Audio StopMultiPublish beginning...");
        EndProcessor(m_spAudioProcessor);
        // Not under the status mutex: the send-thread manager's callbacks read the status.
        if (std::shared_ptr<CSendThreadMgr> senders = CSendThreadMgr::Peek()) senders->StopSendMgr();
        SetAudioStatus(CAPTURE_IDLE_STATUS);
        m_iAudioCodecType = 0;
        KIV_LOG(1, "Audio StopPublish succeed!!");
        KIV_LOG(1, "CLiveNearMgr::StopPublish _ReleaseCapture!\n");
        _ReleaseCapture(kMicrophone);
        KIV_LOG(1, "CLiveNearMgr::StopPublish succeed!\n");
        return 0;
    }
    if (id == kPublishVideoIdBase) {
        KIV_LOG(1, "CLiveNearMgr::StopPublish Video!\n");
        const bool heldCamera = m_spVideoProcessor != nullptr;
        EndProcessorAndSinks(m_spVideoProcessor);
        EndSink(m_spVideoSender);
        KIV_LOG(1, "CLiveNearMgr::StopPublish _ReleaseCapture!\n");
        // Without a publish of its own the camera's uses belong to others (its preview).
        if (heldCamera) _ReleaseCapture(kCamera);
        KIV_LOG(1, "CLiveNearMgr::StopPublish succeed!\n");
        return 0;
    }
    if (id == kPublishDesktopIdBase) {
        KIV_LOG(1, "CLiveNearMgr::StopPublish Desktop!\n");
        EndProcessorAndSinks(m_spDesktopProcessor);
        EndSink(m_spDesktopSender);
        KIV_LOG(1, "CLiveNearMgr::StopPublish _ReleaseCapture!\n");
        _ReleaseCapture(kDesktop);
        KIV_LOG(1, "CLiveNearMgr::StopPublish succeed!\n");
        return 0;
    }
    KIV_LOG(0, "CLiveNearMgr::StopPublish error publish_id:%d", id);
    return -1;
}

int CLiveNearMgr::GetMultiPublishStatus() {
    std::shared_ptr<CSendThreadMgr> senders = CSendThreadMgr::Peek();
    return senders ? senders->GetMultiPublishStatus() : 0;
}

int CLiveNearMgr::StartPlayback(kiv::enumMediaType type, long long window, AUDIO_CODECID codec) {
    KIV_LOG(1, "CLiveNearMgr::StartPlayback type:%d, handle:%ld", type, static_cast<long>(window));
    int result = -1;
    if (type == kiv::kMediaAudio) {
        // A preview that replaces the running one takes over from it: the old one's use of the
        // microphone is given back once the new one holds its own (or has failed), so the
        // microphone does not stop in between.
        const bool replaced = StopAudioPreview();
        AVParam param;
        param.bHasAudio = true;
        // An unsupported codec is refused before it is stored, so it cannot hold up later starts.
        const int codecId = m_iAudioCodecType ? m_iAudioCodecType : static_cast<int>(codec);
        int samples = 0;
        if (codecId == kAudioCodecAac) samples = 1024;
        else if (codecId == kAudioCodecSpeex) samples = param.audio.iSampleRate / 100;
        param.audio.iAudioCodecId = codecId;
        const int segmentBytes = param.audio.iBitsPerSample / 8 * samples * param.audio.iChannels;
        std::shared_ptr<CAudioVodPlayer> player;
        if (!samples) {
            KIV_LOG(0, "---Error---CLiveNearMgr::StartPlayback m_iAudioCodecType:%d is not supported!", codecId);
        } else {
            // The capture pushes its blocks as they come and never waits for the renderer: the
            // queue keeps about a second, dropping the oldest, so a stalled renderer cannot grow it.
            const int segmentsPerSecond = param.audio.iSampleRate / samples;
            player = std::make_shared<CAudioVodPlayer>(
                nullptr, static_cast<size_t>(std::max(CAudioVodPlayer::kSegments, segmentsPerSecond)));
            const int opened = player->InitAudioVodPlayer(param.audio.iSampleRate, param.audio.iBitsPerSample,
                                                          param.audio.iChannels, segmentBytes);
            if (opened != 0) {
                KIV_LOG(0, "---Error---CLiveNearMgr::StartPlayback InitAudioVodPlayer failed:%d!", opened);
                player.reset();
            }
        }
        if (player) {
            player->StartThread(player);
            if (std::shared_ptr<ICapture> capture = _GetCapture(kMicrophone, &param)) {
                ++capture->m_iUseCount;
                static_cast<CAudioCapture*>(capture.get())->SetPreviewSink(player);
                m_spAudioPreviewPlayer = player;
                if (!m_iAudioCodecType) m_iAudioCodecType = codecId;
                result = kPreviewAudioId;
            } else {
                // No microphone: the player would play nothing until the next start.
                EndPlayer(player);
            }
        }
        if (replaced) _ReleaseCapture(kMicrophone);
    } else if (type == kiv::kMediaVideo) {
        const bool replaced = StopCameraPreview();
        // A window the display cannot draw into would leave the preview keeping nothing but
        // frames: such a start fails at once.
        const HWND hwnd = reinterpret_cast<HWND>(static_cast<UINT_PTR>(window));
        RECT client{};
        if (!hwnd || !GetClientRect(hwnd, &client)) {
            KIV_LOG(0, "---Error---CLiveNearMgr::StartPlayback no window to show the camera in:%ld!",
                    static_cast<long>(window));
        } else {
            auto sink = std::make_shared<CVideoDisplaySink>();
            if (sink->Init(window, CVideoDisplaySink::kOwnerPreview) == 0) {
                sink->StartThread(sink);
                AVParam param;
                param.bHasVideo = true;
                if (std::shared_ptr<ICapture> capture = _GetCapture(kCamera, &param)) {
                    ++capture->m_iUseCount;
                    static_cast<CVideoCapture*>(capture.get())->SetPreviewSink(sink);
                    m_spVideoPreviewSink = sink;
                    result = kPreviewCameraId;
                } else {
                    sink->Stop();
                    sink->ReleaseOwner();
                }
            }
        }
        if (replaced) _ReleaseCapture(kCamera);
    }
    if (result != -1) KIV_LOG(1, "CLiveNearMgr::StartPlayback succeed!\n");
    return result;
}

bool CLiveNearMgr::StopAudioPreview(int* result) {
    if (!m_spAudioPreviewPlayer) return false;
    if (auto* microphone = static_cast<CAudioCapture*>(m_spAudioCapture.get())) microphone->SetPreviewSink(nullptr);
    const int stopped = EndPlayer(m_spAudioPreviewPlayer);
    if (result) *result = stopped;
    m_spAudioPreviewPlayer.reset();
    return true;
}

bool CLiveNearMgr::StopCameraPreview(int* result) {
    if (!m_spVideoPreviewSink) return false;
    if (auto* camera = static_cast<CVideoCapture*>(m_spVideoCapturer.get())) camera->SetPreviewSink(nullptr);
    const int stopped = m_spVideoPreviewSink->Stop();
    if (result) *result = stopped;
    m_spVideoPreviewSink->ReleaseOwner();
    m_spVideoPreviewSink.reset();
    return true;
}

int CLiveNearMgr::StopPlayback(int id) {
    KIV_LOG(1, "CLiveNearMgr::StopPlayback play_id:%d", id);
    int result = -1;
    // Only a preview that runs holds a use of its capture; a stop without one leaves the capture
    // (and a publish on it) alone.
    if (id == kPreviewAudioId) {
        if (StopAudioPreview(&result)) {
            m_iAudioCodecType = 0;
            _ReleaseCapture(kMicrophone);
        }
    } else if (id == kPreviewCameraId) {
        if (StopCameraPreview(&result)) _ReleaseCapture(kCamera);
    } else {
        return -1;
    }
    KIV_LOG(1, "CLiveNearMgr::StopPlayback succeed!\n");
    return result;
}

void CLiveNearMgr::NotifyPublishResult() {
    {
        std::lock_guard<std::mutex> lock(m_mutexPublish);
        m_bPublishResult = true;
    }
    m_condPublish.notify_one();
}

int CLiveNearMgr::GetCaptureStatus(int media) {
    if (media == kMediaAudioStatus) {
        std::lock_guard<std::mutex> lock(m_mutexAudioStatus);
        return m_audio_capture_status;
    }
    if (media == kMediaVideoStatus) {
        std::lock_guard<std::mutex> lock(m_mutexVideoStatus);
        return m_video_capture_status;
    }
    return 0;
}

void CLiveNearMgr::resetMultiCaptureStatus() {
    KIV_LOG(1, "Reset m_capture_status to be CAPTURE_IDLE_STATUS!");
    SetAudioStatus(CAPTURE_IDLE_STATUS);
    std::lock_guard<std::mutex> lock(m_mutexVideoStatus);
    m_video_capture_status = CAPTURE_IDLE_STATUS;
}

void CLiveNearMgr::ClearRes() {
    auto close = [](const char* name, auto&& action) {
        KIV_LOG(1, "CLiveNearMgr::ClearRes()-----close %s begin!", name);
        action();
        KIV_LOG(1, "CLiveNearMgr::ClearRes()-----close %s end!", name);
    };
    close("m_spAudioProcessor", [&] {
        EndProcessor(m_spAudioProcessor);
        EndCapture(m_spAudioCapture);
    });
    close("m_spVideoProcessor", [&] { EndProcessorAndSinks(m_spVideoProcessor); });
    close("m_spVideoSender", [&] { EndSink(m_spVideoSender); });
    close("m_spVideoCapturer", [&] { EndCapture(m_spVideoCapturer); });
    close("m_spDesktopProcessor", [&] { EndProcessorAndSinks(m_spDesktopProcessor); });
    close("m_spDesktopSender", [&] { EndSink(m_spDesktopSender); });
    close("m_spDesktopCapture", [&] { EndCapture(m_spDesktopCapture); });
    // This manager's own steps, also when a derived one (a test's) answers the exports.
    CLiveNearMgr::StopPlayback(kPreviewAudioId);
    CLiveNearMgr::StopPlayback(kPreviewCameraId);
    CLiveNearMgr::StopMultiPublish(kPublishAudioIdBase);
    resetMultiCaptureStatus();
    CSendThreadMgr::UnInstance();
    CLiveNearMgr::StopMultiPublish(kPublishVideoIdBase);
    KIV_LOG(1, "CLiveNearMgr::ClearRes()!");
}
