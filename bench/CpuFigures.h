// CPU and progress figures the peer benchmarks read: this process's and one thread's CPU
// seconds, a running child's CPU seconds from /proc, and the frame count of an ffmpeg progress
// file.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "peers/RtmpPeers.h"
#include "support/TestSupport.h"

namespace kivbench {

// SDL's dummy driver opens one device per process: every live player after the first fails to
// open and drops its audio, so a row of several plays would measure one audio play. The disk
// driver opens as many as asked, as a machine's sound server does, and paces them the same way;
// its output goes nowhere.
inline void UseDiskAudioDriver() {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
}

inline double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User and system CPU seconds of a running child, from /proc.
inline double CpuSecondsOf(pid_t pid) {
    std::string stat = kivtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The last "frame=" of an ffmpeg progress file.
inline size_t ProgressFrames(const std::string& path) {
    std::string text = kivtest::ReadFile(path);
    size_t at = text.rfind("\nframe=");
    return at == std::string::npos ? 0 : std::stoul(text.substr(at + 7));
}

// nginx and one FLV test stream that ffmpeg makes, shared by the runs of a benchmark program.
struct StreamSetup {
    kivtest::NginxRtmpServer nginx;
    kivtest::TempDir dir;
    std::string flv;
    size_t pictures = 0;  // video tags holding a picture
    bool ok = false;

    // `args`: ffmpeg's inputs and encoder settings, before the output file `file` (in `dir`).
    bool Prepare(const std::vector<std::string>& args, const std::string& file) {
        flv = dir.File(file);
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-f", "flv", flv});
        if (kivtest::Run(argv).exitCode != 0 || !nginx.Start()) return false;
        std::vector<kivtest::FlvTag> tags;
        kivtest::ReadFlvTags(flv, tags);
        for (auto& t : tags) pictures += t.type == 9 && t.body.size() > 1 && t.body[1] == 1;
        ok = true;
        return true;
    }
};

// Plays of stream `name` that nginx has logged so far.
inline int NginxPlays(const kivtest::NginxRtmpServer& nginx, const std::string& name) {
    const std::string line = "play: name='" + name + "'";
    const std::string log = nginx.Log();
    int n = 0;
    for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++n;
    return n;
}

// What a run of peer decoders did.
struct PeerFigures {
    double cpuPerSecond = 0;  // summed over the decoders
    double frames = 0;        // per decoder
    double audioSamples = 0;  // per decoder and channel (when the audio is checked)
};

// `count` ffmpeg decoders of one stream (`-i url <args> -f null -`), each reporting its progress;
// with `withAudio` each also writes the audio it decoded as 16-bit stereo PCM to a file of its own.
class FfmpegDecoders {
public:
    void Start(int count, const std::string& url, const std::vector<std::string>& args, const kivtest::TempDir& dir,
               const std::string& name, bool withAudio = false) {
        for (int i = 0; i < count; ++i) {
            const std::string base = dir.File(name + "_" + std::to_string(i));
            m_progress.push_back(base + ".progress");
            m_pcm.push_back(withAudio ? base + ".pcm" : "");
            m_processes.push_back(std::make_unique<kivtest::Process>());
            std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                             "-stats_period", "0.05", "-progress", m_progress.back(), "-i", url};
            if (withAudio) argv.insert(argv.end(), {"-map", "0:a", "-c:a", "pcm_s16le", "-f", "s16le", m_pcm.back(), "-map", "0:v"});
            argv.insert(argv.end(), args.begin(), args.end());
            argv.insert(argv.end(), {"-f", "null", "-"});
            m_processes.back()->Start(argv, base + ".log");
        }
    }
    // Takes each decoder's CPU seconds so far (starting up, connecting) as its base: Collect
    // counts only what was spent after this call.
    void MarkStart() {
        m_base.clear();
        for (auto& p : m_processes) m_base.push_back(CpuSecondsOf(p->pid()));
    }
    // Waits until every decoder has decoded `frames` frames and (when it writes audio) put out
    // `audioSamples` samples per channel; as each gets there its CPU seconds per second since
    // `start` are added to `out.cpuPerSecond`, its frames and samples (averaged) to `out`, and it
    // is killed. False when one did not get there in time (it was never counted).
    bool Collect(size_t frames, double audioSamples, std::chrono::steady_clock::time_point start, PeerFigures& out,
                 std::chrono::seconds timeout) {
        std::vector<bool> done(m_processes.size(), false);
        const double n = static_cast<double>(done.size());
        return kivtest::WaitUntil(
            [&] {
                for (size_t k = 0; k < done.size(); ++k) {
                    if (done[k] || ProgressFrames(m_progress[k]) < frames || AudioSamples(k) < audioSamples) continue;
                    done[k] = true;
                    const double span =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    const double base = k < m_base.size() ? m_base[k] : 0;
                    out.cpuPerSecond += (CpuSecondsOf(m_processes[k]->pid()) - base) / span;
                    out.frames += static_cast<double>(ProgressFrames(m_progress[k])) / n;
                    out.audioSamples += AudioSamples(k) / n;
                    kill(m_processes[k]->pid(), SIGKILL);
                }
                return std::all_of(done.begin(), done.end(), [](bool d) { return d; });
            },
            timeout);
    }
    void Stop() {
        for (auto& p : m_processes) p->Stop();
    }

private:
    std::vector<std::unique_ptr<kivtest::Process>> m_processes;
    std::vector<std::string> m_progress;
    std::vector<std::string> m_pcm;  // "" for a decoder that writes no audio
    std::vector<double> m_base;      // CPU seconds at MarkStart

    // Stereo 16-bit samples per channel in decoder k's PCM file so far (0 without one).
    double AudioSamples(size_t k) const {
        struct stat st {};
        if (m_pcm[k].empty() || stat(m_pcm[k].c_str(), &st) != 0) return 0;
        return static_cast<double>(st.st_size) / 4.0;
    }
};

}  // namespace kivbench
