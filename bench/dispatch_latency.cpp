// Post-to-callback latency of the event dispatcher, idle (the loop sleeps 20 ms between empty
// passes) and under a burst of 1000 events, against a queue whose consumer waits on a
// condition variable. Median and 99th percentile; the ratios are dispatcher / condition-variable
// queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/ThreadPool.h"
#include "framework/CallbackEventMgr.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdleSamples = 100;
// Also the size of g_posted, so burst ids run from 0 to 999 and index it directly.
constexpr int kBurst = 1000;
constexpr int kBursts = 10;

// Post times by event id, and the latencies the callback measured.
std::vector<Clock::time_point> g_posted(kBurst);
// The callback side appends here, and the measuring thread clears or reads it only when no event
// is outstanding, so no lock guards it.
std::vector<double> g_latencyUs;
std::atomic<int> g_delivered{0};

void Delivered(unsigned id) {
    g_latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - g_posted[id]).count());
    // Counted after the latency is stored: the release here pairs with the acquire in
    // WaitDelivered, so a thread that sees the count also sees the stored values.
    g_delivered.fetch_add(1, std::memory_order_release);
}

void MediaCb(unsigned id, unsigned, void*) { Delivered(id); }

// Count is cumulative since g_delivered was last zeroed. Yielding instead of sleeping lets the
// next sample start soon after the callback.
void WaitDelivered(int count) {
    while (g_delivered.load(std::memory_order_acquire) < count) std::this_thread::yield();
}

// The peer: one consumer thread that waits on a condition variable for the next record.
class CvQueue {
public:
    CvQueue()
        : m_thread([this] {
              std::unique_lock<std::mutex> lock(m_mutex);
              while (true) {
                  m_cv.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                  // The wait ended with nothing queued, so m_stop is set. Testing the queue rather
                  // than the flag means records still queued at shutdown are delivered first.
                  if (m_queue.empty()) return;
                  unsigned id = m_queue.front();
                  m_queue.pop_front();
                  // The callback runs unlocked so that Push is not held up by it; the lock is
                  // retaken because wait and the queue need it.
                  lock.unlock();
                  Delivered(id);
                  lock.lock();
              }
          }) {}
    ~CvQueue() {
        {
            // Setting the flag under the mutex keeps the consumer from missing it between testing
            // the predicate and going to sleep.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_one();
        m_thread.join();
    }
    void Push(unsigned id) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(id);
        }
        // Notified after the lock is released, so the woken consumer does not run straight into a
        // mutex still held here.
        m_cv.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<unsigned> m_queue;
    bool m_stop = false;
    // Declared last so that the mutex, condition variable, queue and flag exist before the thread
    // starts using them.
    std::thread m_thread;
};

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank on a zero-based index: for 100 values, p = 0.99 gives 98.51, so index 98, the
    // second largest; p = 0.5 gives index 50.
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct Result {
    double medianUs = 0;
    double p99Us = 0;
};
// Keyed by the exact names the BM_ functions pass; PrintRatios looks up the same strings.
std::map<std::string, Result> g_results;

// One event at a time, each posted at a random point of the poster's pause, so that it meets the
// loop anywhere in its idle sleep.
template <class Post>
void MeasureIdle(benchmark::State& state, const char* name, Post post) {
    // The fixed seed gives the dispatcher and the peer the same sequence of pauses.
    std::mt19937 random(7);
    for (auto _ : state) {
        g_latencyUs.clear();
        g_delivered = 0;
        for (int i = 0; i < kIdleSamples; ++i) {
            // Pauses span 1000 to 20999 microseconds.
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 20000));
            // Slot 0 can be reused because the previous event has already been delivered. The
            // stamp comes before the post, so the cost of posting counts as latency.
            g_posted[0] = Clock::now();
            post(0u);
            WaitDelivered(i + 1);
        }
    }
    Result r{Percentile(g_latencyUs, 0.5), Percentile(g_latencyUs, 0.99)};
    state.counters["median_us"] = r.medianUs;
    state.counters["p99_us"] = r.p99Us;
    g_results[name] = r;
}

