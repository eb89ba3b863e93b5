// The tick clock extends a wrapping 32-bit counter; the atomic counter's operations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/Atomic32.h"
#include "common/TickTime.h"

namespace {

using webrtc::TickTime;

// The clock source is a plain function with no arguments, so the script and its position have to
// be globals. Each call uses up one entry and does not check the end.
std::vector<uint32_t> g_readings;
std::size_t g_next = 0;
uint32_t ScriptedTicks() { return g_readings[g_next++]; }

class TickTimeTest : public ::testing::Test {
protected:
    // Without this, a later test would read on from a finished script; SystemClockAdvances also
    // needs the null source.
    void TearDown() override { TickTime::SetSourceForTest(nullptr); }
    // Plays a whole script through the clock and returns the last answer, or 0 for an empty
    // script. Setting the source must also drop wraps counted earlier: the row after "two wraps"
    // expects none.
    int64_t LastOf(std::vector<uint32_t> readings) {
        g_readings = std::move(readings);
        g_next = 0;
        TickTime::SetSourceForTest(&ScriptedTicks);
        int64_t last = 0;
        while (g_next < g_readings.size()) last = TickTime::Now();
        return last;
    }
};

TEST_F(TickTimeTest, OnlyAStepFromTheTopToTheBottomOfTheRangeCountsAsAWrap) {
    constexpr int64_t kWrap = int64_t{1} << 32;
    struct Row {
        const char* name;
        std::vector<uint32_t> readings;
        int64_t last;
    };
    // Both limits are exclusive: the previous reading must be above 0xF0000000 and the new one
    // below 0x0FFFFFFF. In "two wraps" only the steps 0xFFFFFFF0 to 10 and 0xFFFFFFFF to 3
    // qualify, giving 2 * kWrap + 3.
    const Row rows[] = {
        {"steady", {100, 200, 300}, 300},
        {"wrap", {4294967280u, 16}, kWrap + 16},
        {"backward step in mid range", {2147483648u, 16}, 16},
        {"previous exactly at the top limit", {0xF0000000u, 5}, 5},
        {"new reading exactly at the bottom limit", {0xFFFFFFFFu, 0x0FFFFFFFu}, 0x0FFFFFFF},
        {"just inside both limits", {0xF0000001u, 0x0FFFFFFEu}, kWrap + 0x0FFFFFFE},
        {"two wraps", {0xFFFFFFF0u, 10, 0x80000000u, 0xFFFFFFFFu, 3}, 2 * kWrap + 3},
        {"equal readings", {0xFFFFFFF0u, 0xFFFFFFF0u}, 0xFFFFFFF0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LastOf(row.readings), row.last);
    }
}

TEST_F(TickTimeTest, SystemClockAdvances) {
    int64_t first = TickTime::Now();
    int64_t second = TickTime::Now();
    EXPECT_GE(second, first);
    EXPECT_GE(first, 0);
}

// A counter shared by all threads that steps through the wrap: every thread must see its own
// readings rise, and the wrap must be counted once.
std::atomic<uint32_t> g_counter{0};
uint32_t SharedTicks() { return g_counter.fetch_add(1); }

TEST_F(TickTimeTest, ThreadsReadingAcrossTheWrapCountItOnce) {
    constexpr int kThreads = 8;
    constexpr int kReads = 4000;
    // Starts 16000 below the top, so the 32000 reads put about half on each side of the wrap.
    g_counter = 0xFFFFFFFFu - kThreads * kReads / 2;
    TickTime::SetSourceForTest(&SharedTicks);
    std::atomic<int> backward{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            int64_t previous = -1;
            for (int i = 0; i < kReads; ++i) {
                int64_t now = TickTime::Now();
                // An equal value is an error too, because fetch_add hands out each reading once.
                if (now <= previous) ++backward;
                previous = now;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(backward, 0);
    // The next reading continues right after the last one, one wrap up.
    int64_t after = TickTime::Now();
    // fetch_add returns the value before the step, so the last reading is the counter minus 1:
    // here 15999, plus one wrap.
    EXPECT_EQ(after, (int64_t{1} << 32) + static_cast<int64_t>(g_counter.load()) - 1);
}

// Add answers with the old value, Increment and Decrement with the new one. CompareExchange takes
// the new value first and the expected one second.
TEST(Atomic32, OperationsAnswerAsDocumented) {
    webrtc::Atomic32 value(10);
    EXPECT_EQ(value.Add(5), 10);
    EXPECT_EQ(value.Value(), 15);
    EXPECT_TRUE(value.CompareExchange(7, 15));
    EXPECT_EQ(value.Value(), 7);
    EXPECT_FALSE(value.CompareExchange(9, 15));
    EXPECT_EQ(value.Value(), 7);
    EXPECT_EQ(value.Increment(), 8);
    EXPECT_EQ(value.Decrement(), 7);
}

}  // namespace
