// A small host program: it uses only the public header and libkiv.so (plus POSIX), the way an
// application would. It starts the library, registers every callback, lists and selects the
// devices, then runs the main road end to end against a private nginx with the RTMP module on a
// free loopback port: the simulated microphone and camera are published, the stream is played
// back into a window whose frames the simulated display saves as PNG, the microphone is recorded
// to MP3 and a screen region with the microphone to FLV, and ffprobe reports what it reads from
// the live stream and the files. At the end everything is stopped, nginx is ended and reaped, and
// the tail of the library's log is shown.
//
// Output goes to ./kiv_demo_out/ (the PNG frames, the MP3, the FLV and a snapshot JPEG).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include "kiv/kiv.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

void OnDevice(kiv::enumDeviceType type, unsigned eventId, void*) {
    std::printf("device event %u (device type %d)\n", eventId, static_cast<int>(type));
}
// What the live events mean, for the ids of publishing (10000+, 20000) and of playing (1..65534).
const char* LiveEventText(unsigned id, unsigned eventId) {
    const bool publish = id >= 10000;
    switch (eventId) {
        case 0: return "the connection closed";
        case 1: return "the connection broke";
        case 2: return "no data for a long time";
        case 3: return "data came back";
        case 4: return publish ? "the server sent what the client cannot read" : "the display failed";
        case 5: return "sending gave up";
        case 6: return "this pull brought no data";
        case 100: return "a URL connected and is sending";
        case 101: return "every URL failed";
        default: return "";
    }
}
void OnLive(unsigned id, unsigned eventId, void*) {
    std::printf("live event %u for id %u (%s)\n", eventId, id, LiveEventText(id, eventId));
}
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

// ---------------------------------------------------------------------------------------------
// Small POSIX helpers: polling with a deadline, child processes, files
// ---------------------------------------------------------------------------------------------

void Nap(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= until) return false;
        Nap(20);
    }
    return true;
}

