/*
 * Checks how CVodMgr hands out play ids and answers calls on ids it does not know, without any
 * media. The plays use an ftp URL, so ids and return codes are what there is to observe. The
 * fixture points the ts folder at a temporary directory before a test and puts the default
 * settings back after it.
 */
#include <gtest/gtest.h>

#include "framework/VodMgr.h"
#include "framework/VodTimings.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

class VodMgrIds : public ::testing::Test {
protected:
    void SetUp() override {
        VodSettings settings;
        settings.tsFolder = dir.path();
        VodSettings::SetForTest(settings);
    }
    void TearDown() override { VodSettings::SetForTest(VodSettings{}); }
    TempDir dir;
};

TEST_F(VodMgrIds, IdsWrapAfter65534AndAReusedIdStopsItsPlay) {
    auto mgr = std::make_shared<CVodMgr>();
    // Plays of a URL that is not http(s): no download, and they end at once.
    EXPECT_EQ(mgr->PlayRemote("ftp://h/a.m3u8", 0), 1);
    // With the counter at 0xFFFD the next three ids are 0xFFFE, 0 and 1, so the last one meets the
    // id that the first play still holds.
    mgr->SetPlayCounterForTest(0xFFFD);
    EXPECT_EQ(mgr->PlayRemote("ftp://h/a.m3u8", 0), 0xFFFE);
    EXPECT_EQ(mgr->PlayRemote("ftp://h/a.m3u8", 0), 0);
    EXPECT_EQ(mgr->PlayRemote("ftp://h/a.m3u8", 0), 1);  // play 1 was displaced and stopped
    for (int id : {0xFFFE, 0, 1}) {
        EXPECT_EQ(mgr->StopPlay(id), 0) << id;
        // The first stop gives the id up, so the second finds nothing. For id 1 this also shows
        // that only the newer play was left.
        EXPECT_EQ(mgr->StopPlay(id), -1) << id;
    }
    EXPECT_EQ(mgr->StopPlay(2), -1);
    EXPECT_EQ(mgr->Pause(2), -1);
    EXPECT_EQ(mgr->Resume(2), -1);
    EXPECT_EQ(mgr->Seek(2, 0), -1);
    EXPECT_EQ(mgr->QueryPosition(2), 0);
    EXPECT_EQ(mgr->QueryLength(2), 0);
    EXPECT_EQ(mgr->Callback(2, 1), -1);
}

TEST_F(VodMgrIds, SeekOutsideTheListIsRefused) {
    auto mgr = std::make_shared<CVodMgr>();
    const int id = mgr->PlayRemote("ftp://h/a.m3u8", 0);
    EXPECT_EQ(mgr->Seek(id, 0), 0);  // an empty list has length 0
    EXPECT_EQ(mgr->Seek(id, 1), -1);
    EXPECT_EQ(mgr->Seek(id, -1), -1);
    EXPECT_EQ(mgr->StopPlay(id), 0);
}

}  // namespace
