// Local recording manager: the microphone to an MP3 file (106), the screen and the microphone to
// an FLV file (108), and JPEG snapshots of the screen recording. It builds its own chains and
// shares no capture with the publish manager.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "kiv/kiv.h"

class CAudioCapture;
class CAudioEncodeProcessor;
class CAVRecorder;
class CMP3RecordSink;
class CVideoEncodeProcessor;
namespace webrtc::videocapturemodule {
class CDesktopCapture;
}

class CLocalRecordMgr {
public:
    static std::shared_ptr<CLocalRecordMgr> GetInstance();
    // The instance if one was made (the library's shut-down ends its recordings through it).
    static std::shared_ptr<CLocalRecordMgr> Peek();
    static void SetInstanceForTest(std::unique_ptr<CLocalRecordMgr> instance);

    CLocalRecordMgr();
    virtual ~CLocalRecordMgr();

    virtual int StartRecord(int type, std::string path, AVParam* param);
    virtual int StopRecord(int id);
    virtual int GrabOneFrame(int id, std::string path);
    virtual int GetCurrFileDuration(int id);

    // Ends every recording (their files finished) and stops its captures.
    void StopAll();

private:
    int StartMp3(const std::string& path);
    int StartScreen(const std::string& path, AVParam* param);
    void StopMp3Chain();
    void StopScreenChain();

    std::mutex m_mutex;  // the chains; callers also hold the API mutex
    std::shared_ptr<CAudioCapture> m_spAudioCapture;
    std::shared_ptr<webrtc::videocapturemodule::CDesktopCapture> m_spDesktopCapture;
    std::shared_ptr<CAudioEncodeProcessor> m_spAudioProcessor;
    std::shared_ptr<CVideoEncodeProcessor> m_spVideoProcessor;
    std::shared_ptr<CMP3RecordSink> m_spMp3Sink;
    std::shared_ptr<CAVRecorder> m_spFlvRecorder;
    std::shared_ptr<CAudioCapture> m_spMp3Capture;  // the MP3 chain's microphone (44100 Hz stereo)
};
