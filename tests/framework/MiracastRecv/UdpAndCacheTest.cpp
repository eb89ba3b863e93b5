#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/CharBuffer.h"
#include "common/KIVDataBuffer.h"
#include "framework/MiracastRecv/MiracastQos.h"
#include "framework/MiracastRecv/MiracastRetransmitCache.h"
#include "framework/MiracastRecv/MiracastSettings.h"
#include "framework/MiracastRecv/MiracastUdpMedia.h"
#include "framework/MiracastRecv/TcpServer.h"
#include "framework/MiracastRecv/UdpHelper.h"
#include "peers/MirrorPad.h"
#include "support/LogCapture.h"

namespace {

using mirrorpad::Loopback;

// Pairs the server under test with a plain UDP socket that plays the remote side. Both live on
// loopback, and the server's wait is shortened so that an empty receive returns quickly.
class UdpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        MiracastNetTimings t;
        t.udpWaitMs = 50;
        MiracastNetTimings::SetForTest(t);
        // Port 0 lets the kernel pick a free port, so the real number has to be read back before
        // Send can address it.
        ASSERT_EQ(m_server.Bind(0, "127.0.0.1"), 0);
        m_port = m_server.BoundPort();
        ASSERT_GT(m_port, 0);
        m_sender = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = Loopback(0);
        bind(m_sender, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    void TearDown() override {
        m_server.Close();
        close(m_sender);
        // The timings are set through a static call and would outlive this fixture, so the
        // defaults are put back for later tests.
        MiracastNetTimings::SetForTest(MiracastNetTimings{});
    }
    void Send(const std::string& bytes) {
        sockaddr_in to = Loopback(m_port);
        sendto(m_sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Zero means that nothing usable has come yet, so the call is repeated up to 100 times. Any
    // other value, a negative one included, ends the loop and goes to the caller.
    int Receive(char* buffer, int size) {
        for (int i = 0; i < 100; ++i) {
            int n = m_server.ReceiveFrom(buffer, size);
            if (n != 0) return n;
        }
        return 0;
    }
    CUdpServer m_server;
    int m_port = 0;
    // GoogleTest runs TearDown even when an assertion in SetUp fails. With -1, close then just
    // fails with EBADF instead of closing descriptor 0.
    int m_sender = -1;
};

TEST_F(UdpServerTest, ReceivesAnswersTheSenderAndRefusesCutDatagrams) {
    char buffer[64];
    EXPECT_EQ(m_server.ReceiveFrom(buffer, sizeof buffer), 0);  // nothing within the wait
    Send("hello");
    ASSERT_EQ(Receive(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    sockaddr_in sender{};
    socklen_t len = sizeof sender;
    // The sender was bound to port 0 too, so its port must be asked for. Both sin_port values are
    // in network byte order and compare without conversion.
    getsockname(m_sender, reinterpret_cast<sockaddr*>(&sender), &len);
    EXPECT_EQ(m_server.GetPeerAddress().sin_port, sender.sin_port);
    // SendTo is given no address: the reply goes to the peer of the last datagram received, so a
    // receive must come first.
    EXPECT_EQ(m_server.SendTo("back", 4), 4);
    char reply[8] = {};
    EXPECT_EQ(recv(m_sender, reply, sizeof reply, 0), 4);

    // A datagram longer than the buffer is dropped, not handed on cut.
    Send(std::string(100, 'x'));
    Send("next");
    int n = 0;
    // The limit passed is 10 although the array holds 64, which makes the 100-byte datagram too
    // long while "next" fits. Had the long one been handed on cut, the loop would stop with its
    // length and not with 4.
    for (int i = 0; i < 100 && n == 0; ++i) n = m_server.ReceiveFrom(buffer, 10);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::string(buffer, 4), "next");
}

TEST_F(UdpServerTest, CloseTwiceAndTheBufferShortfallIsLogged) {
    // The capture has to exist before Bind, which is where the receive buffer is requested and the
    // shortfall logged.
    kivtest::LogCapture log;
    CUdpServer other;
    EXPECT_EQ(other.Bind(0, "127.0.0.1"), 0);
    // This machine grants less than 10 MiB of receive buffer.
    EXPECT_GE(log.Count("###Exception: setsockopt SO_RCVBUF failed."), 1);
    EXPECT_EQ(other.Close(), 0);
    // The count is taken after the first Close, so the check below shows that a second Close still
    // returns 0 but logs nothing more.
    const int closes = log.Count("CUdpObject::Close() succeed!");
    EXPECT_EQ(other.Close(), 0);
    EXPECT_EQ(log.Count("CUdpObject::Close() succeed!"), closes);
    char buffer[8];
    EXPECT_EQ(other.ReceiveFrom(buffer, sizeof buffer), 0);
    // A port another socket holds does not bind.
    CUdpServer clash;
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = Loopback(0);
    bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    // This overwrites the requested port 0 with the one the kernel assigned. The probe must stay
    // open until the check is done, or the port would no longer be in use.
    getsockname(probe, reinterpret_cast<sockaddr*>(&at), &len);
    EXPECT_TRUE(CMiracastUdpMedia::isUdpPortInUse(ntohs(at.sin_port)));
    close(probe);
}

TEST(UdpPortTable, ParsesLocalPorts) {
    const std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "  123: 0100007F:3277 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 1 2 0 0\n"
        "  124: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1 2 0 0\n"
        "  125: 00000000000000000000000000000000:3278 00000000000000000000000000000000:0000 07 0:0 0 0 0\n"
        "garbage\n";
    // The port is the hex field after the colon of the local address, so 3277 gives 12919 and 0044
    // gives 68. Results keep row order, the long IPv6 address form is accepted, and the heading
    // and the garbage row add nothing.
    EXPECT_EQ(CMiracastUdpMedia::ParseUdpTable(text), (std::vector<int>{0x3277, 0x44, 0x3278}));
    EXPECT_TRUE(CMiracastUdpMedia::ParseUdpTable("").empty());
}

// A stage that has stalled keeps the newest datagrams within its byte cap, however large they are.
TEST(DatagramQueue, StalledStageIsBoundedInBytes) {
    CMiracastQos qos(true);  // never started: nothing takes the datagrams
    constexpr int kSize = CMiracastUdpMedia::kUdpBufferSize;  // the largest a UDP thread hands on
    constexpr int kCount = 1000;
    for (int i = 0; i < kCount; ++i) {
        auto datagram = std::make_shared<CCharBuffer>(kSize);
        ASSERT_TRUE(datagram->m_pData);
        datagram->m_nSize = kSize;
        // The loop index goes into the first bytes as a marker, so that the datagrams surviving
        // the cap can be told apart.
        std::memcpy(datagram->m_pData, &i, sizeof i);
        qos.PushData(std::move(datagram));
    }
    EXPECT_LE(qos.Queued() * static_cast<size_t>(kSize), CMiracastQos::kMaxQueuedBytes);
    EXPECT_EQ(qos.QueuedBytes(), qos.Queued() * static_cast<size_t>(kSize));
    // Each datagram pushed is either still queued or counted as dropped. This only adds up before
    // the drain below, which removes entries without dropping them.
    EXPECT_EQ(qos.Queued() + qos.DroppedFromQueue(), static_cast<size_t>(kCount));
    std::shared_ptr<CCharBuffer> datagram, last;
    while (qos.getData(datagram) == 0) last = datagram;
    ASSERT_TRUE(last);
    int marker = 0;
    std::memcpy(&marker, last->m_pData, sizeof marker);
    // The last one out carries 999, the last one pushed, so room was made by dropping older
    // datagrams and not by refusing new ones.
    EXPECT_EQ(marker, kCount - 1);
    EXPECT_EQ(qos.QueuedBytes(), 0u);
}

// The payload is left unfilled, since the cache tests look only at the sequence number and the
// size.
std::shared_ptr<CKIVDataBuffer> Packet(int seq, int size) {
    auto p = std::make_shared<CKIVDataBuffer>(size);
    p->m_iSeq = seq;
    return p;
}

TEST(RetransmitCache, KeepsOnlyWhatWasAskedForAndDeliversOnce) {
    CMiracastRetransmitCache cache;
    EXPECT_FALSE(cache.Store(Packet(5, 10)));  // nobody asked
    // Both ends of the window count: 5 and 7 are accepted below, while 8 is refused.
    cache.Expect(5, 7);
    EXPECT_TRUE(cache.Store(Packet(5, 10)));
    EXPECT_TRUE(cache.Store(Packet(7, 10)));
    EXPECT_FALSE(cache.Store(Packet(8, 10)));
    EXPECT_TRUE(cache.Store(Packet(5, 20)));  // replaces
    EXPECT_EQ(cache.Size(), 2u);
    // The second packet 5 takes the place of the first, so the total is 20 + 10 = 30 and not 40.
    EXPECT_EQ(cache.Bytes(), 30u);
    auto p = cache.Take(5);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->m_iSize, 20);
    EXPECT_FALSE(cache.Take(5));
    // Clear drops the windows as well as the packets: 7 was stored and is gone, and 6, asked for
    // but not yet received, is no longer expected.
    cache.Clear();
    EXPECT_FALSE(cache.Take(7));
    EXPECT_FALSE(cache.IsExpected(6));
}

TEST(RetransmitCache, CapsPacketsBytesAndWindows) {
    CMiracastRetransmitCache cache;
    cache.Expect(0, 2000000000);  // cut to the largest span
    EXPECT_TRUE(cache.IsExpected(CMiracastRetransmitCache::kMaxWindowSpan - 1));
    EXPECT_FALSE(cache.IsExpected(CMiracastRetransmitCache::kMaxWindowSpan));
    for (int i = 0; i < 4000; ++i) cache.Store(Packet(i, 100));
    EXPECT_EQ(cache.Size(), CMiracastRetransmitCache::kMaxPackets);
    EXPECT_FALSE(cache.Take(0));     // the oldest went
    EXPECT_TRUE(cache.Take(3999));
    // This offers 4000 * 65536 bytes, or 250 MiB, so that the byte cap decides what stays and not
    // the packet cap.
    for (int i = 0; i < 4000; ++i) cache.Store(Packet(i, 65536));
    EXPECT_LE(cache.Bytes(), CMiracastRetransmitCache::kMaxBytes);
    // Each window holds a single number and lies 10 away from the next, so neighbours cannot merge
    // into one. The last is 19990.
    for (int i = 0; i < 1000; ++i) cache.Expect(10000 + i * 10, 10000 + i * 10);
    EXPECT_FALSE(cache.IsExpected(10000));  // the oldest windows went
    EXPECT_TRUE(cache.IsExpected(10000 + 999 * 10));
}

// A pad that answers the same request again and again: the packet stored again may be the very
// one the caps would push out next, and it must stay one that can go.
TEST(RetransmitCache, OldestStoredAgainStaysWithinCaps) {
    constexpr int kCap = static_cast<int>(CMiracastRetransmitCache::kMaxPackets);
    constexpr size_t kMaxBytes = CMiracastRetransmitCache::kMaxBytes;
    // Packets of this size reach both caps at once.
    constexpr int kSize = static_cast<int>(kMaxBytes / CMiracastRetransmitCache::kMaxPackets);
    CMiracastRetransmitCache cache;
    // The window covers both rounds of numbers, 0 to kCap - 1 for the fill and kCap to 2 * kCap -
    // 1 for the newcomers, so a refused Store cannot be blamed on a number nobody asked for.
    cache.Expect(0, 2 * kCap - 1);
    for (int n = 0; n < kCap; ++n) ASSERT_TRUE(cache.Store(Packet(n, kSize)));
    auto withinCaps = [&] { return cache.Size() <= CMiracastRetransmitCache::kMaxPackets && cache.Bytes() <= kMaxBytes; };
    // Number 0, the oldest, comes again and again, each time larger, up to the byte cap itself.
    for (size_t size = kSize + 1; size <= kMaxBytes; size *= 2) {
        ASSERT_TRUE(cache.Store(Packet(0, static_cast<int>(size))));
        ASSERT_TRUE(withinCaps()) << size;
    }
    // Doubling can step over the cap, so the exact limit is tried separately. Packet 0 now uses
    // the whole byte budget by itself, and all others must have gone.
    ASSERT_TRUE(cache.Store(Packet(0, static_cast<int>(kMaxBytes))));
    ASSERT_TRUE(withinCaps());
    // The first newcomer fits only if packet 0 is pushed out. If storing it again had taken it out
    // of the eviction order, the total would be kMaxBytes + kSize here.
    for (int n = kCap; n < 2 * kCap; ++n) {
        ASSERT_TRUE(cache.Store(Packet(n, kSize)));
        ASSERT_TRUE(withinCaps()) << n << ": " << cache.Size() << " packets, " << cache.Bytes() << " bytes";
    }
    // What the cache counts is what it holds.
    size_t bytes = 0;
    // Taking every number that could have been stored empties the cache, so a count or byte total
    // left over would be an accounting error from the replacements or evictions.
    for (int n = 0; n < 2 * kCap; ++n)
        if (auto p = cache.Take(n)) bytes += static_cast<size_t>(p->m_iSize);
    EXPECT_LE(bytes, kMaxBytes);
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_EQ(cache.Bytes(), 0u);
}

}  // namespace
