#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "common/CharBuffer.h"
#include "framework/AVProcessor/SendQueue.h"

namespace {

// One queued unit written as a letter: A AAC sequence header, a AAC frame, S SPS, P PPS,
// I IDR picture, p other picture. The buffer's timestamp carries its push order.
std::shared_ptr<CCharBuffer> MakeUnit(char kind, int order, int size = 100) {
    auto b = std::make_shared<CCharBuffer>(size);
    std::memset(b->m_pData, 0, size);
    b->m_nTimestamp = order;
    switch (kind) {
        case 'A':
        case 'a':
            b->m_nMsgType = 8;
            b->m_pData[0] = static_cast<char>(0xAF);
            b->m_pData[1] = kind == 'A' ? 0 : 1;
            break;
        default:
            b->m_nMsgType = 9;
            b->m_nParam = kind == 'S' ? 7 : kind == 'P' ? 8 : kind == 'I' ? 5 : 1;
    }
    return b;
}

char KindOf(const CCharBuffer& b) {
    if (b.m_nMsgType == 8) return b.m_pData[1] == 0 ? 'A' : 'a';
    switch (b.m_nParam) {
        case 7: return 'S';
        case 8: return 'P';
        case 5: return 'I';
        default: return 'p';
    }
}

// Pushes the units of `sequence` in order and returns what the queue then hands out.
std::string RunSequence(CSendQueue& queue, const std::string& sequence) {
    for (size_t i = 0; i < sequence.size(); ++i) queue.Push(MakeUnit(sequence[i], static_cast<int>(i)));
    std::ostringstream out;
    while (auto b = queue.Pop(std::chrono::milliseconds(0))) {
        if (out.tellp() > 0) out << ' ';
        out << KindOf(*b) << b->m_nTimestamp;
    }
    return out.str();
}

struct TrimCase {
    const char* name;
    size_t maxCount;
    size_t maxBytes;  // every unit is 100 bytes
    const char* pushed;
    const char* expected;
};

// With a count limit of N the queue trims to 3N/4 once it holds more than N; with a byte limit
// of B, to 3B/4 bytes once it holds more than B.
constexpr size_t kNoByteLimit = size_t{1} << 30;
const TrimCase kTrimCases[] = {
    {"under the limit nothing is dropped", 8, kNoByteLimit, "ASPIpp", "A0 S1 P2 I3 p4 p5"},
    {"oldest audio goes first, the AAC header stays", 4, kNoByteLimit, "Aaaaaa", "A0 a3 a4 a5"},
    {"pictures before the next key picture go with a dropped one", 4, kNoByteLimit, "SPIppIp", "S0 P1 I5 p6"},
    {"without a key picture left, new pictures wait for one", 4, kNoByteLimit, "SPIppppI", "S0 P1 I7"},
    {"repeated SPS and PPS collapse to the latest pair", 6, kNoByteLimit, "SPIpSPIp", "S4 P5"},
    {"an SPS after the last PPS is kept for the next PPS", 3, kNoByteLimit, "SPIS", "S0 P1 S3"},
    {"audio frames between video headers do not keep old headers", 5, kNoByteLimit, "SPaSPa", "S3 P4"},
    {"a repeated AAC header with no frame between replaces the older one", 3, kNoByteLimit, "AaAaa", "A2 a4"},
    {"over the byte limit the oldest go until three quarters of the bytes are left", 1000, 1000, "Aaaaaaaaaaa",
     "A0 a5 a6 a7 a8 a9 a10"},
};

TEST(SendQueue, TrimPolicy) {
    for (const TrimCase& c : kTrimCases) {
        CSendQueue queue(c.maxBytes, c.maxCount);
        EXPECT_EQ(RunSequence(queue, c.pushed), c.expected) << c.name;
        EXPECT_EQ(queue.Bytes(), 0u) << c.name;
    }
}

// A stalled connection: the encoder keeps pushing for the equivalent of hours. The queue's memory
// stays within its byte limit, its header is still the first thing sent, and the newest frames
// are the ones kept.
TEST(SendQueue, StalledStreamKeepsMemoryFlat) {
    const size_t maxBytes = 64 * 1024;
    CSendQueue queue(maxBytes, 100000);
    queue.Push(MakeUnit('A', 0, 4));
    const int frames = 20000;
    for (int i = 1; i <= frames; ++i) {
        queue.Push(MakeUnit('a', i, 300));
        ASSERT_LE(queue.Bytes(), maxBytes);
    }
    EXPECT_LE(queue.PeakBytes(), maxBytes + 300);
    EXPECT_GT(queue.Dropped(), 0u);
    auto first = queue.Pop(std::chrono::milliseconds(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(KindOf(*first), 'A');
    int last = -1;
    while (auto b = queue.Pop(std::chrono::milliseconds(0))) last = b->m_nTimestamp;
    EXPECT_EQ(last, frames);
}

TEST(SendQueue, PopWaitsForAPush) {
    CSendQueue queue;
    EXPECT_FALSE(queue.Pop(std::chrono::milliseconds(1)));
    std::thread producer([&] { queue.Push(MakeUnit('a', 7)); });
    auto b = queue.Pop(std::chrono::seconds(30));
    producer.join();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->m_nTimestamp, 7);
}

}  // namespace
