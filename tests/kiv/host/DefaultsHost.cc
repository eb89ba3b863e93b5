// A host program built against include/kiv/kiv.h and libkiv.so alone. It calls every export
// before Init and after UnInit, where each must answer its default and do nothing, and calls
// Init twice in between. It prints one line per wrong answer and exits with their number.
//
// (The file is not named .cpp so that the test folder's glob leaves it out of test_kiv.)
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kiv/kiv.h"

namespace {

// Empty callbacks that exist to give the SetCallback rows a non-null pointer of the right type.
void DeviceCb(kiv::enumDeviceType, unsigned, void*) {}
void IdCb(unsigned, unsigned, void*) {}
void MiracastCb(unsigned, unsigned, const char*, void*) {}
// Takes its std::string by value across the library boundary, so host and library must be built
// with the same std::string layout.
void RtcCb(kiv::enumSdkVersion, kiv::enumRtcCode, unsigned long long, std::string, void*) {}

// One row of the table: an export, a call of it with fixed arguments, and the answer it owes while
// the library is not initialised.
struct Default {
    const char* name;
    // Whatever integer type an export returns is widened to long long, so one comparison and one
    // print format serve every row.
    std::function<long long()> call;
    long long expected;
};

// Holds 67 rows: each export except Init, plus a second GetDevices row for a null out pointer. A
// new export needs a row here, since nothing else makes this program call it.
const std::vector<Default>& Defaults() {
    using namespace kiv;
    // Built on the first call and kept, so both passes run the same calls in the same order and
    // UnInit comes last in each.
    static const std::vector<Default> table = {
        {"ResetLog", [] { return ResetLog(); }, -1},
        {"device::SetCallback", [] { return device::SetCallback(DeviceCb, nullptr); }, 0},
        {"device::GetDevices",
         [] {
             // A non-null marker that is never dereferenced; it makes visible whether the call
             // really clears the pointer.
             tagKIVDEVICE* out = reinterpret_cast<tagKIVDEVICE*>(0x1);
             int count = 55;
             int r = device::GetDevices(kDeviceMic, &out, count);
             // The rows expect only 0 or -1, so -99 cannot be mistaken for a right answer. It
             // reports a wrong side effect through the same return value as a wrong result.
             return (out != nullptr || count != 55) ? -99 : r;  // out cleared, count untouched
         },
         -1},
        {"device::GetDevices null out",
         [] {
             // Only the result matters here: the call must answer -1 without writing through the
             // null pointer.
             int count = 0;
             return device::GetDevices(kDeviceMic, nullptr, count);
         },
         -1},
        {"device::SetDevice", [] { return device::SetDevice(kDeviceMic, "id"); }, -1},
        {"device::GetCurrentDeviceId",
         [] {
             // Three letters and the terminator fill the four bytes exactly. The text must still
             // read "abc" afterwards, so even an answer of -1 fails if the buffer was emptied or
             // overwritten.
             char buffer[4] = "abc";
             int r = device::GetCurrentDeviceId(kDeviceMic, buffer, 4);
             return std::strcmp(buffer, "abc") != 0 ? -99 : r;
         },
         -1},
        {"device::SetVolume", [] { return device::SetVolume(kDeviceMic, 10); }, 0},
        {"device::GetVolume", [] { return device::GetVolume(kDeviceMic, kVolumeValue); }, -1},
        {"live::SetCallback", [] { return live::SetCallback(IdCb, nullptr); }, 0},
        {"live::OpenTencentAV", [] { return live::OpenTencentAV(1, 2, "a", "b", "c", "d"); }, -1},
        {"live::CloseTencentAV", [] { return live::CloseTencentAV(); }, -1},
        {"live::StartMultiPublish", [] { return live::StartMultiPublish(kMediaAudio, Json::Value(), nullptr); }, -1},
        {"live::StopMultiPublish", [] { return live::StopMultiPublish(10000); }, -1},
        {"live::GetMultiPublishStatus", [] { return live::GetMultiPublishStatus(); }, -1},
        {"live::StartMultiPlay", [] { return live::StartMultiPlay(kMediaVideo, Json::Value(), 0); }, -1},
        {"live::StopMultiPlay", [] { return live::StopMultiPlay(kMediaVideo, 1); }, -1},
        {"live::GetMultiPlayIndex", [] { return live::GetMultiPlayIndex(1); }, -1},
        {"live::StartRecord", [] { return live::StartRecord(kMediaAudio, "a.mp3", "", nullptr); }, -1},
        {"live::StopRecord", [] { return live::StopRecord(106); }, -1},
        {"live::GrabOneFrame", [] { return live::GrabOneFrame(108, "a.jpg"); }, -1},
        {"live::GetCurrFileDuration", [] { return live::GetCurrFileDuration(108); }, 0},
        {"live::StartPlayback", [] { return live::StartPlayback(kMediaAudio, 0, AUDIO_CODECID_AAC); }, -1},
        {"live::StopPlayback", [] { return live::StopPlayback(104); }, -1},
        {"vod::SetCallback", [] { return vod::SetCallback(IdCb, nullptr); }, 0},
        {"vod::PlayRemote", [] { return vod::PlayRemote(kVODProtocolHLS, "http://127.0.0.1/a.m3u8", 0); }, -1},
        {"vod::SetHidePlay", [] { return vod::SetHidePlay(true); }, -1},
        {"vod::QueryPosition", [] { return vod::QueryPosition(1); }, 0},
        {"vod::QueryLength", [] { return vod::QueryLength(1); }, 0},
        {"vod::StopPlay", [] { return vod::StopPlay(1); }, -1},
        {"vod::Pause", [] { return vod::Pause(1); }, -1},
        {"vod::Resume", [] { return vod::Resume(1); }, -1},
        {"vod::Seek", [] { return vod::Seek(1, 1000); }, -1},
        {"media::SetCallback", [] { return media::SetCallback(IdCb, nullptr); }, 0},
        {"media::PlayLocal", [] { return media::PlayLocal("a.mp4", 0); }, -1},
        {"media::QueryPosition", [] { return media::QueryPosition(1); }, 0},
        {"media::QueryLength", [] { return media::QueryLength(1); }, 0},
        {"media::StopPlay", [] { return media::StopPlay(1); }, -1},
        {"media::Pause", [] { return media::Pause(1); }, -1},
        {"media::Resume", [] { return media::Resume(1); }, -1},
        {"media::Seek", [] { return media::Seek(1, 1000); }, -1},
        {"media::QueryMediaFileDuration", [] { return media::QueryMediaFileDuration("a.mp3"); }, -1},
        {"Miracast::SetCallback", [] { return Miracast::SetCallback(MiracastCb, nullptr); }, 0},
        {"Miracast::InitMiracast",
         [] {
             // Passed by reference, so 7 serves as a marker: the row yields -99 if the refused
             // call stores a port.
             int port = 7;
             int r = Miracast::InitMiracast(port);
             return port != 7 ? -99 : r;
         },
         -1},
        {"Miracast::UnInitMiracast", [] { return Miracast::UnInitMiracast(); }, -1},
        {"Miracast::StartMiracastPlayer", [] { return Miracast::StartMiracastPlayer(0); }, -1},
        {"Miracast::StopMiracastPlayer", [] { return Miracast::StopMiracastPlayer(); }, -1},
        {"Miracast::StopMiracastPublishConn", [] { return Miracast::StopMiracastPublishConn(); }, -1},
        {"Miracast::PauseMiracast", [] { return Miracast::PauseMiracast(kPauseFlush); }, 0},
        {"Miracast::ResumeMiracast", [] { return Miracast::ResumeMiracast(kPauseFlush); }, 0},
        {"Utility::GetRtmpIPofDNS",
         [] {
             // The returned text is a new char array that belongs to the caller, even when it is
             // empty.
             char* text = Utility::GetRtmpIPofDNS("rtmp://127.0.0.1/live/a");
             // Turns the pointer into a number the table can compare: 0 for an empty text, -99 for
             // null or for any characters. It has to be worked out before the array is freed.
             long long r = (text && text[0] == '\0') ? 0 : -99;
             // Must be the array form; on a null pointer it does nothing, so the failing case
             // needs no branch.
             delete[] text;
             return r;
         },
         0},
        {"rtc::SetCallback", [] { return rtc::SetCallback(RtcCb, nullptr); }, 0},
        {"rtc::RTC_Init", [] { return rtc::RTC_Init(kSdkAgora, "app", "chan", 1, "", false, nullptr); }, -1},
        {"rtc::RTC_UnInit", [] { return rtc::RTC_UnInit(kSdkAgora); }, -1},
        {"rtc::RTC_StartAVPublish", [] { return rtc::RTC_StartAVPublish(kSdkAgora, kMediaVideo, kVideoRes640x480); },
         -1},
        {"rtc::RTC_StartScreenShare", [] { return rtc::RTC_StartScreenShare(kSdkAgora, 0, 0, kVideoRes640x480); },
         -1},
        {"rtc::RTC_StopAVPublish", [] { return rtc::RTC_StopAVPublish(kSdkAgora, kMediaVideo); }, -1},
        {"rtc::RTC_StartPlayback",
         [] { return rtc::RTC_StartPlayback(kSdkAgora, kMediaVideo, nullptr, kVideoRes640x480); }, -1},
        {"rtc::RTC_StopPlayback", [] { return rtc::RTC_StopPlayback(kSdkAgora, kMediaVideo); }, -1},
        {"rtc::RTC_StartRtmpStreamPublish",
         [] { return rtc::RTC_StartRtmpStreamPublish(kSdkAgora, "rtmp://127.0.0.1/live/a"); }, -1},
        {"rtc::RTC_StopRtmpStreamPublish",
         [] { return rtc::RTC_StopRtmpStreamPublish(kSdkAgora, "rtmp://127.0.0.1/live/a"); }, -1},
        {"rtc::RTC_RegisterRTCVideoFrameObserver",
         [] { return rtc::RTC_RegisterRTCVideoFrameObserver(kSdkAgora, nullptr); }, -1},
        {"rtc::RTC_UnregisterRTCVideoFrameObserver", [] { return rtc::RTC_UnregisterRTCVideoFrameObserver(kSdkAgora); },
         -1},
        {"rtc::RTC_StartAVPlay",
         [] { return rtc::RTC_StartAVPlay(kSdkAgora, kMediaVideo, 1, nullptr, kVideoRes640x480); }, -1},
        {"rtc::RTC_StopAVPlay", [] { return rtc::RTC_StopAVPlay(kSdkAgora, kMediaVideo, 1); }, -1},
        {"rtc::RTC_ChangeVoice", [] { return rtc::RTC_ChangeVoice(kSdkAgora, kVoiceChanger1); }, -1},
        {"rtc::RTC_GetVolume", [] { return rtc::RTC_GetVolume(kSdkAgora, kDeviceMic); }, -1},
        {"UnInit", [] { return UnInit(); }, 0},
    };
    return table;
}

// Runs the whole table and returns the number of wrong rows. It does not stop at the first one, so
// a single run lists them all; the text passed in tells the two passes apart in the output.
int CheckDefaults(const char* when) {
    int wrong = 0;
    for (const auto& d : Defaults()) {
        long long got = d.call();
        if (got != d.expected) {
            std::printf("%s %s: %lld, expected %lld\n", when, d.name, got, d.expected);
            ++wrong;
        }
    }
    return wrong;
}

}  // namespace

// The order is the test: defaults, two Init calls, one UnInit, defaults again. The second pass
// fails if UnInit leaves the library answering as if it were still initialised.
int main() {
    int wrong = CheckDefaults("before Init");
    // The second Init runs only if the first answered 0. Both must succeed, so initialising twice
    // is no error.
    if (kiv::Init() != 0 || kiv::Init() != 0) {
        std::printf("Init did not answer 0\n");
        ++wrong;
    }
    // One call has to undo both Init calls, so they are not counted in pairs. The result is
    // dropped here because the table has its own row for UnInit.
    kiv::UnInit();
    wrong += CheckDefaults("after UnInit");
    // Up to 67 + 1 + 67 = 135 answers can be wrong. The cap keeps the exit code below 128, where
    // shells report signals, and far from 256, which would wrap to 0 and look like success; the
    // printed lines stay complete.
    return wrong > 100 ? 100 : wrong;
}
