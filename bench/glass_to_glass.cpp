// Glass to glass on loopback, in one run, each frame carrying its own number (16 blocks):
//  (a) the simulated camera (numbered pattern, 640 x 480, pumped by this program at 30 fps)
//      -> our camera publish (kiv::live::StartMultiPublish, 20000) -> nginx -> our video play
//      (kiv::live::StartMultiPlay) -> the simulated display (Present of a 640 x 480 window);
//  (b) numbered I420 pictures written by this program at 30 fps into ffmpeg's stdin (rawvideo),
//      ffmpeg publishing them with libx264 -preset superfast -tune zerolatency -> nginx -> our
//      play -> the simulated display;
//  (c) our camera publish as in (a) -> nginx -> `ffmpeg -fflags nobuffer -i rtmp://... ` writing
//      gray rawvideo to a pipe this program reads (the `-f null -` player, with its pictures
//      made visible so that each one's number can be read).
// Capture time of frame k: the moment this program pumps the camera's k-th frame (the camera
// draws frame k on that call) or writes picture k to ffmpeg. Present time: the first present
// observer call (kivsim::SetPresentObserver) whose front buffer shows k, or the moment the ffmpeg
// player's picture k has been read from its pipe. Reported: median and p99 of present - capture
// over the numbers seen, and the player's time from its start to its first picture.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "common/ThreadPool.h"
#include "kiv/kiv.h"
#include "peers/RtmpPeers.h"
#include "platform/CameraSim.h"
#include "platform/D3D9.h"
#include "platform/Machine.h"
#include "platform/WinUser.h"
#include "support/NumberedFrames.h"
#include "support/TestSupport.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFps = 30;
constexpr int kSeconds = 12;   // path (b)
constexpr int kSecondsA = 20;  // paths (a) and (c): ffmpeg's player probes its input for 5 s first

// Capture times by frame number, and the first time each number reached the glass.
struct Timeline {
    std::mutex mutex;
    std::vector<Clock::time_point> captured;
    std::map<int, Clock::time_point> shown;
    void Shown(int number, Clock::time_point at) {
        if (number < 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        shown.emplace(number, at);
    }
    void Captured(Clock::time_point at) {
        std::lock_guard<std::mutex> lock(mutex);
        captured.push_back(at);
    }
    // Delays in ms of the numbers both captured and shown.
    std::vector<double> Delays() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<double> d;
        for (const auto& [n, at] : shown) {
            if (n < static_cast<int>(captured.size()))
                d.push_back(std::chrono::duration<double, std::milli>(at - captured[n]).count());
        }
        std::sort(d.begin(), d.end());
        return d;
    }
};

struct Result {
    std::string path;
    size_t frames = 0;
    size_t shown = 0;
    double median = 0, p99 = 0, firstFrameMs = -1;
};
std::vector<Result> g_results;

double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

Result Summarise(const std::string& path, Timeline& t) {
    Result r;
    r.path = path;
    std::vector<double> d = t.Delays();
    r.frames = t.captured.size();
    r.shown = d.size();
    r.median = Quantile(d, 0.5);
    r.p99 = Quantile(d, 0.99);
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.captured.empty()) {
        for (const auto& [n, at] : t.shown) {
            const double ms = std::chrono::duration<double, std::milli>(at - t.captured.front()).count();
            if (r.firstFrameMs < 0 || ms < r.firstFrameMs) r.firstFrameMs = ms;
        }
    }
    return r;
}

