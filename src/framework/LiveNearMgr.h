// Publish manager behind kiv::live publishing and preview: the microphone to every URL of a list
// through the send-thread manager, the camera to the first URL through one sender, and local
// previews of the microphone (104) and the camera (105). It owns the captures that publishing
// and previews share; each user holds one use of a capture.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include <json/value.h>

#include "framework/AVProcessor/SendThreadMgrOwner.h"
#include "kiv/kiv.h"

class CAudioCapture;
class CAudioEncodeProcessor;
class CAudioVodPlayer;
class CProcessor;
class CRTMPSender;
class CSink;
class CVideoCapture;
class CVideoDisplaySink;
class CVideoEncodeProcessor;
class ICapture;
namespace webrtc::videocapturemodule {
class CDesktopCapture;
}

class CLiveNearMgr : public ISendThreadMgrOwner, public std::enable_shared_from_this<CLiveNearMgr> {
public:
    // The audio publish's status; the send-thread manager reads it from sender threads.
    enum {
        CAPTURE_IDLE_STATUS = 0,
        CAPTURE_STARTING_STATUS = 1,
        CAPTURE_PUBLISHING_STATUS = 2,
        CAPTURE_STOPPING_STATUS = 3,
    };

    static std::shared_ptr<CLiveNearMgr> GetInstance();
    static void UnInstance();
    static void SetInstanceForTest(std::unique_ptr<CLiveNearMgr> instance);

    CLiveNearMgr();
    ~CLiveNearMgr() override;

    virtual int StartMultiPublish(kiv::enumMediaType type, Json::Value value, AVParam* param);
    virtual int StopMultiPublish(int id);
    virtual int GetMultiPublishStatus();
    virtual int StartPlayback(kiv::enumMediaType type, long long window, AUDIO_CODECID codec);
    virtual int StopPlayback(int id);

    // The send-thread manager's owner while an audio publish runs.
    void NotifyPublishResult() override;
    int GetCaptureStatus(int media) override;

    // Releases everything; the library's shut-down.
    void ClearRes();

private:
    enum CaptureKind { kMicrophone = 0, kCamera = 1, kDesktop = 2 };

    int StartAudioPublish(const Json::Value& value, AVParam* param);
    int StartVideoPublish(const Json::Value& value, AVParam* param);
    void resetMultiCaptureStatus();
    static void PushEvent(int id, int eventId);
    static void SenderCallback(int event, void* user);
    std::shared_ptr<ICapture> _GetCapture(CaptureKind kind, AVParam* param);
    void _ReleaseCapture(CaptureKind kind);
    std::shared_ptr<ICapture>& CaptureOf(CaptureKind kind);
    void SetAudioStatus(int status);
    // Stop and drop the running preview (its Stop result in `result`); false when none ran.
    // The preview's use of its capture is left for the caller to give back.
    bool StopAudioPreview(int* result = nullptr);
    bool StopCameraPreview(int* result = nullptr);

    std::shared_ptr<ICapture> m_spAudioCapture;
    std::shared_ptr<ICapture> m_spVideoCapturer;
    std::shared_ptr<ICapture> m_spDesktopCapture;
    std::shared_ptr<CAudioEncodeProcessor> m_spAudioProcessor;
    std::shared_ptr<CVideoEncodeProcessor> m_spVideoProcessor;
    std::shared_ptr<CProcessor> m_spDesktopProcessor;  // never set; released only
    std::shared_ptr<CRTMPSender> m_spVideoSender;
    std::shared_ptr<CSink> m_spDesktopSender;  // never set; released only
    std::shared_ptr<CVideoDisplaySink> m_spVideoPreviewSink;
    std::shared_ptr<CAudioVodPlayer> m_spAudioPreviewPlayer;

    // The publish wait: a result from the send-thread manager ends it early.
    std::mutex m_mutexPublish;
    std::condition_variable m_condPublish;
    bool m_bPublishResult = false;

    std::mutex m_mutexAudioStatus;
    int m_audio_capture_status = CAPTURE_IDLE_STATUS;
    std::mutex m_mutexVideoStatus;
    int m_video_capture_status = CAPTURE_IDLE_STATUS;
    int m_iAudioCodecType = 0;
};
