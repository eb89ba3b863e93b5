#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/KIVDataBuffer.h"
#include "framework/MiracastRecv/MiracastDatagram.h"
#include "peers/MirrorPad.h"

namespace {

using miracast::CMiracastFecDecoder;
using miracast::DatagramResult;
using mirrorpad::Packet;

struct Delivered {
    int seq;
    std::string bytes;
    int frameType;
    int pos;
    long long ts;
};

// A decoder whose hand-off is recorded.
class Decoder {
public:
    explicit Decoder(bool video = true)
        : m_decoder(video, [this](std::shared_ptr<CKIVDataBuffer> p) {
              out.push_back({p->m_iSeq, std::string(reinterpret_cast<char*>(p->m_pData), static_cast<size_t>(p->m_iSize)),
                             p->m_iFrameType, p->m_iPacketPos, p->m_llTimestamp});
          }) {}
    DatagramResult Push(const std::string& d) {
        return m_decoder.Push(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    }
    void PushAll(const std::vector<std::string>& ds) {
        for (const auto& d : ds) Push(d);
    }
    CMiracastFecDecoder& decoder() { return m_decoder; }
    std::vector<Delivered> out;

private:
    CMiracastFecDecoder m_decoder;
};

// Packets with lengths that differ inside each group, so the zero fill shows.
std::vector<Packet> MakePackets(int first, int count, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::vector<Packet> packets;
    for (int i = 0; i < count; ++i) {
        Packet p;
        p.seq = first + i;
        p.bytes.resize(20 + (rng() % 1200));
        for (char& c : p.bytes) c = static_cast<char>(rng());
        p.frameType = (i % 30 == 0) ? 7 : 1;
        p.packetNum = 3;
        p.pos = i % 3;
        p.ts = 1000 + i;
        packets.push_back(std::move(p));
    }
    return packets;
}

std::vector<std::string> Encode(bool video, const std::vector<Packet>& packets, int& datagramSeq) {
    std::vector<std::string> out;
    for (size_t i = 0; i < packets.size(); i += 3) {
        auto group = mirrorpad::EncodeGroup(video, &packets[i], std::min<size_t>(3, packets.size() - i), datagramSeq);
        datagramSeq += 3;
        out.insert(out.end(), group.begin(), group.end());
    }
    return out;
}

void ExpectInOrderAndIntact(const std::vector<Delivered>& out, const std::vector<Packet>& sent) {
    std::map<int, const Packet*> bySeq;
    for (const Packet& p : sent) bySeq[p.seq] = &p;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i > 0) {
            ASSERT_GT(out[i].seq, out[i - 1].seq) << "hand-off out of order or repeated at " << i;
        }
        auto it = bySeq.find(out[i].seq);
        ASSERT_NE(it, bySeq.end()) << "unknown seq " << out[i].seq;
        EXPECT_EQ(out[i].bytes, it->second->bytes) << "seq " << out[i].seq;
        EXPECT_EQ(out[i].ts, it->second->ts);
    }
}

// Which packets of group 0 each subset of its datagrams yields; the groups behind it are whole
// and move the cursor on.
TEST(FecDecoder, MaskSubsetsDecodeWhatTheXorAllows) {
    struct Case {
        std::vector<int> masks;
        std::set<int> yields;
    } cases[] = {
        {{3, 5, 7}, {0, 1, 2}}, {{3, 7}, {2}}, {{5, 7}, {1}}, {{3, 5}, {}},
        {{7}, {}},              {{3}, {}},     {{}, {}},      {{7, 5, 3}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        for (bool video : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "masks " << c.masks.size() << (video ? " video" : " audio"));
            auto packets = MakePackets(100, 90);
            Decoder d(video);
            int dseq = 0;
            d.PushAll(mirrorpad::EncodeGroup(video, &packets[0], 3, dseq, c.masks));
            std::vector<Packet> rest(packets.begin() + 3, packets.end());
            d.PushAll(Encode(video, rest, dseq));
            ExpectInOrderAndIntact(d.out, packets);
            std::set<int> group0;
            for (const auto& o : d.out)
                if (o.seq < 103) group0.insert(o.seq - 100);
            EXPECT_EQ(group0, c.yields);
            // Every later packet is handed on, up to the last few groups still waiting for a pass.
            EXPECT_GE(d.out.size(), c.yields.size() + 75);
            if (video && !d.out.empty()) {
                EXPECT_EQ(d.out.back().pos, (d.out.back().seq - 100) % 3);
            }
        }
    }
}

