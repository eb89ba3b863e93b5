// Device manager behind kiv::device: lists and selects microphones, speakers and cameras.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kiv/kiv.h"

namespace webrtc {

class CAVDeviceHelper {
public:
    static CAVDeviceHelper* GetInstance();
    static void UnInstance();
    static void SetInstanceForTest(std::unique_ptr<CAVDeviceHelper> instance);

    virtual ~CAVDeviceHelper() = default;

    virtual int Init();
    virtual int UnInit();
    virtual int GetMicList(std::vector<tagKIVDEVICE>& list);
    virtual int GetSpeakerList(std::vector<tagKIVDEVICE>& list);
    virtual int GetCameraList(std::vector<tagKIVDEVICE>& list);
    virtual int SetMicVolume(unsigned volume);
    virtual int GetMicVolume(int& volume);
    virtual int SetSpeakerVolume(unsigned volume);
    virtual int GetSpeakerVolume(int& volume);
    virtual int GetMicLevel(int& level);
    virtual int GetSpeakerLevel(int& level);

    virtual int SetCurrMicDeviceId(std::string id);
    virtual int SetCurrSpeakerDeviceId(std::string id);
    virtual int SetCurrCameraDeviceId(std::string id);
    virtual std::string GetCurrMicDeviceId();
    virtual std::string GetCurrSpeakerDeviceId();
    virtual std::string GetCurrCameraDeviceId();
};

}  // namespace webrtc
