// What the live play benchmarks share: their 720p30 test streams (4:2:0 as publishers commonly
// send, and 4:4:4), ffmpeg publishing one at its pace, and the peer's side of a repeat: `count`
// ffmpeg decoders of a fresh publish, checked to have decoded the stream.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "CpuFigures.h"
#include "Repeats.h"
#include "common/ThreadPool.h"
#include "platform/D3D9.h"

namespace kivbench {

constexpr int kLiveStreamSeconds = 12;
constexpr int kLiveAudioRate = 44100;  // the stream's AAC tone, stereo

// 720p30 H.264 (libx264, no B-frames, a key picture a second) in 4:2:0 or 4:4:4, with a stereo
// AAC tone when `audio`; one per layout for the whole program.
inline StreamSetup& LiveStream(bool yuv444, bool audio) {
    auto make = [audio](const char* pixFmt, const char* file) {
        auto* s = new StreamSetup();
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30"};
        if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(kLiveAudioRate)});
        args.insert(args.end(), {"-t", std::to_string(kLiveStreamSeconds), "-c:v", "libx264", "-pix_fmt", pixFmt, "-bf",
                                 "0", "-g", "30", "-preset", "veryfast", "-b:v", "2500k"});
        if (audio) args.insert(args.end(), {"-c:a", "aac", "-ac", "2"});
        s->Prepare(args, file);
        return s;
    };
    // Made on first use and kept: nginx stops with the process.
    if (yuv444) {
        static StreamSetup* s = make("yuv444p", "720p30_444.flv");
        return *s;
    }
    static StreamSetup* s = make("yuv420p", "720p30_420.flv");
    return *s;
}

// Pictures a play must have shown (or a decoder decoded) for its run to count: ffmpeg holds its
// last frames back until more come, so a second short of the end is all of it.
inline size_t EnoughPictures(const StreamSetup& s) { return s.pictures > 30 ? s.pictures - 30 : s.pictures; }

// Audio samples (per channel, at kLiveAudioRate) a decoder must have put out by the time it
// reaches EnoughPictures: the stream's time up to that picture, less two seconds for what it
// buffers.
inline double EnoughAudioSamples(const StreamSetup& s) {
    const double seconds = static_cast<double>(EnoughPictures(s)) / 30.0 - 2.0;
    return seconds > 0 ? seconds * kLiveAudioRate : 0;
}

// ffmpeg sending the stream to `url` at its own pace.
inline bool StartPublisher(kivtest::Process& publisher, const StreamSetup& s, const std::string& url) {
    return publisher.Start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", s.flv, "-c", "copy",
                            "-f", "flv", url});
}

// `count` `ffmpeg -i url <args> -f null -` decoders of a fresh publish named `name`: "" when every
// one decoded the stream, else what went wrong. With `withAudio` each decoder also puts the
// stream's audio out as PCM (the work `-f null` does for it anyway) into a file whose size
// shows that it decoded all of it. The CPU counted is what each spent after the publish began.
inline std::string RunFfmpegDecoders(StreamSetup& s, const std::string& name, int count,
                                     const std::vector<std::string>& args, PeerFigures& out, bool withAudio = false) {
    const std::string url = s.nginx.Url(name);
    FfmpegDecoders theirs;
    theirs.Start(count, url, args, s.dir, name, withAudio);
    if (!kivtest::WaitUntil([&] { return NginxPlays(s.nginx, name) >= count; }, std::chrono::seconds(20))) {
        theirs.Stop();
        return "the ffmpeg decoders did not all reach nginx";
    }
    const auto publishStart = std::chrono::steady_clock::now();
    theirs.MarkStart();
    kivtest::Process publisher;
    StartPublisher(publisher, s, url);
    const size_t enough = EnoughPictures(s);
    const double enoughAudio = withAudio ? EnoughAudioSamples(s) : 0;
    const bool decoded = theirs.Collect(enough, enoughAudio, publishStart, out, std::chrono::seconds(60));
    const int publisherExit = publisher.Wait(std::chrono::seconds(60));
    theirs.Stop();
    if (publisherExit != 0) return "the publisher failed";
    if (!decoded || out.frames < static_cast<double>(enough))
        return "an ffmpeg decoder stopped short of " + std::to_string(enough) + " frames";
    if (out.audioSamples < enoughAudio)
        return "an ffmpeg decoder stopped short of " + std::to_string(static_cast<long>(enoughAudio)) + " audio samples";
    return "";
}

// Our side of a repeat over the stretch the ffmpeg decoders are measured over: from the start
// of `publisher` (sending the stream to `url`) until `shown()` holds, at most a minute. Fills
// our CPU seconds per second of it (this process, less this watching thread and less the
// simulated display's pixel work) and the pixel work's; false when `shown` never held.
template <class Shown>
bool MeasureOurStretch(StreamSetup& s, const std::string& url, kivtest::Process& publisher, Shown shown,
                       double& cpuPerSecond, double& pixelPerSecond) {
    const double watchStart = ThreadCpuSeconds();
    const double cpuStart = CpuSeconds();
    const double pixelStart = kivsim::DisplayPixelCpuSeconds();
    const auto publishStart = std::chrono::steady_clock::now();
    StartPublisher(publisher, s, url);
    const bool held = kivtest::WaitUntil(shown, std::chrono::seconds(60));
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - publishStart).count();
    const double pixel = kivsim::DisplayPixelCpuSeconds() - pixelStart;
    const double watchCpu = ThreadCpuSeconds() - watchStart;
    pixelPerSecond = pixel / span;
    cpuPerSecond = (CpuSeconds() - cpuStart - watchCpu - pixel) / span;
    return held;
}

// The CPU figures of one repeat: ours (the library's own), the simulated display's pixel work
// beside it, ffmpeg's, and their ratio.
inline void AddCpuFigures(RepeatRow& row, double ours, double pixels, const PeerFigures& ffmpeg) {
    row.Add("CPU ratio", ffmpeg.cpuPerSecond > 0 ? ours / ffmpeg.cpuPerSecond : 0, "%.3f", "(ours / ffmpeg; below 1 is cheaper)");
    row.Add("our CPU s/s", ours);
    row.Add("display pixels s/s", pixels, "%.3f", "(the simulated GPU's work, not in ours)");
    row.Add("ffmpeg CPU s/s", ffmpeg.cpuPerSecond);
    row.Add("ffmpeg frames", ffmpeg.frames, "%.0f");
    if (ffmpeg.audioSamples > 0) row.Add("ffmpeg audio samples", ffmpeg.audioSamples, "%.0f", "(per channel, 44.1 kHz)");
}

// A live benchmark's main: KIV_BENCH_REPEATS sets `repeats` (default 3), the benchmarks run,
// and the rows are printed under `title` with the load before and after.
inline int LiveBenchmarkMain(int argc, char** argv, int& repeats, const std::string& title,
                             const std::map<std::string, RepeatRow>& rows, const std::string& unit) {
    UseDiskAudioDriver();
    if (const char* text = std::getenv("KIV_BENCH_REPEATS")) repeats = std::max(1, std::atoi(text));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::string loadBefore = LoadLine();
    benchmark::RunSpecifiedBenchmarks();
    const std::string loadAfter = LoadLine();
    CThreadPool::UnInstance();
    std::printf("\n%s\nmedian [range] of %d interleaved repeats (ours, ffmpeg, ours, ...)\nbefore: %s\nafter:  %s\n",
                title.c_str(), repeats, loadBefore.c_str(), loadAfter.c_str());
    for (const auto& [key, row] : rows) row.Print(key + " " + unit);
    benchmark::Shutdown();
    return 0;
}

}  // namespace kivbench
