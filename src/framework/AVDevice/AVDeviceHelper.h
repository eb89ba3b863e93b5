// Device manager behind kiv::device: lists microphones, speakers and cameras, keeps the
// current ones, selects microphone and speaker in the audio device module, converts volumes
// between the exported 0..255 scale and the device's range, computes signal levels, and runs
// the device-change watcher's window on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/KIVThread.h"
#include "kiv/kiv.h"

class CDeviceChangeWatcher;

namespace webrtc {

class AudioDeviceModule;
namespace videocapturemodule {
class DeviceInfoDS;
}

class CAVDeviceHelper : public CKIVThread {
public:
    static std::shared_ptr<CAVDeviceHelper> GetInstance();
    static void UnInstance();
    static void SetInstanceForTest(std::unique_ptr<CAVDeviceHelper> instance);

    CAVDeviceHelper();
    ~CAVDeviceHelper() override;

    void run() override;

    virtual int Init();
    virtual int UnInit();
    virtual int GetMicCount(int& count);
    virtual int GetSpeakerCount(int& count);
    virtual int GetCameraCount(int& count);
    virtual int GetMicList(std::vector<tagKIVDEVICE>& list);
    virtual int GetSpeakerList(std::vector<tagKIVDEVICE>& list);
    virtual int GetCameraList(std::vector<tagKIVDEVICE>& list);
    virtual int SetMicVolume(unsigned volume);
    virtual int GetMicVolume(int& volume);
    virtual int SetSpeakerVolume(unsigned volume);
    virtual int GetSpeakerVolume(int& volume);
    virtual int GetMicLevel(int& level);
    virtual int GetSpeakerLevel(int& level);
    virtual int UpdateMicLevel(const int16_t* samples, int count);
    virtual int UpdateSpeakerLevel(const int16_t* samples, int count);

    virtual int SetCurrMicDeviceId(std::string id);
    virtual int SetCurrSpeakerDeviceId(std::string id);
    virtual int SetCurrCameraDeviceId(std::string id);
    virtual std::string GetCurrMicDeviceId();
    virtual std::string GetCurrSpeakerDeviceId();
    virtual std::string GetCurrCameraDeviceId();

    // A copy of the first record of the list with this id; a zeroed record when none has it.
    tagKIVDEVICE FindDeviceById(const std::string& id, const std::vector<tagKIVDEVICE>& list);

    // Copies a name or id into a record field, cut to 255 bytes at a character boundary.
    static void CopyDeviceText(char (&field)[256], const std::string& text);

private:
    int _GetRecordingDeviceName(int index, std::string& name, std::string& id);
    int _GetPlayoutDeviceName(int index, std::string& name, std::string& id);
    int _GetCameraDeviceName(int index, std::string& name, std::string& id);
    int _GetDeviceIndexById(const std::vector<tagKIVDEVICE>& list, const std::string& id);
    bool _GetDefaultRecord(const std::vector<tagKIVDEVICE>& list, tagKIVDEVICE& record);
    int _GetPeak(const int16_t* samples, int count);
    bool _bXPMicDeal();
    void _dealMicrophoneXP(int mixerId);

    // The audio list of one direction (microphones when `recording`).
    int _GetAudioList(bool recording, std::vector<tagKIVDEVICE>& list);
    // Selects a microphone (`recording`) or speaker by id; see SetCurrMicDeviceId.
    int _SetCurrAudioId(bool recording, const std::string& id);
    // The current id of one kind, or the default device's id chosen now.
    std::string _GetCurrId(std::string& current, std::mutex& lock,
                           int (CAVDeviceHelper::*getList)(std::vector<tagKIVDEVICE>&));
    static int _UpdateLevel(int peak, int16_t& decayingPeak, int& level, std::mutex& lock);

    // The module is reference-counted: the holder gives its reference back.
    struct ModuleRelease {
        void operator()(AudioDeviceModule* module) const;
    };
    std::unique_ptr<AudioDeviceModule, ModuleRelease> m_pAudioDevice;
    std::mutex m_mutexCamera;
    std::unique_ptr<videocapturemodule::DeviceInfoDS> m_pCameraInfo;
    std::unique_ptr<CDeviceChangeWatcher> m_pWatcher;
    int m_iSpeakerLevel = 0;
    int m_iMicLevel = 0;
    int16_t m_sSpeakerPeak = 0;
    int16_t m_sMicPeak = 0;
    std::string m_strCurrMicId;
    std::string m_strCurrSpeakerId;
    std::string m_strCurrCameraId;
    std::mutex m_mutexMic;
    std::mutex m_mutexSpeaker;
    std::mutex m_mutexCameraId;
};

}  // namespace webrtc
