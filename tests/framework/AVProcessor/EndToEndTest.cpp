// What the play road's audio half must show: ffmpeg publishes a 10 s AAC stream to nginx; our
// pull, decoder and live player play it through SDL's disk driver. The file holds the stream
// less the half second the player drops at its start, and its content is ffmpeg's own decode
// of the same stream.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "LivePull.h"
#include "rtmp/RtmpTimings.h"

using namespace kivtest;
using namespace decodetest;

namespace {

constexpr int kRate = 16000;

double Correlation(const std::vector<short>& a, size_t aAt, const std::vector<short>& b, size_t bAt, size_t n) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = a[aAt + i], y = b[bAt + i];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The best correlation of `n` samples of `a` at `aAt` with `b` shifted over [from, to].
std::pair<double, size_t> BestLag(const std::vector<short>& a, size_t aAt, const std::vector<short>& b, long from,
                                  long to, size_t n) {
    std::pair<double, size_t> best{-2, 0};
    for (long at = std::max(0L, from); at <= to && static_cast<size_t>(at) + n <= b.size(); ++at) {
        double c = Correlation(a, aAt, b, static_cast<size_t>(at), n);
        if (c > best.first) best = {c, static_cast<size_t>(at)};
    }
    return best;
}

// Runs of exact silence of at least one chunk inside [begin, end): periods the player filled
// because no chunk was there.
size_t SilentSamples(const std::vector<short>& pcm, size_t begin, size_t end) {
    size_t silent = 0;
    for (size_t i = begin; i < end;) {
        size_t j = i;
        while (j < end && pcm[j] == 0) ++j;
        if (j - i >= 160) silent += j - i;
        i = j == i ? i + 1 : j;
    }
    return silent;
}

}  // namespace

TEST(EndToEnd, TenSecondsOfAacPlayThroughTheDiskDriverAsFfmpegDecodesThem) {
    TempDir dir;
    const std::string flv = dir.File("chirp.flv");
    // A chirp (200 to 800 Hz) with a tremolo: no two stretches alike, so alignment is unique.
    ASSERT_TRUE(MakeAudioFlv(flv,
                             "aevalsrc=0.25*sin(2*PI*(200*t+30*t*t))*(0.75+0.25*sin(2*PI*3*t)):s=44100:d=10",
                             {"-c:a", "aac", "-ar", "44100", "-ac", "2", "-b:a", "128k"}));
    std::vector<short> reference = ReferenceDecode(flv);
    ASSERT_NEAR(static_cast<double>(reference.size()), 10.0 * kRate, 0.05 * kRate);

    RtmpTimings t;
    t.pullWaitMs = 1000;
    RtmpTimings::SetForTest(t);
    SDL_Quit();  // the driver is chosen when SDL's audio starts
    const std::string played = dir.File("played.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
    {
        auto player = std::make_shared<CAudioLivePlayer>();
        LivePull pull(player);
        ASSERT_TRUE(pull.Start(flv));
        ASSERT_TRUE(pull.WaitPublished());
        // The driver writes on at the stream's pace; the tail of the stream is out once the
        // file has grown by a second more.
        const size_t grown = ReadFile(played).size() + 2 * kRate;
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(played).size() >= grown; }, std::chrono::seconds(30)));
        pull.Stop();
        player.reset();  // closes the device
    }
    SDL_Quit();
    RtmpTimings::SetForTest(RtmpTimings{});

    std::string bytes = ReadFile(played);
    std::vector<short> ours(bytes.size() / 2);
    std::memcpy(ours.data(), bytes.data(), ours.size() * 2);
    size_t first = 0, last = ours.size();
    while (first < ours.size() && ours[first] == 0) ++first;
    while (last > first && ours[last - 1] == 0) --last;
    ASSERT_LT(first, last) << "the file holds only silence";
    const size_t gaps = SilentSamples(ours, first, last);
    const double seconds = static_cast<double>(last - first - gaps) / kRate;
    std::printf("played %.3f s (%.3f s of periods without a chunk inside)\n", seconds,
                static_cast<double>(gaps) / kRate);
    EXPECT_NEAR(seconds, 10.0 - 0.5, 0.1);

    // Windows of 250 ms, each aligned on the reference near where the previous one matched
    // (the per-frame resampling runs a little short, and periods without a chunk shift what
    // follows).
    const size_t window = kRate / 4;
    auto start = BestLag(ours, first, reference, 0, 3 * kRate, window);
    long lag = static_cast<long>(start.second) - static_cast<long>(first);
    std::vector<double> scores;
    for (size_t at = first; at + window <= last; at += window) {
        if (SilentSamples(ours, at, at + window) > 0) continue;
        auto best = BestLag(ours, at, reference, static_cast<long>(at) + lag - 480, static_cast<long>(at) + lag + 480,
                            window);
        scores.push_back(best.first);
        lag = static_cast<long>(best.second) - static_cast<long>(at);
    }
    ASSERT_GT(scores.size(), 30u);
    double mean = 0;
    for (double s : scores) mean += s;
    mean /= static_cast<double>(scores.size());
    const double worst = *std::min_element(scores.begin(), scores.end());
    std::printf("cross-correlation over %zu windows: mean %.4f, lowest %.4f\n", scores.size(), mean, worst);
    EXPECT_GT(mean, 0.9);
    EXPECT_GT(worst, 0.8);
}