// The missing datagram arrives in a later pass: the group completes then.
TEST(FecDecoder, GroupCompletesWhenItsLastDatagramComesLater) {
    auto packets = MakePackets(0, 60);
    Decoder d;
    int dseq = 0;
    auto all = Encode(true, packets, dseq);
    // Group 0's mask 7 datagram (index 2) goes after the next two groups.
    std::string late = all[2];
    all.erase(all.begin() + 2);
    all.insert(all.begin() + 8, late);
    d.PushAll(all);
    ExpectInOrderAndIntact(d.out, packets);
    ASSERT_GE(d.out.size(), 3u);
    EXPECT_EQ(d.out[0].seq, 0);
    EXPECT_EQ(d.out[1].seq, 1);
    EXPECT_EQ(d.out[2].seq, 2);
}

// Random loss and reorder over a long stream: the hand-off never repeats or goes back and every
// packet handed on is intact. Three datagrams carry three packets, so one lost datagram costs
// one or two packets of its group (about 89 % arrive at 5 % loss); the rest is retransmitted.
TEST(FecDecoder, LossAndReorderKeepTheHandOffOrdered) {
    struct Case {
        double loss, reorder;
        double minDelivered;
    } cases[] = {{0.0, 0.0, 0.99}, {0.0, 0.3, 0.99}, {0.05, 0.0, 0.85}, {0.05, 0.2, 0.85}, {0.3, 0.3, 0.3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "loss " << c.loss << " reorder " << c.reorder);
        auto packets = MakePackets(5000, 3000, 11);
        int dseq = 0;
        auto all = Encode(true, packets, dseq);
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> unit(0, 1);
        std::vector<std::string> sent;
        for (auto& d : all)
            if (unit(rng) >= c.loss) sent.push_back(d);
        for (size_t i = 0; i + 1 < sent.size(); ++i)
            if (unit(rng) < c.reorder) std::swap(sent[i], sent[i + 1]);
        Decoder d;
        d.PushAll(sent);
        ExpectInOrderAndIntact(d.out, packets);
        EXPECT_GE(static_cast<double>(d.out.size()), c.minDelivered * 2970);
        EXPECT_LE(d.decoder().GroupCount(), 40u);
        EXPECT_LE(d.decoder().PacketCount(), 80u);
    }
}

// The sender's numbers jump: back by more than 1024 (a restart) or forward by more; the stage
// starts again at the new group at once, without walking the gap, and hands on nothing stale.
TEST(FecDecoder, JumpsResyncInBothDirections) {
    struct Case {
        int first, second;
    } cases[] = {{5000, 0}, {0, INT_MAX - 300}, {INT_MAX - 400, 10}, {1, INT_MAX - 89}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first << " -> " << c.second);
        Decoder d;
        int dseq = 0;
        auto a = MakePackets(c.first, 90, 1);
        auto b = MakePackets(c.second, 90, 2);
        d.PushAll(Encode(true, a, dseq));
        const size_t before = d.out.size();
        EXPECT_GT(before, 60u);
        d.PushAll(Encode(true, b, dseq));
        EXPECT_EQ(d.decoder().Stats().resyncs, 1u);
        std::vector<Delivered> second(d.out.begin() + static_cast<std::ptrdiff_t>(before), d.out.end());
        ExpectInOrderAndIntact(second, b);
        ASSERT_FALSE(second.empty());
        for (const auto& o : second) EXPECT_GE(o.seq, c.second);
    }
}

// Going back by less than 1024 is late data: it is dropped and the cursor stays.
TEST(FecDecoder, LateGroupsAreDroppedAndMapsStayBounded) {
    Decoder d;
    int dseq = 0;
    auto packets = MakePackets(3000, 300);
    d.PushAll(Encode(true, packets, dseq));
    const size_t delivered = d.out.size();
    auto old = MakePackets(2400, 300);
    d.PushAll(Encode(true, old, dseq));
    EXPECT_EQ(d.out.size(), delivered);
    EXPECT_EQ(d.decoder().Stats().resyncs, 0u);
    EXPECT_LE(d.decoder().GroupCount(), 20u);

    // Datagrams scattered far and wide never grow the maps past their caps.
    std::mt19937 rng(5);
    for (int i = 0; i < 20000; ++i) {
        int s = static_cast<int>(rng() % 2000000);
        auto p = MakePackets(s, 3, static_cast<unsigned>(i));
        d.PushAll(mirrorpad::EncodeGroup(true, p.data(), 1, dseq, {3}));
    }
    EXPECT_LE(d.decoder().GroupCount(), CMiracastFecDecoder::kMaxGroups);
    EXPECT_LE(d.decoder().PacketCount(), CMiracastFecDecoder::kMaxPackets);
}

