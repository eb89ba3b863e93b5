#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "common/KIVInstance.h"

namespace {

struct Probe {
    static std::atomic<int> alive;
    Probe() { ++alive; }
    ~Probe() { --alive; }
    int value = 7;
};
std::atomic<int> Probe::alive{0};

// A caller that got the singleton keeps it for its call even when it is released meanwhile;
// the last holder destroys it, and the next Get makes a fresh one.
TEST(InstanceHolder, ReleaseDoesNotDeleteUnderAHolder) {
    std::shared_ptr<Probe> held = KIVInstance<Probe>::Get();
    EXPECT_EQ(KIVInstance<Probe>::Get(), held);
    KIVInstance<Probe>::Release();
    EXPECT_EQ(KIVInstance<Probe>::Peek(), nullptr);
    EXPECT_EQ(Probe::alive.load(), 1);
    EXPECT_EQ(held->value, 7);
    held.reset();
    EXPECT_EQ(Probe::alive.load(), 0);

    auto fake = std::make_unique<Probe>();
    fake->value = 9;
    KIVInstance<Probe>::Replace(std::move(fake));
    EXPECT_EQ(KIVInstance<Probe>::Get()->value, 9);
    KIVInstance<Probe>::Release();
    EXPECT_EQ(Probe::alive.load(), 0);
}

}  // namespace
