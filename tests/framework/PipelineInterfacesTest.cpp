/*
 * Checks how ReleaseCapture counts down the users of a shared capture: the last release stops it
 * and clears the caller's pointer, earlier ones only lower the count, and a capture with a count
 * of zero is left untouched.
 */
#include <gtest/gtest.h>

#include <memory>

#include "framework/ICapture.h"

namespace {

class FakeCapture : public ICapture {
public:
    // The counter belongs to the test, since the capture itself may be destroyed by the release
    // that stops it.
    explicit FakeCapture(int* stops) : m_stops(stops) {}
    int StartCapture(AVParam*) override { return 0; }
    void StopCapture() override { ++*m_stops; }
    void AddProcessor(std::shared_ptr<CProcessor>) override {}

private:
    int* m_stops;
};

}  // namespace

TEST(PipelineInterfacesTest, TheLastReleaseStopsAndDropsASharedCapture) {
    int stops = 0;
    std::shared_ptr<ICapture> capture = std::make_shared<FakeCapture>(&stops);
    capture->m_iUseCount = 2;
    ReleaseCapture(capture);
    EXPECT_EQ(stops, 0);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->m_iUseCount, 1);
    ReleaseCapture(capture);
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(capture);
    ReleaseCapture(capture);  // nothing left to release
}

TEST(PipelineInterfacesTest, ReleasingACaptureNobodyHoldsLeavesItRunning) {
    int stops = 0;
    std::shared_ptr<ICapture> capture = std::make_shared<FakeCapture>(&stops);
    ASSERT_EQ(capture->m_iUseCount, 0);
    ReleaseCapture(capture);
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(capture);
    EXPECT_EQ(capture->m_iUseCount, 0);
}
