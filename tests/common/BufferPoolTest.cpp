/*
 * Tests the memory pools and the buffer classes that draw from them. Tables of small functions
 * give the two byte pools one shape and the three buffer classes another, so each parameterised
 * case runs unchanged against every row. The pools and their large-block counters are shared by
 * the whole process, and several cases expect exact totals, so these need pools that start empty
 * and must give back what they take. Replacing the allocator is global as well and has to be
 * undone within the case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/BufferMgr.h"
#include "common/BytePool.h"
#include "common/CharBuffer.h"
#include "common/DataBufferMgr.h"
#include "common/KIVDataBuffer.h"
#include "common/ShortBuffer.h"
#include "support/LogCapture.h"

namespace {

// The first length that is refused; kMaxSize - 1 is the largest that can be allocated.
constexpr int kMaxSize = 82944000;

// The two byte pools behave alike; each case reaches one of them through the same shape.
struct BytePoolCase {
    const char* name;
    // Takes the wanted length and reports the block's real capacity, which can be larger when a
    // pooled block is reused.
    std::function<void*(int, int*)> get;
    // Needs the capacity reported by get, not the length asked for, because the capacity decides
    // whether the block is pooled or released.
    std::function<void(void*, int)> free;
    std::function<std::size_t()> freeCount;
    // Points at the pool's own counter, so a test reads the live value and not one copied when the
    // table was built.
    std::atomic<int>* largeCount;
    const char* countText;  // the counter's log text up to its number
    const char* badLenText;
    const char* operation;  // the function column of its lines: "...::<operation>@<line>"
};

// The functions look up the singleton on each call and convert between void pointers and the
// pool's element type, which is all that differs between the rows besides the log texts.
const BytePoolCase kBytePools[] = {
    {"DataBufferMgr",
     [](int len, int* cap) -> void* { return CDataBufferMgr::GetInstance()->GetDataBuffer(len, cap); },
     [](void* p, int cap) { CDataBufferMgr::GetInstance()->FreeDataBuffer(static_cast<uint8_t*>(p), cap); },
     [] { return CDataBufferMgr::GetInstance()->GetFreeCount(); }, &CDataBufferMgr::s_data_count,
     "###CDataBufferMgr::GetDataBuffer s_data_count = ", "###CDataBufferMgr::GetDataBuffer error len = ",
     "CDataBufferMgr::GetDataBuffer"},
    {"BufferMgr",
     [](int len, int* cap) -> void* { return CBufferMgr::GetInstance()->GetCharBuffer(len, cap); },
     [](void* p, int cap) { CBufferMgr::GetInstance()->FreeCharBuffer(static_cast<char*>(p), cap); },
     [] { return CBufferMgr::GetInstance()->GetFreeCharCount(); }, &CBufferMgr::s_char_count,
     "###CBufferMgr::GetCharBuffer s_char_count = ", "###CBufferMgr::GetCharBuffer error len = ",
     "CBufferMgr::GetCharBuffer"},
};

// Makes a failure message show the pool's name in place of the raw bytes of the structure.
void PrintTo(const BytePoolCase& c, std::ostream* os) { *os << c.name; }

class BytePoolTest : public ::testing::TestWithParam<BytePoolCase> {};

INSTANTIATE_TEST_SUITE_P(Pools, BytePoolTest, ::testing::ValuesIn(kBytePools),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BytePoolTest, BoundaryBetweenPooledAndDirectBlocks) {
    const auto& pool = GetParam();
    struct Case {
        int len;
        bool pooled;
    } cases[] = {{1, true}, {12800, true}, {12801, false}, {kMaxSize - 1, false}};
    // The lengths grow, so the 1-byte block returned by the first round is too small for the 12800
    // bytes of the second. With a larger block already pooled, the capacity would exceed the
    // length and the equality below would fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        std::size_t freeBefore = pool.freeCount();
        int countBefore = pool.largeCount->load();
        int cap = -1;
        void* block = pool.get(c.len, &cap);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(cap, c.len);
        // The counter follows large blocks in use: it rises by one at 12801 bytes and falls again
        // on return. Blocks up to 12800 bytes leave it alone and show up in the free list instead.
        EXPECT_EQ(pool.largeCount->load(), countBefore + (c.pooled ? 0 : 1));
        pool.free(block, cap);
        EXPECT_EQ(pool.largeCount->load(), countBefore);
        EXPECT_EQ(pool.freeCount(), freeBefore + (c.pooled ? 1 : 0));
    }
}

TEST_P(BytePoolTest, RefusesLengthsOutsideTheLimits) {
    const auto& pool = GetParam();
    kivtest::LogCapture log;
    for (int len : {0, -5, INT_MIN, kMaxSize, INT_MAX}) {
        SCOPED_TRACE(len);
        // Starts at -1 so that the 0 expected below proves the refusal wrote it.
        int cap = -1;
        EXPECT_EQ(pool.get(len, &cap), nullptr);
        EXPECT_EQ(cap, 0);
        EXPECT_EQ(log.Count(pool.badLenText + std::to_string(len)), 1);
    }
    // One line for each of the five refused lengths, all carrying the name of the pool's
    // operation.
    EXPECT_EQ(log.Count(std::string("::") + pool.operation + "@"), 5) << log.Text();
    EXPECT_EQ(pool.largeCount->load(), 0);
}

TEST_P(BytePoolTest, IgnoresReturnsOutsideTheLimits) {
    const auto& pool = GetParam();
    char stackBlock[16];
    // None of these may reach the free list or the allocator (freeing stackBlock would crash).
    pool.free(nullptr, 100);
    pool.free(stackBlock, 0);
    pool.free(stackBlock, -1);
    // The same exclusive limit as for requests: no block can have this capacity.
    pool.free(stackBlock, kMaxSize);
    EXPECT_EQ(pool.freeCount(), 0u);
    EXPECT_EQ(pool.largeCount->load(), 0);
}

TEST_P(BytePoolTest, ReusesTheOldestBlockThatFits) {
    const auto& pool = GetParam();
    int capSmall = 0, capLarge = 0, capMid = 0;
    void* small = pool.get(500, &capSmall);
    void* large = pool.get(2000, &capLarge);
    void* mid = pool.get(1000, &capMid);
    // The return order sets the search order, so after these three calls the list reads 500, 2000,
    // 1000.
    pool.free(small, capSmall);
    pool.free(large, capLarge);
    pool.free(mid, capMid);

    // First fit in return order, not best fit: 800 bytes take the 2000-byte block.
    int cap = 0;
    EXPECT_EQ(pool.get(800, &cap), large);
    EXPECT_EQ(cap, 2000);
    // Returning the block puts it at the end, which makes the list 500, 1000, 2000.
    pool.free(large, cap);

    // The 1000-byte block now comes before the 2000-byte one again.
    EXPECT_EQ(pool.get(900, &cap), mid);
    EXPECT_EQ(cap, 1000);
    pool.free(mid, cap);

    // Nothing pooled holds 2001 bytes: a new block of exactly that size.
    void* fresh = pool.get(2001, &cap);
    // All three pooled blocks are still allocated, so a new block cannot happen to share an
    // address with one of them.
    EXPECT_TRUE(fresh != small && fresh != large && fresh != mid);
    EXPECT_EQ(cap, 2001);
    pool.free(fresh, cap);
    // The blocks of 500, 1000, 2000 and 2001 bytes, all returned by now.
    EXPECT_EQ(pool.freeCount(), 4u);
}

TEST_P(BytePoolTest, TooLongFreeListIsEmptied) {
    const auto& pool = GetParam();
    const std::size_t limit = CBytePool::kMaxFreeEntries;
    // Enough blocks to fill the list, one to overflow it, and one to show that it works again
    // afterwards.
    std::vector<void*> blocks(limit + 2);
    for (auto& b : blocks) {
        int cap = 0;
        // Every block is taken before any is returned; otherwise the pool would hand the same one
        // out again and the list could never grow to its limit.
        b = pool.get(16, &cap);
        ASSERT_NE(b, nullptr);
    }
    for (std::size_t i = 0; i < limit; ++i) pool.free(blocks[i], 16);
    EXPECT_EQ(pool.freeCount(), limit);
    // One more entry than allowed releases every block (a leak here fails the asan build).
    pool.free(blocks[limit], 16);
    // Zero and not one: the block that caused the overflow is released with the others.
    EXPECT_EQ(pool.freeCount(), 0u);
    pool.free(blocks[limit + 1], 16);
    EXPECT_EQ(pool.freeCount(), 1u);
}

TEST_P(BytePoolTest, LargeBlockCounterIsLoggedOutsideEachThousandsFirst200) {
    const auto& pool = GetParam();
    kivtest::LogCapture log;
    std::vector<std::pair<void*, int>> held;
    // The blocks are all held, so the counter passes through each value from 1 to 1201 once. 1201
    // is the first count of the second thousand that is logged again.
    for (int i = 0; i < 1201; ++i) {
        int cap = 0;
        void* b = pool.get(12801, &cap);
        ASSERT_NE(b, nullptr);
        held.emplace_back(b, cap);
    }
    EXPECT_EQ(pool.largeCount->load(), 1201);
    for (auto& [b, cap] : held) pool.free(b, cap);
    EXPECT_EQ(pool.largeCount->load(), 0);

    // Counts 201 to 999 and 1201, each line naming the pool's operation.
    EXPECT_EQ(log.Count(std::string("::") + pool.operation + "@"), 800);
    std::set<int> logged;
    // The regex iterators point into this string, so it has to outlive the loop.
    std::string text = log.Text();
    std::regex number(std::string(pool.countText) + "(\\d+)");
    for (std::sregex_iterator it(text.begin(), text.end(), number), end; it != end; ++it)
        logged.insert(std::stoi((*it)[1]));
    std::set<int> expected;
    for (int n = 201; n <= 999; ++n) expected.insert(n);
    expected.insert(1201);
    // The set alone would hide a repeated number, and the line count alone would hide a wrong one;
    // together they fix the exact sequence.
    EXPECT_EQ(logged, expected);
}

TEST_P(BytePoolTest, AllocationFailureGivesNullAndLeavesCounterAlone) {
    const auto& pool = GetParam();
    // Every allocation fails from here on. A suitable block already in the free list would still
    // be handed out, so the 100-byte request needs an empty pool to reach the allocator.
    CBytePool::SetAllocatorForTest([](std::size_t) -> void* { return nullptr; });
    // One length for each road: 100 bytes through the pooled one, 12801 through the direct one,
    // where the counter must not rise for a block that never existed.
    for (int len : {100, 12801}) {
        int cap = -1;
        EXPECT_EQ(pool.get(len, &cap), nullptr);
        EXPECT_EQ(cap, 0);
    }
    // Has to come before the case ends, or later cases would find every allocation failing.
    CBytePool::SetAllocatorForTest(nullptr);
    EXPECT_EQ(pool.largeCount->load(), 0);
}

TEST_P(BytePoolTest, ConcurrentUseKeepsBlocksDistinctAndCountsRight) {
    const auto& pool = GetParam();
    // Sizes on both sides of the 12800-byte boundary, so the free list and the counter are both
    // under contention.
    const int sizes[] = {320, 1400, 4096, 12800, 12801, 40000};
    std::vector<std::thread> threads;
    std::atomic<int> corrupt{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // The thread number shifts the starting point, so the threads ask for different
                // sizes at the same step and often receive blocks that another thread returned.
                int len = sizes[(i + t) % 6];
                int cap = 0;
                auto* b = static_cast<unsigned char*>(pool.get(len, &cap));
                if (!b) {
                    // Failures are counted and checked after the joins, since a fatal assertion in
                    // a worker would leave only its own function and not stop the test.
                    ++corrupt;
                    continue;
                }
                // Two owners of one block would overwrite each other's marks.
                std::fill(b, b + len, static_cast<unsigned char>(t));
                // Gives another thread the chance to write into the block between the marking and
                // the check.
                std::this_thread::yield();
                if (b[0] != t || b[len - 1] != t) ++corrupt;
                // Returned with its capacity, which may exceed len when a larger pooled block was
                // reused.
                pool.free(b, cap);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(corrupt.load(), 0);
    EXPECT_EQ(pool.largeCount->load(), 0);
}

TEST(DataBufferMgr, FreeAllReleasesEveryPooledBlock) {
    auto* mgr = CDataBufferMgr::GetInstance();
    // Each buffer dies at the end of its round and returns its block. The sizes rise from 100 to
    // 109, so a block from an earlier round is too small for the next one and the pool collects
    // several.
    for (int i = 0; i < 10; ++i) CKIVDataBuffer keep(100 + i);
    EXPECT_GT(mgr->GetFreeCount(), 0u);
    mgr->FreeAll();
    EXPECT_EQ(mgr->GetFreeCount(), 0u);
}

// ---- the three buffer classes -----------------------------------------------------------------

// What a test reads from any of the three buffers.
struct Held {
    std::shared_ptr<void> owner;
    const void* data;
    int size;
    int capacity;
};

struct BufferCase {
    const char* name;
    std::function<Held(int)> make;
    std::function<std::size_t()> freeCount;
    std::atomic<int>* largeCount;  // null for the sample pool, which has none
    const char* refusedText;       // null where a refused size is not logged
};

const BufferCase kBuffers[] = {
    {"KIVDataBuffer",
     [](int n) {
         auto b = std::make_shared<CKIVDataBuffer>(n);
         // The shared pointer to void still destroys the buffer through its real type, so the
         // destructor that returns the block does run.
         return Held{b, b->m_pData, b->m_iSize, b->m_iCapacity};
     },
     [] { return CDataBufferMgr::GetInstance()->GetFreeCount(); }, &CDataBufferMgr::s_data_count,
     "###CKIVDataBuffer::CKIVDataBuffer error iSize = "},
    {"CharBuffer",
     [](int n) {
         auto b = std::make_shared<CCharBuffer>(n);
         return Held{b, b->m_pData, b->m_nSize, b->m_nCapacity};
     },
     [] { return CBufferMgr::GetInstance()->GetFreeCharCount(); }, &CBufferMgr::s_char_count,
     "###CCharBuffer::CCharBuffer error size = "},
    {"ShortBuffer",
     [](int n) {
         auto b = std::make_shared<CShortBuffer>(n);
         // Size and capacity are counted in samples here, not in bytes, so the shared cases ask
         // for 1000 samples where the other rows ask for 1000 bytes.
         return Held{b, b->m_pData, b->m_nCount, b->m_nCapacity};
     },
     [] { return CBufferMgr::GetInstance()->GetFreeShortCount(); }, nullptr, nullptr},
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class BufferTest : public ::testing::TestWithParam<BufferCase> {};

INSTANTIATE_TEST_SUITE_P(Buffers, BufferTest, ::testing::ValuesIn(kBuffers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(BufferTest, RefusedSizeGivesAnEmptyBufferThatTouchesNoPool) {
    const auto& c = GetParam();
    kivtest::LogCapture log;
    // The limit applies to the sample buffer's count as well, so kMaxSize is refused in all three
    // rows.
    for (int n : {0, -5, kMaxSize, INT_MIN}) {
        SCOPED_TRACE(n);
        {
            Held h = c.make(n);
            EXPECT_EQ(h.data, nullptr);
            EXPECT_EQ(h.size, 0);
            EXPECT_EQ(h.capacity, 0);
        }
        // Checked after the scope has ended, so it also covers the destructor: an empty buffer
        // must not put a null block on the free list.
        EXPECT_EQ(c.freeCount(), 0u);
        if (c.refusedText) {
            EXPECT_EQ(log.Count(c.refusedText + std::to_string(n)), 1);
        }
    }
    if (!c.refusedText) {
        // The sample buffer refuses silently, so any text at all would be a change in behaviour.
        EXPECT_EQ(log.Text(), "");
    }
    if (c.largeCount) {
        EXPECT_EQ(c.largeCount->load(), 0);
    }
}

TEST_P(BufferTest, ReturnedBlockServesTheNextSmallerRequest) {
    const auto& c = GetParam();
    const void* first;
    {
        Held h = c.make(1000);
        ASSERT_NE(h.data, nullptr);
        EXPECT_EQ(h.size, 1000);
        EXPECT_EQ(h.capacity, 1000);
        // Kept only to compare addresses; the block belongs to the pool once the scope ends.
        first = h.data;
    }
    {
        Held h = c.make(900);
        EXPECT_EQ(h.data, first);
        EXPECT_EQ(h.size, 900);
        // The buffer reports the block's full capacity and not the 900 it asked for. Its
        // destructor needs that number to return the block as one of 1000.
        EXPECT_EQ(h.capacity, 1000);
        // The 1000-block is taken: a bigger request cannot have it.
        Held bigger = c.make(1100);
        EXPECT_NE(bigger.data, first);
        EXPECT_EQ(bigger.capacity, 1100);
    }
    // The reused block of 1000 and the new one of 1100, both back after the scope.
    EXPECT_EQ(c.freeCount(), 2u);
}

TEST_P(BufferTest, AllocationFailureFollowsTheRefusedPath) {
    const auto& c = GetParam();
    kivtest::LogCapture log;
    // With an empty free list even a valid size yields no block, and the buffer must then look
    // exactly like one of a refused size.
    CBytePool::SetAllocatorForTest([](std::size_t) -> void* { return nullptr; });
    {
        Held h = c.make(100);
        EXPECT_EQ(h.data, nullptr);
        EXPECT_EQ(h.size, 0);
        EXPECT_EQ(h.capacity, 0);
    }
    CBytePool::SetAllocatorForTest(nullptr);
    EXPECT_EQ(c.freeCount(), 0u);
    if (c.refusedText) {
        // The message carries the size that was asked for, although the buffer's own size field
        // ends up 0.
        EXPECT_EQ(log.Count(std::string(c.refusedText) + "100"), 1);
    }
}

TEST(KIVDataBuffer, LargestSizeIsAllocatedDirectlyAndCounted) {
    {
        auto b = std::make_shared<CKIVDataBuffer>(kMaxSize - 1);
        ASSERT_NE(b->m_pData, nullptr);
        EXPECT_EQ(b->m_iSize, kMaxSize - 1);
        EXPECT_EQ(b->m_iCapacity, kMaxSize - 1);
        EXPECT_EQ(CDataBufferMgr::s_data_count.load(), 1);
        // Writes to the last byte, index kMaxSize - 2 for a size of kMaxSize - 1, so a block that
        // came out too short can be caught by a memory checker.
        b->m_pData[kMaxSize - 2] = 1;  // the whole block is ours
    }
    EXPECT_EQ(CDataBufferMgr::s_data_count.load(), 0);
    // A large block is released directly on return, so the free list stays empty.
    EXPECT_EQ(CDataBufferMgr::GetInstance()->GetFreeCount(), 0u);
}

TEST(KIVDataBuffer, StartsWithZeroFieldsAndDefaultParams) {
    CKIVDataBuffer b(10);
    // The bitwise OR is 0 only when every operand is 0, so one comparison checks all of these
    // fields.
    EXPECT_EQ(b.m_iParam1 | b.m_iParam2 | b.m_iFrameType | b.m_iParam3 | b.m_iParam4 | b.m_iParam5, 0);
    EXPECT_EQ(b.m_llTimestamp, 0);
    EXPECT_EQ(b.m_iAvgAmplitude | b.m_iSeq | b.m_iPacketCount | b.m_iPacketPos, 0);
    EXPECT_EQ(b.m_llParam6, 0);
    EXPECT_EQ(b.m_videoParam.iWidth, 640);
    EXPECT_EQ(b.m_videoParam.iHeight, 480);
    EXPECT_EQ(b.m_audioParam.iSampleRate, 16000);
    EXPECT_EQ(b.m_audioParam.iChannels, 1);
}

// ---- the adopting CCharBuffer constructor -------------------------------------------------------

TEST(CharBufferAdopt, KeepsAValidBlockAndReturnsItOnDestruction) {
    auto* mgr = CBufferMgr::GetInstance();
    int cap = 0;
    char* block = mgr->GetCharBuffer(300, &cap);
    ASSERT_NE(block, nullptr);
    {
        // The buffer takes over the block. Size and capacity differ on purpose: 200 bytes of
        // contents in a block of 300.
        CCharBuffer b(block, 200, cap);
        EXPECT_EQ(b.m_pData, block);
        EXPECT_EQ(b.m_nSize, 200);
        EXPECT_EQ(b.m_nCapacity, 300);
        EXPECT_EQ(b.m_nMsgType | b.m_nParam | b.m_nTimestamp, 0);
    }
    EXPECT_EQ(mgr->GetFreeCharCount(), 1u);
    // Asking for the full 300 bytes succeeds with the same block only if the destructor returned
    // it with its capacity and not with its size of 200.
    EXPECT_EQ(mgr->GetCharBuffer(300, &cap), block);
    // The raw block has no owner any more and must be given back by hand.
    mgr->FreeCharBuffer(block, cap);
}

TEST(CharBufferAdopt, RefusedBlockIsGivenBackNotLeaked) {
    auto* mgr = CBufferMgr::GetInstance();
    struct Case {
        int size;
        // The last row passes 300 - 1000 = -700, a capacity the pool would ignore on return, so
        // the constructor has to release that block by another way.
        int capacityDelta;  // the capacity passed, relative to the block's real one
        bool pooledBack;
    } cases[] = {
        {0, 0, true},           // no contents
        {-3, 0, true},          // negative size
        {kMaxSize, 0, true},    // size above the limit
        {301, 0, true},         // more contents than the block holds
        {10, -1000, false},     // capacity that no pool block has: freed directly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        kivtest::LogCapture log;
        int cap = 0;
        char* block = mgr->GetCharBuffer(300, &cap);
        ASSERT_NE(block, nullptr);
        // Read while the block is out, so a refused block that returns to the pool raises the
        // count by exactly one, even when it was reused from an earlier round.
        std::size_t freeBefore = mgr->GetFreeCharCount();
        {
            CCharBuffer b(block, c.size, cap + c.capacityDelta);
            // The refused block must not stay in the buffer, or the destructor would give it back
            // a second time.
            EXPECT_EQ(b.m_pData, nullptr);
            EXPECT_EQ(b.m_nSize, 0);
            EXPECT_EQ(b.m_nCapacity, 0);
        }
        EXPECT_EQ(mgr->GetFreeCharCount(), freeBefore + (c.pooledBack ? 1 : 0));
        // The whole pointer is printed, not its low 32 bits.
        char expected[64];
        snprintf(expected, sizeof(expected), "pData = %p, nSize = %d", static_cast<void*>(block), c.size);
        EXPECT_EQ(log.Count(expected), 1) << log.Text();
    }
}

TEST(CharBufferAdopt, NullBlockIsRefused) {
    kivtest::LogCapture log;
    CCharBuffer b(nullptr, 10, 10);
    EXPECT_EQ(b.m_pData, nullptr);
    EXPECT_EQ(b.m_nSize, 0);
    // With no block to give back, refusing means only the log line and the empty fields.
    EXPECT_EQ(log.Count("###CCharBuffer::CCharBuffer(char *pData, int nSize, int nCapacity) error"), 1);
}

TEST(ShortBuffer, SamplePoolCountsSamplesAndKeepsEveryBlock) {
    auto* mgr = CBufferMgr::GetInstance();
    std::vector<std::unique_ptr<CShortBuffer>> many;
    for (int i = 0; i < 5; ++i) many.push_back(std::make_unique<CShortBuffer>(20000));  // 40,000 bytes each
    EXPECT_EQ(many[0]->m_nCapacity, 20000);
    // Writes the last sample, which lies inside the block only if the capacity counts samples;
    // 20000 bytes would end at sample 9999.
    many[0]->m_pData[19999] = 7;
    many.clear();
    // No size split for samples: large blocks are kept too.
    EXPECT_EQ(mgr->GetFreeShortCount(), 5u);
    int cap = 0;
    // A request for no samples is refused even though five blocks are pooled that could hold it.
    EXPECT_EQ(mgr->GetShortBuffer(0, &cap), nullptr);
    EXPECT_EQ(cap, 0);
}

}  // namespace