// A child whose stdin (writeToChild) or stdout (readFromChild) is a pipe; the fd is returned.
pid_t Spawn(const std::vector<std::string>& argv, bool writeToChild, int& fd, const std::string& log = "") {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (writeToChild) dup2(p[0], 0); else dup2(p[1], 1);
        int devnull = open("/dev/null", O_RDWR);
        if (writeToChild) dup2(devnull, 1); else dup2(devnull, 0);
        if (!log.empty()) {
            int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (logFd >= 0) dup2(logFd, 2);
        }
        close(p[0]);
        close(p[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    fd = writeToChild ? p[1] : p[0];
    close(writeToChild ? p[0] : p[1]);
    return pid;
}

void Reap(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

Json::Value Request(const std::string& url) {
    Json::Value request(Json::objectValue);
    request["rtmpUrl"].append(url);
    return request;
}

// Reads luma planes of the front buffer of `window` at each present.
int FrontNumber(HWND window, bool mirrored) {
    auto front = kivsim::GetFrontBuffer(window);
    if (!front || front->width != kWidth || front->height != kHeight) return -1;
    std::vector<uint8_t> luma(static_cast<size_t>(kWidth) * kHeight);
    for (size_t i = 0; i < luma.size(); ++i) {
        uint32_t p = front->pixels[i];
        int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
        luma[i] = static_cast<uint8_t>((r * 77 + g * 150 + b * 29) >> 8);
    }
    return mirrored ? kivtest::ReadMirroredFrameNumber(luma.data(), kWidth, kHeight)
                    : kivtest::ReadFrameNumber(luma.data(), kWidth, kHeight);
}

// Runs `body` on a fixed 30 fps schedule for kSeconds (or until stop).
template <typename F>
std::thread Paced(std::atomic<bool>& stop, F body) {
    return std::thread([&stop, body]() mutable {
        Clock::time_point next = Clock::now();
        const auto period = std::chrono::microseconds(1000000 / kFps);
        while (!stop.load()) {
            body();
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
}

void BM_GlassToGlass(benchmark::State& state) {
    for (auto _ : state) {
        g_results.clear();
        kivtest::NginxRtmpServer nginx;
        if (!nginx.Start()) {
            state.SkipWithError("nginx did not start");
            return;
        }
        kivsim::CameraSettings cam = kivsim::GetCameraSettings("");
        cam.pattern.kind = kivsim::CameraPattern::kNumbered;
        cam.defaultSize = {kWidth, kHeight};
        cam.fps = kFps;
        kivsim::SetCameraSettings("", cam);
        kivsim::SetCameraClock(kivsim::CaptureClock::kPump);

        // ---- (a) and (c): our camera publish, read by our play and by the ffmpeg player.
        Timeline ours, theirsPlay;
        kivtest::TempDir logs;  // the ffmpeg player's messages
        const std::string urlA = nginx.Url("g2g_ours");
        HWND windowA = kivsim::CreateHostWindow(kWidth, kHeight);
        std::atomic<HWND> observed{windowA};
        std::atomic<bool> mirrored{true};
        Timeline* current = &ours;
        kivsim::SetPresentObserver([&](HWND w) {
            if (w != observed.load()) return;
            const Clock::time_point at = Clock::now();
            current->Shown(FrontNumber(w, mirrored.load()), at);
        });
        if (kiv::live::StartMultiPlay(kiv::kMediaVideo, Request(urlA),
                                      static_cast<long long>(reinterpret_cast<UINT_PTR>(windowA))) < 1) {
            state.SkipWithError("our play did not start");
            return;
        }
        int playerFd = -1;
        pid_t player = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-i",
                              urlA, "-map", "0:v:0", "-vsync", "passthrough", "-enc_time_base", "-1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                             false, playerFd, logs.File("player.log"));
        std::thread reader([&] {
            std::vector<uint8_t> plane(static_cast<size_t>(kWidth) * kHeight);
            for (;;) {
                size_t got = 0;
                while (got < plane.size()) {
                    ssize_t n = read(playerFd, plane.data() + got, plane.size() - got);
                    if (n <= 0) return;
                    got += static_cast<size_t>(n);
                }
                const Clock::time_point at = Clock::now();
                theirsPlay.Shown(kivtest::ReadMirroredFrameNumber(plane.data(), kWidth, kHeight), at);
            }
        });
        std::atomic<bool> stop{false};
        std::thread pump = Paced(stop, [&] {
            const Clock::time_point at = Clock::now();
            if (kivsim::PumpCameraFrames(1) > 0) ours.Captured(at);
        });
        AVParam p;
        p.bHasVideo = true;
        p.video.iWidth = 0;
        p.video.iHeight = 0;
        const int publishId = kiv::live::StartMultiPublish(kiv::kMediaVideo, Request(urlA), &p);
        if (publishId != 20000) {
            stop = true;
            pump.join();
            Reap(player);
            reader.join();
            close(playerFd);
            state.SkipWithError("our publish did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(kSecondsA));
        kiv::live::StopMultiPublish(publishId);
        stop = true;
        pump.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Reap(player);
        reader.join();
        close(playerFd);
        observed = nullptr;
        {
            std::lock_guard<std::mutex> lock(ours.mutex);
            theirsPlay.captured = ours.captured;
        }
        g_results.push_back(Summarise("(a) our publish -> nginx -> our play -> Present", ours));
        g_results.push_back(Summarise("(c) our publish -> nginx -> ffmpeg -fflags nobuffer player", theirsPlay));

        // ---- (b): ffmpeg publishing numbered pictures, read by our play.
        Timeline ffPub;
        const std::string urlB = nginx.Url("g2g_ffmpeg");
        HWND windowB = kivsim::CreateHostWindow(kWidth, kHeight);
        current = &ffPub;
        mirrored = false;
        observed = windowB;
        if (kiv::live::StartMultiPlay(kiv::kMediaVideo, Request(urlB),
                                      static_cast<long long>(reinterpret_cast<UINT_PTR>(windowB))) < 1) {
            state.SkipWithError("our second play did not start");
            return;
        }
        int pubFd = -1;
        pid_t publisher = Spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
                                 "yuv420p", "-s", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-r",
                                 std::to_string(kFps), "-i", "-", "-c:v", "libx264", "-preset", "superfast", "-tune",
                                 "zerolatency", "-g", "30", "-pix_fmt", "yuv420p", "-f", "flv", urlB},
                                true, pubFd);
        std::atomic<bool> stopB{false};
        int next = 0;
        std::thread writer = Paced(stopB, [&] {
            std::vector<uint8_t> picture = kivtest::MakeNumberedI420(kWidth, kHeight, next++);
            ffPub.Captured(Clock::now());
            size_t put = 0;
            while (put < picture.size()) {
                ssize_t n = write(pubFd, picture.data() + put, picture.size() - put);
                if (n <= 0) return;
                put += static_cast<size_t>(n);
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        stopB = true;
        writer.join();
        close(pubFd);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        observed = nullptr;
        kivsim::SetPresentObserver(nullptr);
        Reap(publisher);
        g_results.push_back(Summarise("(b) ffmpeg superfast/zerolatency publish -> nginx -> our play -> Present", ffPub));
        kivsim::DestroyHostWindow(windowA);
        kivsim::DestroyHostWindow(windowB);
        for (const Result& r : g_results) {
            const std::string key = r.path.substr(1, 1);
            state.counters[key + "_median_ms"] = r.median;
            state.counters[key + "_p99_ms"] = r.p99;
            state.counters[key + "_shown"] = static_cast<double>(r.shown);
        }
    }
}

BENCHMARK(BM_GlassToGlass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    kivsim::ResetMachine();
    if (kiv::Init() != 0) {
        std::fprintf(stderr, "kiv::Init failed\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    kiv::UnInit();
    CThreadPool::UnInstance();
    std::printf("\nGlass to glass, 640x480 at %d fps, loopback nginx, (a)+(c) one %d s publish, (b) %d s; delay =\n"
                "first showing of a frame number - its capture (pump of the camera sim / write into ffmpeg's\n"
                "stdin); 1st frame = first showing of any number - the first capture\n",
                kFps, kSecondsA, kSeconds);
    std::printf("%-76s %8s %8s %10s %10s %12s\n", "path", "frames", "shown", "median ms", "p99 ms", "1st frame ms");
    for (const Result& r : g_results) {
        std::printf("%-76s %8zu %8zu %10.1f %10.1f %12.0f\n", r.path.c_str(), r.frames, r.shown, r.median, r.p99,
                    r.firstFrameMs);
    }
    benchmark::Shutdown();
    return 0;
}