TEST(FecDecoder, MalformedDatagramsAreRefused) {
    Packet p0, p1, p2;
    p0.seq = 10;
    p0.bytes = "abcdef";
    p1.bytes = "xyz";
    p2.bytes = "12345678";
    std::string good = mirrorpad::EncodeDatagram(true, 10, 1, 3, {&p0, &p1}, mirrorpad::XorPackets({&p0, &p1}));
    auto withByte = [&](size_t at, uint8_t v) {
        std::string d = good;
        d[at] = static_cast<char>(v);
        return d;
    };
    auto withLength = [&](std::string d, int32_t length) {
        for (int i = 0; i < 4; ++i) d[4 + static_cast<size_t>(i)] = static_cast<char>(length >> (8 * i));
        return d;
    };
    std::string bigInfo = good;
    bigInfo[19 + 9 + 3] = 0x7f;  // first info's length, top byte
    struct Case {
        const char* name;
        std::string datagram;
        DatagramResult result;
    } cases[] = {
        {"good", good, DatagramResult::kOk},
        {"empty", "", DatagramResult::kTooShort},
        {"18 bytes", good.substr(0, 18), DatagramResult::kTooShort},
        {"cut short", good.substr(0, good.size() - 1), DatagramResult::kBadLength},
        {"length too big", withLength(good, 100000), DatagramResult::kBadLength},
        {"length negative", withLength(good, -1), DatagramResult::kBadLength},
        {"media type 2", withByte(8, 2), DatagramResult::kBadMediaType},
        {"audio in a video stage", mirrorpad::EncodeDatagram(false, 10, 1, 3, {&p0, &p1}, "abc"),
         DatagramResult::kBadMediaType},
        {"mask 1", withByte(17, 1), DatagramResult::kBadMask},
        {"mask 7 with 2 infos", withByte(17, 7), DatagramResult::kBadInfoCount},
        {"info count -1", withByte(18, 0xff), DatagramResult::kBadInfoCount},
        {"infos past the end", withLength(withByte(18, 3), static_cast<int32_t>(good.size() - 8)),
         DatagramResult::kBadInfoCount},
        {"huge info length", bigInfo, DatagramResult::kBadInfo},
        {"start near INT_MAX", mirrorpad::EncodeDatagram(true, INT_MAX - 1, 1, 3, {&p0, &p1}, "ab"),
         DatagramResult::kBadSeq},
        {"last group a stream can reach", mirrorpad::EncodeDatagram(true, INT_MAX - 2, 1, 3, {&p0, &p1}, "ab"),
         DatagramResult::kOk},
        {"start negative", mirrorpad::EncodeDatagram(true, -2000000000, 1, 3, {&p0, &p1}, "ab"), DatagramResult::kBadSeq},
        {"mask 7 cut in the infos",
         mirrorpad::EncodeDatagram(true, 10, 1, 7, {&p0, &p1, &p2}, "").substr(0, 19 + 17 * 2 + 3),
         DatagramResult::kBadLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d(true);
        EXPECT_EQ(d.Push(c.datagram), c.result) << miracast::DatagramResultText(d.Push(c.datagram));
        EXPECT_TRUE(d.out.empty());
    }
    // A length field that matches a datagram whose infos run past the end.
    std::string truncated = mirrorpad::EncodeDatagram(true, 10, 1, 7, {&p0, &p1, &p2}, "").substr(0, 19 + 17 * 2 + 3);
    truncated = withLength(truncated, static_cast<int32_t>(truncated.size() - 8));
    miracast::FecPacket packet;
    EXPECT_EQ(miracast::ParseFecPacket(reinterpret_cast<const uint8_t*>(truncated.data()), truncated.size(), packet),
              DatagramResult::kTruncated);
}

}  // namespace
