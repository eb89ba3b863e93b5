// Mirroring media reception at a 1080p60 rate (about 3,000 datagrams/s) and at 20,000/s: the
// receiver's path (UDP thread -> datagram stage with FEC -> ordered hand-off) against a bare
// recvfrom loop on the same paced traffic from the simulated pad, in one run. items_per_second
// is the datagrams taken per second; cpu_pct the process's CPU time (sender included, the same in
// both) per wall second.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CpuFigures.h"
#include "RateReporter.h"
#include "common/KIVDataBuffer.h"
#include "framework/MiracastRecv/MiracastQos.h"
#include "framework/MiracastRecv/MiracastSettings.h"
#include "framework/MiracastRecv/TcpServer.h"
#include "framework/MiracastRecv/UdpHelper.h"
#include "peers/MirrorPad.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

using kivbench::CpuSeconds;

// The datagrams of `count` packets of 1100 bytes from `first` on (masks 3, 5, 7 per group).
std::vector<std::string> Traffic(int first, int count) {
    std::vector<mirrorpad::Packet> packets(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        packets[static_cast<size_t>(i)].seq = first + i;
        packets[static_cast<size_t>(i)].bytes.assign(1100, static_cast<char>(i));
    }
    std::vector<std::string> out;
    for (int i = 0; i < count; i += 3) {
        auto g = mirrorpad::EncodeGroup(true, &packets[static_cast<size_t>(i)], std::min(3, count - i), first + i);
        out.insert(out.end(), g.begin(), g.end());
    }
    return out;
}

// Sends the datagrams to 127.0.0.1:port spread evenly over one second per `rate` datagrams.
void SendPaced(int fd, int port, const std::vector<std::string>& datagrams, int rate) {
    sockaddr_in to = mirrorpad::Loopback(port);
    const auto start = Clock::now();
    for (size_t i = 0; i < datagrams.size(); ++i) {
        if (i % 16 == 0) std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / rate));
        sendto(fd, datagrams[i].data(), datagrams[i].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
}

struct CountingSink : IMiracastPacketSink {
    std::atomic<int> last{0};
    std::atomic<long> count{0};
    int PushData(std::shared_ptr<CKIVDataBuffer> packet) override {
        last = packet->m_iSeq;
        ++count;
        return 0;
    }
    void NotifyRetransmitFailed(int) override {}
};

// The receiver with a registered pad, made once.
struct Receiver {
    Receiver() {
        MiracastNetTimings t;
        t.firstListenPort = kivtest::FreeLoopbackPort();
        t.bindAddress = "127.0.0.1";
        MiracastNetTimings::SetForTest(t);
        int port = 0;
        CTcpServer::GetInstance()->StartTCPServer(port);
        qos = std::make_shared<CMiracastQos>(true);
        sink = std::make_shared<CountingSink>();
        qos->SetVideoDecode(sink);
        qos->Start();
        CTcpServer::GetInstance()->SetVideoQos(qos);
        pad.Connect(port);
        pad.Register();
        while (!CTcpServer::GetInstance()->HasPublishRole()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sender = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = mirrorpad::Loopback(0);
        bind(sender, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    std::shared_ptr<CMiracastQos> qos;
    std::shared_ptr<CountingSink> sink;
    mirrorpad::CMirrorPad pad{"bench"};
    int sender = -1;
    int nextSeq = 1;
};

Receiver& TheReceiver() {
    static Receiver* receiver = new Receiver();  // lives until the process ends
    return *receiver;
}

void BM_ReceiverPath(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    Receiver& r = TheReceiver();
    long received = 0, sent = 0;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        auto traffic = Traffic(r.nextSeq, rate);  // rate datagrams: rate packets, one second
        const int lastSeq = r.nextSeq + rate - 1;
        r.nextSeq += rate + 30;
        const int before = CTcpServer::GetInstance()->GetVideoRecvFrameNum();
        const double cpu0 = CpuSeconds();
        const auto t0 = Clock::now();
        SendPaced(r.sender, r.pad.VideoPort(), traffic, rate);
        // The stage hands a group on once a later one arrives: a few more groups close the run.
        auto tail = Traffic(lastSeq + 1, 30);
        SendPaced(r.sender, r.pad.VideoPort(), tail, rate);
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        const int expected = before + static_cast<int>(traffic.size() + tail.size());
        while ((r.sink->last < lastSeq - 3 || CTcpServer::GetInstance()->GetVideoRecvFrameNum() < expected) &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        wall += seconds;
        cpu += CpuSeconds() - cpu0;
        received += CTcpServer::GetInstance()->GetVideoRecvFrameNum() - before;
        sent += static_cast<long>(traffic.size() + tail.size());
    }
    state.SetItemsProcessed(received);
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
    state.counters["loss_pct"] = 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent);
}

void BM_BareRecvfrom(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = CUdpObject::kReceiveBufferSize;  // the receiver's socket asks for as much
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in at = mirrorpad::Loopback(0);
    bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    getsockname(rx, reinterpret_cast<sockaddr*>(&at), &len);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    std::atomic<long> count{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<char> buf(102400);
        while (!stop) {
            pollfd p{rx, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            if (recvfrom(rx, buf.data(), buf.size(), 0, nullptr, nullptr) > 0) ++count;
        }
    });
    long received = 0, sent = 0;
    double cpu = 0, wall = 0;
    int seq = 1;
    for (auto _ : state) {
        auto traffic = Traffic(seq, rate);
        auto tail = Traffic(seq + rate, 30);
        seq += rate + 30;
        const long before = count;
        const double cpu0 = CpuSeconds();
        const auto t0 = Clock::now();
        SendPaced(tx, ntohs(at.sin_port), traffic, rate);
        SendPaced(tx, ntohs(at.sin_port), tail, rate);
        const long expected = before + static_cast<long>(traffic.size() + tail.size());
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (count < expected && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        wall += seconds;
        cpu += CpuSeconds() - cpu0;
        received += count - before;
        sent += static_cast<long>(traffic.size() + tail.size());
    }
    stop = true;
    reader.join();
    close(rx);
    close(tx);
    state.SetItemsProcessed(received);
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
    state.counters["loss_pct"] = 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent);
}

BENCHMARK(BM_BareRecvfrom)->Arg(3000)->Arg(20000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiverPath)->Arg(3000)->Arg(20000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    kivbench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nDatagrams per second, receiver path / bare recvfrom (1: keeps up with the bare loop)\n");
    for (const char* rate : {"3000", "20000"}) {
        double bare = reporter.Rate("BM_BareRecvfrom", rate, 1);
        if (bare > 0) std::printf("%8s/s %8.3f\n", rate, reporter.Rate("BM_ReceiverPath", rate, 1) / bare);
    }
    benchmark::Shutdown();
    return 0;
}