// 1000 events posted back to back, after a pause that leaves the loop idle.
template <class Post>
void MeasureBurst(benchmark::State& state, const char* name, Post post) {
    for (auto _ : state) {
        g_latencyUs.clear();
        g_delivered = 0;
        for (int b = 0; b < kBursts; ++b) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            for (int i = 0; i < kBurst; ++i) {
                // Stamped one by one, so a late event's figure includes its wait behind the
                // earlier ones in the burst.
                g_posted[i] = Clock::now();
                post(static_cast<unsigned>(i));
            }
            // The next burst overwrites g_posted, so this one must be fully delivered first. The
            // counter runs on across bursts: the third waits for 3000.
            WaitDelivered((b + 1) * kBurst);
        }
    }
    Result r{Percentile(g_latencyUs, 0.5), Percentile(g_latencyUs, 0.99)};
    state.counters["median_us"] = r.medianUs;
    state.counters["p99_us"] = r.p99Us;
    g_results[name] = r;
}

// The id has to come back as MediaCb's first argument, since Delivered uses it to find the post
// time.
void PostToDispatcher(unsigned id) { KIV_PUSH_EVENT(kMediaCbPtrType, kiv::kDeviceNone, static_cast<int>(id), 0); }

void BM_DispatcherIdle(benchmark::State& state) { MeasureIdle(state, "dispatcher idle", PostToDispatcher); }
void BM_DispatcherBurst(benchmark::State& state) { MeasureBurst(state, "dispatcher burst", PostToDispatcher); }

// Set only while main's CvQueue is alive; PostToPeer dereferences it unchecked.
CvQueue* g_peer = nullptr;
void PostToPeer(unsigned id) { g_peer->Push(id); }
void BM_CvQueueIdle(benchmark::State& state) { MeasureIdle(state, "cv queue idle", PostToPeer); }
void BM_CvQueueBurst(benchmark::State& state) { MeasureBurst(state, "cv queue burst", PostToPeer); }

// The sampling loops are inside the body, which clears the latencies on each iteration, so one
// iteration holds the whole sample.
BENCHMARK(BM_DispatcherIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatcherBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CvQueueIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CvQueueBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void PrintRatios() {
    std::printf("\nPost-to-callback latency in microseconds (median, 99th percentile)\n");
    std::printf("%-18s %12s %12s\n", "", "median", "p99");
    for (const char* name : {"dispatcher idle", "dispatcher burst", "cv queue idle", "cv queue burst"}) {
        auto it = g_results.find(name);
        // A benchmark left out by a command-line filter has no entry, and its row is skipped.
        if (it != g_results.end()) std::printf("%-18s %12.1f %12.1f\n", name, it->second.medianUs, it->second.p99Us);
    }
    std::printf("\nRatios dispatcher / condition-variable queue (above 1: the dispatcher is slower)\n");
    for (const char* load : {"idle", "burst"}) {
        auto d = g_results.find(std::string("dispatcher ") + load);
        auto c = g_results.find(std::string("cv queue ") + load);
        if (d == g_results.end() || c == g_results.end() || c->second.medianUs <= 0 || c->second.p99Us <= 0) continue;
        std::printf("%-6s median %10.1f   p99 %10.1f\n", load, d->second.medianUs / c->second.medianUs,
                    d->second.p99Us / c->second.p99Us);
    }
    auto idle = g_results.find("dispatcher idle");
    auto burst = g_results.find("dispatcher burst");
    if (idle != g_results.end() && burst != g_results.end() && idle->second.medianUs > 0) {
        std::printf("dispatcher burst / idle: median %.3f, p99 %.3f\n", burst->second.medianUs / idle->second.medianUs,
                    burst->second.p99Us / idle->second.p99Us);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Room for the 10000 latencies of a burst run, so push_back does not reallocate while
    // latencies are being measured; clear keeps the capacity.
    g_latencyUs.reserve(kBurst * kBursts);
    auto dispatcher = CCallbackEventMgr::GetInstance();
    // Registered before the loop starts, so the callback is in place for the first event.
    dispatcher->SetMediaCallback(MediaCb, nullptr);
    dispatcher->StartInPool(dispatcher);
    {
        // Scoped so that the peer's thread is joined before the dispatcher is shut down.
        CvQueue peer;
        g_peer = &peer;
        benchmark::RunSpecifiedBenchmarks();
        g_peer = nullptr;
    }
    dispatcher->Stop();
    // The dispatcher was started in the pool, so its run gets up to five seconds to end before the
    // pool is released.
    dispatcher->WaitRunEnd(std::chrono::seconds(5));
    CThreadPool::UnInstance();
    PrintRatios();
    benchmark::Shutdown();
    return 0;
}
