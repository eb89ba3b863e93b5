#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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

// A release that comes late (after another caller released the object and a new one was made)
// leaves the new one alone.
struct Generation {};

TEST(InstanceHolder, ReleaseIfDropsOnlyTheInstanceItNames) {
    std::shared_ptr<Generation> first = KIVInstance<Generation>::Get();
    KIVInstance<Generation>::Release();
    std::shared_ptr<Generation> second = KIVInstance<Generation>::Get();
    ASSERT_NE(first, second);
    KIVInstance<Generation>::ReleaseIf(first);
    EXPECT_EQ(KIVInstance<Generation>::Peek(), second);
    KIVInstance<Generation>::ReleaseIf(second);
    EXPECT_EQ(KIVInstance<Generation>::Peek(), nullptr);
}

// A singleton never released goes at process exit before the statics its constructor brought
// up, as a function-local static would, so its destructor may still use them.
std::atomic<bool> g_broughtUpGone{false};
struct BroughtUp {
    ~BroughtUp() { g_broughtUpGone = true; }
};
BroughtUp& TheBroughtUp() {
    static BroughtUp broughtUp;
    return broughtUp;
}
struct Bringer {
    Bringer() { TheBroughtUp(); }
    ~Bringer() {
        if (g_broughtUpGone) std::_Exit(3);
    }
};

TEST(InstanceHolderDeathTest, AtExitASingletonGoesBeforeWhatItsConstructorBroughtUp) {
    EXPECT_EXIT(
        {
            KIVInstance<Bringer>::Get();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// One that other objects' threads may still reach at exit is not destroyed then at all.
struct KeptToTheEnd {
    static constexpr bool kHeldToProcessEnd = true;
    ~KeptToTheEnd() { std::_Exit(3); }
};

TEST(InstanceHolderDeathTest, AtExitASingletonHeldToProcessEndIsNotDestroyed) {
    EXPECT_EXIT(
        {
            KIVInstance<KeptToTheEnd>::Get();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
