// Mirroring media reception at a 1080p60 rate (about 3,000 datagrams/s) and at 20,000/s: the
// receiver's path (UDP thread -> datagram stage with FEC -> ordered hand-off) against a bare
// recvfrom loop on the same paced traffic, in one run, the repeats interleaved (bare, ours, bare,
// ours, ...). Printed per rate: datagrams taken per second and the share of those sent, and the
// receiving side's CPU per wall second; the sender (the benchmark's main thread) is measured
// apart and left out of both. The bare loop must take every datagram sent, or the run fails.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CpuFigures.h"
#include "Repeats.h"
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
using kivbench::ThreadCpuSeconds;

constexpr int kRepeats = 3;

struct RunFigures {
    double rate = 0;     // datagrams taken per second
    double taken = 0;    // share of those sent
    double cpuPct = 0;   // receiving side's CPU per wall second, percent
};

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

// One second of traffic at `rate` through the receiver's path.
RunFigures ReceiverRun(int rate) {
    Receiver& r = TheReceiver();
    auto traffic = Traffic(r.nextSeq, rate);  // rate datagrams: rate packets, one second
    const int lastSeq = r.nextSeq + rate - 1;
    r.nextSeq += rate + 30;
    // The stage hands a group on once a later one arrives: a few more groups close the run.
    auto tail = Traffic(lastSeq + 1, 30);
    const int before = CTcpServer::GetInstance()->GetVideoRecvFrameNum();
    const double cpu0 = CpuSeconds(), sender0 = ThreadCpuSeconds();
    const auto t0 = Clock::now();
    SendPaced(r.sender, r.pad.VideoPort(), traffic, rate);
    SendPaced(r.sender, r.pad.VideoPort(), tail, rate);
    const double sender = ThreadCpuSeconds() - sender0;
    const int expected = before + static_cast<int>(traffic.size() + tail.size());
    kivtest::WaitUntil(
        [&] { return r.sink->last >= lastSeq - 3 && CTcpServer::GetInstance()->GetVideoRecvFrameNum() >= expected; },
        std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0 - sender;
    const double received = CTcpServer::GetInstance()->GetVideoRecvFrameNum() - before;
    const double sent = static_cast<double>(traffic.size() + tail.size());
    return {received / seconds, received / sent, 100.0 * cpu / seconds};
}

// The same traffic read by a bare poll + recvfrom loop on a socket of the same buffer size.
struct BareReader {
    BareReader() {
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        int buffer = CUdpObject::kReceiveBufferSize;  // the receiver's socket asks for as much
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in at = mirrorpad::Loopback(0);
        bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at);
        socklen_t len = sizeof at;
        getsockname(rx, reinterpret_cast<sockaddr*>(&at), &len);
        port = ntohs(at.sin_port);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        reader = std::thread([this] {
            std::vector<char> buf(102400);
            while (!stop) {
                pollfd p{rx, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                if (recvfrom(rx, buf.data(), buf.size(), 0, nullptr, nullptr) > 0) ++count;
            }
        });
    }
    ~BareReader() {
        stop = true;
        reader.join();
        close(rx);
        close(tx);
    }
    RunFigures Run(int rate) {
        auto traffic = Traffic(seq, rate);
        auto tail = Traffic(seq + rate, 30);
        seq += rate + 30;
        const long before = count;
        const double cpu0 = CpuSeconds(), sender0 = ThreadCpuSeconds();
        const auto t0 = Clock::now();
        SendPaced(tx, port, traffic, rate);
        SendPaced(tx, port, tail, rate);
        const double sender = ThreadCpuSeconds() - sender0;
        const long expected = before + static_cast<long>(traffic.size() + tail.size());
        kivtest::WaitUntil([&] { return count >= expected; }, std::chrono::seconds(3));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = CpuSeconds() - cpu0 - sender;
        const double received = static_cast<double>(count - before);
        const double sent = static_cast<double>(traffic.size() + tail.size());
        return {received / seconds, received / sent, 100.0 * cpu / seconds};
    }
    int rx = -1, tx = -1, port = 0, seq = 1;
    std::atomic<long> count{0};
    std::atomic<bool> stop{false};
    std::thread reader;
};

}  // namespace

int main() {
    std::printf("load before: %s\n", kivbench::LoadLine().c_str());
    BareReader bare;
    TheReceiver();
    std::map<int, std::vector<RunFigures>> ours, peer;
    for (int i = 0; i < kRepeats; ++i) {
        for (int rate : {3000, 20000}) {
            peer[rate].push_back(bare.Run(rate));
            ours[rate].push_back(ReceiverRun(rate));
            if (peer[rate].back().taken < 1.0) {
                std::printf("FAILED: the bare loop took %.4f of the datagrams sent at %d/s\n", peer[rate].back().taken, rate);
                return 1;
            }
        }
    }
    std::printf("load after: %s\n", kivbench::LoadLine().c_str());
    std::printf("\n%d interleaved repeats; median (min-max). Sender's CPU left out.\n", kRepeats);
    std::printf("%9s %-9s %26s %24s %24s\n", "rate", "side", "datagrams/s", "taken of sent", "cpu %");
    for (int rate : {3000, 20000}) {
        for (auto* side : {&peer, &ours}) {
            auto pick = [&](double RunFigures::*field) {
                std::vector<double> v;
                for (const auto& f : (*side)[rate]) v.push_back(f.*field);
                return v;
            };
            auto cell = [](const std::vector<double>& v, const char* format) {
                const kivbench::Spread s = kivbench::SpreadOf(v);
                char out[64];
                std::snprintf(out, sizeof out, format, s.median, s.min, s.max);
                return std::string(out);
            };
            std::printf("%8d/s %-9s %26s %24s %24s\n", rate, side == &peer ? "bare" : "receiver",
                        cell(pick(&RunFigures::rate), "%.0f (%.0f-%.0f)").c_str(),
                        cell(pick(&RunFigures::taken), "%.4f (%.4f-%.4f)").c_str(),
                        cell(pick(&RunFigures::cpuPct), "%.2f (%.2f-%.2f)").c_str());
        }
        std::vector<double> ratio;
        for (int i = 0; i < kRepeats; ++i) ratio.push_back(ours[rate][i].rate / peer[rate][i].rate);
        std::printf("%8d/s receiver / bare datagrams per second: median %.3f (1: keeps up with the bare loop)\n", rate,
                    kivbench::SpreadOf(ratio).median);
    }
    return 0;
}
