// A small host program: it uses only the public header and libkiv.so, the way an application
// would. It starts the library, registers every callback, calls a few exports, stops the library
// and shows the log file the library wrote.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "kiv/kiv.h"

namespace {

void OnDevice(kiv::enumDeviceType type, unsigned eventId, void*) {
    std::printf("device event %u (device type %d)\n", eventId, static_cast<int>(type));
}
void OnLive(unsigned id, unsigned eventId, void*) { std::printf("live event %u for id %u\n", eventId, id); }
void OnVod(unsigned id, unsigned eventId, void*) { std::printf("vod event %u for id %u\n", eventId, id); }
void OnMedia(unsigned id, unsigned eventId, void*) { std::printf("media event %u for id %u\n", eventId, id); }
void OnMiracast(unsigned id, unsigned eventId, const char* text, void*) {
    std::printf("mirroring event %u for id %u (%s)\n", eventId, id, text ? text : "");
}
void OnRtc(kiv::enumSdkVersion version, kiv::enumRtcCode code, unsigned long long uid, std::string json, void*) {
    std::printf("rtc event %d from engine %d for user %llu %s\n", static_cast<int>(code), static_cast<int>(version),
                uid, json.c_str());
}

std::string ExeDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "";
    std::string path(buf, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

// Lists the devices of one type, selects the first and reads the selection back.
void ListAndSelect(kiv::enumDeviceType type, const char* label) {
    tagKIVDEVICE* devices = nullptr;
    int count = 0;
    int result = kiv::device::GetDevices(type, &devices, count);
    std::printf("%s: result %d, %d found\n", label, result, result == 0 ? count : 0);
    for (int i = 0; devices && i < count; ++i) {
        std::printf("  %s%s\n    id %s\n", devices[i].name, devices[i].isDefault ? " (default)" : "", devices[i].id);
    }
    if (devices && count > 0) {
        int selected = kiv::device::SetDevice(type, devices[0].id);
        char current[256] = {};
        int read = kiv::device::GetCurrentDeviceId(type, current, static_cast<int>(sizeof(current) - 1));
        std::printf("  selected the first: SetDevice %d, GetCurrentDeviceId %d (%s)\n", selected, read,
                    read == 0 ? current : "");
    }
    delete[] devices;
}

void ShowVolume(kiv::enumDeviceType type, const char* label) {
    int before = kiv::device::GetVolume(type, kiv::kVolumeValue);
    kiv::device::SetVolume(type, 200);
    int after = kiv::device::GetVolume(type, kiv::kVolumeValue);
    int level = kiv::device::GetVolume(type, kiv::kVolumeLevel);
    std::printf("%s volume: %d, set to 200, reads %d; signal level %d\n", label, before, after, level);
}

}  // namespace

int main() {
    std::printf("before Init, kiv::live::GetMultiPublishStatus() = %d (the library is not started)\n",
                kiv::live::GetMultiPublishStatus());

    kiv::Init();
    kiv::device::SetCallback(OnDevice, nullptr);
    kiv::live::SetCallback(OnLive, nullptr);
    kiv::vod::SetCallback(OnVod, nullptr);
    kiv::media::SetCallback(OnMedia, nullptr);
    kiv::Miracast::SetCallback(OnMiracast, nullptr);
    kiv::rtc::SetCallback(OnRtc, nullptr);

    ListAndSelect(kiv::kDeviceMic, "microphones");
    ListAndSelect(kiv::kDeviceSpeaker, "speakers");
    ListAndSelect(kiv::kDeviceCamera, "cameras");
    ShowVolume(kiv::kDeviceMic, "microphone");
    ShowVolume(kiv::kDeviceSpeaker, "speaker");

    char* address = kiv::Utility::GetRtmpIPofDNS("rtmp://localhost/live/demo");
    std::printf("cached address of the demo URL: \"%s\"\n", address);
    delete[] address;

    kiv::UnInit();
    std::printf("after UnInit, kiv::live::GetMultiPublishStatus() = %d\n", kiv::live::GetMultiPublishStatus());

    std::string logPath = ExeDir() + "kiv_logs/kiv_log.txt";
    std::printf("\nlog file: %s\n", logPath.c_str());
    std::ifstream log(logPath);
    std::string line;
    int shown = 0;
    while (std::getline(log, line)) {
        // Some of the library's texts end in "\r\n"; the carriage return would overwrite the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) std::printf("  %s\n", line.c_str());
        ++shown;
    }
    if (shown == 0) std::printf("  (empty)\n");
    return 0;
}