// Lets the wall clock run to `until`, polling (the recordings run in real time).
void RunUntil(Clock::time_point until) {
    WaitUntil([&] { return Clock::now() >= until; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            until - Clock::now() + std::chrono::seconds(1)));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

long long FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Starts a child from an argument vector (no shell); stdin is /dev/null, stdout and stderr go to
// `outFile`. Answers the child's pid, or -1.
pid_t Spawn(std::vector<std::string> args, const std::string& outFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv = Argv(args);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool Running(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
}

// Ends a child: SIGTERM, then SIGKILL if it has not gone within the grace time; always reaped.
// Answers how it ended, as waitpid's status.
int EndChild(pid_t pid, std::chrono::milliseconds grace) {
    int status = 0;
    if (pid <= 0) return -1;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    kill(pid, SIGTERM);
    bool gone = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, grace);
    if (!gone) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return status;
}

// Runs a program from an argument vector (no shell) and answers what it wrote to stdout and
// stderr; a child still running at the deadline is killed.
std::string RunAndRead(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "(no pipe)\n";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> argv = Argv(args);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::string("(could not start ") + args[0] + ": " + std::strerror(rc) + ")\n";
    }
    std::string output;
    const auto until = Clock::now() + timeout;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[4096];
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got <= 0) break;  // the child closed its end
        output.append(buf, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    if (timedOut) {
        kill(pid, SIGKILL);
        output += "(timed out)\n";
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return output;
}

void PrintIndented(const std::string& text) {
    std::istringstream ss(text);
    std::string line;
    bool any = false;
    while (std::getline(ss, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::printf("    %s\n", line.c_str());
        any = true;
    }
    if (!any) std::printf("    (nothing)\n");
}

void Probe(const std::string& label, const std::string& input, bool withDuration) {
    std::vector<std::string> args{"ffprobe", "-v", "error"};
    if (input.rfind("rtmp://", 0) == 0) {
        args.insert(args.end(), {"-rw_timeout", "15000000"});
    }
    args.insert(args.end(),
                {"-show_entries",
                 std::string("stream=codec_type,codec_name,width,height,sample_rate,channels") +
                     (withDuration ? ":format=duration" : ""),
                 "-of", "compact=p=0", input});
    std::printf("ffprobe %s (%s):\n", label.c_str(), input.c_str());
    PrintIndented(RunAndRead(args, std::chrono::seconds(20)));
}

int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

void RemoveTree(const std::string& path) { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// The PNG files the simulated display wrote into `folder`, as "window_<handle>_<present>.png".
std::vector<std::string> PngFiles(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name.rfind("window_", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
                names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// The present number in a captured frame's name.
long PresentNumber(const std::string& name) {
    const std::size_t underscore = name.rfind('_');
    return underscore == std::string::npos ? -1 : std::strtol(name.c_str() + underscore + 1, nullptr, 10);
}

// ---------------------------------------------------------------------------------------------
// A private nginx with the RTMP module on a free loopback port
// ---------------------------------------------------------------------------------------------

const char* const kNginx = "/usr/sbin/nginx";
const char* const kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

bool IsLoopbackPortListening(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string slot, local, remote, state;
        ss >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;
    }
    return false;
}

class Nginx {
public:
    ~Nginx() { Stop(); }

    bool Start() {
        char tmpl[] = "/tmp/kiv_demo_nginx_XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        m_dir = tmpl;
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = FreeLoopbackPort();
            if (m_port <= 0) continue;
            std::ostringstream conf;
            conf << "load_module " << kRtmpModule << ";\n"
                 << "daemon off;\n"
                 << "master_process off;\n"
                 << "pid " << File("nginx.pid") << ";\n"
                 << "error_log " << File("error.log") << " info;\n"
                 << "events { worker_connections 256; }\n"
                 << "rtmp {\n  server {\n    listen 127.0.0.1:" << m_port << ";\n"
                 << "    chunk_size 4096;\n"
                 << "    application live { live on; }\n  }\n}\n";
            if (!WriteFile(File("nginx.conf"), conf.str())) return false;
            m_pid = Spawn({kNginx, "-p", m_dir + "/", "-e", File("error.log"), "-c", File("nginx.conf")},
                          File("stdout.log"));
            if (m_pid <= 0) return false;
            if (WaitUntil([this] { return IsLoopbackPortListening(m_port) || !Running(m_pid); },
                          std::chrono::seconds(10)) &&
                Running(m_pid)) {
                return true;
            }
            EndChild(m_pid, std::chrono::seconds(2));  // the port was taken meanwhile: again
            m_pid = -1;
        }
        return false;
    }

    // Ends nginx and reaps it; answers how it ended, as text.
    std::string Stop() {
        std::string how;
        if (m_pid > 0) {
            int status = EndChild(m_pid, std::chrono::seconds(5));
            m_pid = -1;
            if (WIFEXITED(status)) how = "exited with " + std::to_string(WEXITSTATUS(status));
            else if (WIFSIGNALED(status)) how = "ended by signal " + std::to_string(WTERMSIG(status));
            else how = "ended";
        }
        if (!m_dir.empty()) {
            RemoveTree(m_dir);
            m_dir.clear();
        }
        return how;
    }

    std::string Url(const std::string& stream) const {
        return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live/" + stream;
    }
    std::string Log() const { return ReadFile(File("error.log")) + ReadFile(File("stdout.log")); }
    std::string Folder() const { return m_dir; }
    pid_t Pid() const { return m_pid; }

private:
    std::string File(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
    int m_port = -1;
    pid_t m_pid = -1;
};

// ---------------------------------------------------------------------------------------------
// Devices: listing, selection and volumes
// ---------------------------------------------------------------------------------------------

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

Json::Value UrlList(const std::vector<std::string>& urls) {
    Json::Value value(Json::objectValue);
    value["rtmpUrl"] = Json::Value(Json::arrayValue);
    for (const std::string& url : urls) value["rtmpUrl"].append(url);
    return value;
}

void PrintLogTail(const std::string& path, std::size_t lines) {
    std::ifstream log(path);
    std::deque<std::string> tail;
    std::string line;
    std::size_t total = 0;
    while (std::getline(log, line)) {
        // Some of the library's texts end in "\r\n"; the carriage return would overwrite the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        ++total;
        tail.push_back(line);
        if (tail.size() > lines) tail.pop_front();
    }
    std::printf("\nlog file: %s (%zu lines, the last %zu shown)\n", path.c_str(), total, tail.size());
    for (const std::string& l : tail) std::printf("  %s\n", l.c_str());
    if (total == 0) std::printf("  (empty)\n");
}

// ---------------------------------------------------------------------------------------------
// The main road
// ---------------------------------------------------------------------------------------------

constexpr long long kWindow = 0x5151;  // the host's window: any non-null handle
constexpr int kRecordSeconds = 4;

struct Outputs {
    std::string folder;
    std::string mp3, flv, jpeg;
};

// Publishes, plays back, records and probes; answers false when a step the rest needs failed.
bool MainRoad(Nginx& nginx, const Outputs& out) {
    const std::string micUrl = nginx.Url("mic");
    const std::string camUrl = nginx.Url("cam");
    bool ok = true;

    // The plays start first: nginx holds a play until its stream is published, so the window gets
    // the camera's stream from its first key frame on.
    std::printf("\n== playing back ==\n");
    const int videoPlay = kiv::live::StartMultiPlay(kiv::kMediaVideo, UrlList({camUrl}), kWindow);
    const int audioPlay = kiv::live::StartMultiPlay(kiv::kMediaAudio, UrlList({micUrl}), 0);
    std::printf("StartMultiPlay(video, %s, window 0x%llx) = %d\n", camUrl.c_str(), kWindow, videoPlay);
    std::printf("StartMultiPlay(audio, %s) = %d, GetMultiPlayIndex = %d\n", micUrl.c_str(), audioPlay,
                kiv::live::GetMultiPlayIndex(audioPlay));
    if (videoPlay < 1 || audioPlay < 1) ok = false;

    std::printf("\n== publishing ==\n");
    AVParam audio;
    audio.bHasAudio = true;
    audio.audio.iAudioCodecId = AUDIO_CODECID_AAC;
    const int audioId = kiv::live::StartMultiPublish(kiv::kMediaAudio, UrlList({micUrl}), &audio);
    std::printf("StartMultiPublish(audio, %s) = %d\n", micUrl.c_str(), audioId);
    if (audioId == 10000) {
        bool sending = WaitUntil([] { return (kiv::live::GetMultiPublishStatus() & 1) != 0; }, std::chrono::seconds(10));
        std::printf("GetMultiPublishStatus() = %d%s\n", kiv::live::GetMultiPublishStatus(),
                    sending ? "" : " (the microphone's URL is not sending)");
    } else {
        ok = false;
    }

    AVParam video;
    video.bHasVideo = true;
    video.video.iWidth = 0;  // the camera's own size
    video.video.iHeight = 0;
    const int videoId = kiv::live::StartMultiPublish(kiv::kMediaVideo, UrlList({camUrl}), &video);
    std::printf("StartMultiPublish(video, %s) = %d\n", camUrl.c_str(), videoId);
    if (videoId != 20000) ok = false;

    // The first frame of the played-back window the display saved.
    const bool shown = WaitUntil([&] { return !PngFiles(out.folder).empty(); }, std::chrono::seconds(15));
    std::printf("the played-back window %s\n", shown ? "shows the camera's stream" : "got no picture within 15 s");
    if (!shown) ok = false;

    // What a third party reads from the live streams.
    std::printf("\n");
    Probe("the live microphone stream", micUrl, false);
    Probe("the live camera stream", camUrl, false);

    std::printf("\n== recording for %d s ==\n", kRecordSeconds);
    const auto recordStart = Clock::now();
    const int mp3Id = kiv::live::StartRecord(kiv::kMediaAudio, out.mp3.c_str(), nullptr, nullptr);
    std::printf("StartRecord(audio, %s) = %d\n", out.mp3.c_str(), mp3Id);
    AVParam region;
    region.bIsDesktop = true;
    region.bHasVideo = true;
    region.bHasAudio = true;
    region.video.iX = 16;
    region.video.iY = 8;
    region.video.iWidth = 320;
    region.video.iHeight = 180;
    region.video.iFps = 20;
    region.audio.iAudioCodecId = AUDIO_CODECID_AAC;
    const int flvId = kiv::live::StartRecord(kiv::kMediaDesktop, out.flv.c_str(), "", &region);
    std::printf("StartRecord(screen region 320x180 at 16,8 with the microphone, %s) = %d\n", out.flv.c_str(), flvId);

    RunUntil(recordStart + std::chrono::seconds(kRecordSeconds));
    if (flvId == 108) {
        std::printf("GetCurrFileDuration(108) = %d ms\n", kiv::live::GetCurrFileDuration(108));
        int grabbed = kiv::live::GrabOneFrame(108, out.jpeg);
        bool written = grabbed == 0 && WaitUntil([&] { return FileSize(out.jpeg) > 0; }, std::chrono::seconds(5));
        std::printf("GrabOneFrame(108, %s) = %d%s\n", out.jpeg.c_str(), grabbed, written ? "" : " (no file)");
    }
    if (mp3Id == 106) std::printf("StopRecord(106) = %d\n", kiv::live::StopRecord(106));
    if (flvId == 108) std::printf("StopRecord(108) = %d\n", kiv::live::StopRecord(108));
    if (mp3Id != 106 || flvId != 108) ok = false;

    std::printf("\n== the files ==\n");
    if (FileSize(out.mp3) > 0) Probe("the MP3 recording", out.mp3, true);
    else std::printf("no MP3 file\n");
    if (FileSize(out.flv) > 0) Probe("the FLV recording", out.flv, true);
    else std::printf("no FLV file\n");
    if (FileSize(out.jpeg) > 0) Probe("the snapshot", out.jpeg, false);

    std::printf("\n== stopping ==\n");
    if (videoPlay >= 1)
        std::printf("StopMultiPlay(video, %d) = %d\n", videoPlay, kiv::live::StopMultiPlay(kiv::kMediaVideo, videoPlay));
    if (audioPlay >= 1)
        std::printf("StopMultiPlay(audio, %d) = %d\n", audioPlay, kiv::live::StopMultiPlay(kiv::kMediaAudio, audioPlay));
    if (videoId == 20000) std::printf("StopMultiPublish(20000) = %d\n", kiv::live::StopMultiPublish(20000));
    if (audioId == 10000) std::printf("StopMultiPublish(10000) = %d\n", kiv::live::StopMultiPublish(10000));

    // The frames the display saved of the played-back window.
    std::printf("\n== the played-back window ==\n");
    std::vector<std::string> pngs = PngFiles(out.folder);
    std::string latest;
    for (const std::string& name : pngs)
        if (latest.empty() || PresentNumber(name) > PresentNumber(latest)) latest = name;
    if (latest.empty()) {
        std::printf("no frame of the window was saved\n");
    } else {
        std::printf("%zu frames saved; the latest: %s/%s\n", pngs.size(), out.folder.c_str(), latest.c_str());
    }
    return ok;
}

// Prepares ./kiv_demo_out/ (absolute), leaving out what an earlier run wrote.
bool PrepareOutputs(Outputs& out) {
    const std::string folder = "kiv_demo_out";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    char resolved[PATH_MAX];
    if (!realpath(folder.c_str(), resolved)) return false;
    out.folder = resolved;
    out.mp3 = out.folder + "/demo.mp3";
    out.flv = out.folder + "/demo.flv";
    out.jpeg = out.folder + "/snapshot.jpg";
    for (const std::string& name : PngFiles(out.folder)) remove((out.folder + "/" + name).c_str());
    for (const std::string* file : {&out.mp3, &out.flv, &out.jpeg}) remove(file->c_str());
    return true;
}

}  // namespace

int main() {
    const auto started = Clock::now();
    setvbuf(stdout, nullptr, _IOLBF, 0);  // keeps the order with the library's own output
    Outputs out;
    if (!PrepareOutputs(out)) {
        std::printf("cannot make the output folder ./kiv_demo_out: %s\n", std::strerror(errno));
        return 1;
    }
    // The simulated machine reads these at kiv::Init: the camera shows colour bars, a window the
    // library meets is 640x480, and every 25th presented frame of every window is saved as PNG.
    setenv("KIVSIM_CAMERA_PATTERN", "bars", 0);
    setenv("KIVSIM_WINDOW_SIZE", "640x480", 0);
    setenv("KIVSIM_PNG_DIR", out.folder.c_str(), 1);
    setenv("KIVSIM_PNG_EVERY", "25", 0);

    std::printf("before Init, kiv::live::GetMultiPublishStatus() = %d (the library is not started)\n",
                kiv::live::GetMultiPublishStatus());

    std::printf("kiv::Init() = %d\n", kiv::Init());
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

    bool ok = false;
    Nginx nginx;
    if (!nginx.Start()) {
        std::printf("\nnginx with the RTMP module did not start:\n");
        PrintIndented(nginx.Log());
    } else {
        std::printf("\nnginx (pid %d) serves RTMP at %s (prefix %s)\n", static_cast<int>(nginx.Pid()),
                    nginx.Url("").c_str(), nginx.Folder().c_str());
        char* address = kiv::Utility::GetRtmpIPofDNS(nginx.Url("mic").c_str());
        std::printf("cached address of the stream's URL: \"%s\"\n", address ? address : "");
        delete[] address;
        ok = MainRoad(nginx, out);
        if (!ok) {
            std::printf("\nnginx's log:\n");
            PrintIndented(nginx.Log());
        }
    }

    std::printf("kiv::UnInit() = %d\n", kiv::UnInit());
    std::printf("after UnInit, kiv::live::GetMultiPublishStatus() = %d\n", kiv::live::GetMultiPublishStatus());
    const std::string how = nginx.Stop();
    if (!how.empty()) std::printf("nginx %s and reaped\n", how.c_str());

    PrintLogTail(ExeDir() + "kiv_logs/kiv_log.txt", 40);

    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("\n%s in %.1f s; output in %s\n", ok ? "demo done" : "demo done with failures", took,
                out.folder.c_str());
    return ok ? 0 : 1;
}
