// The RTMP address cache as the host reaches it: through kiv::Utility::GetRtmpIPofDNS, and
// emptied by kiv::UnInit.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/KIVUtility.h"
#include "kiv/kiv.h"

namespace {

std::string Ask(const char* url) {
    std::unique_ptr<char[]> text(kiv::Utility::GetRtmpIPofDNS(url));
    EXPECT_NE(text, nullptr);
    return text ? text.get() : "<null>";
}

TEST(RtmpAddressExport, HandsOutTheCachedAddressOnceAndForgetsAllAtUnInit) {
    const char* url = "rtmp://localhost/live/cam?auth_key=k";
    KIVUtility::SetRtmpIPofDNS(url, "127.0.0.1");
    EXPECT_EQ(Ask(url), "");  // not initialised: a new empty text, the cache untouched

    ASSERT_EQ(kiv::Init(), 0);
    EXPECT_EQ(Ask(url), "127.0.0.1");
    EXPECT_EQ(Ask(url), "");
    EXPECT_EQ(Ask(nullptr), "");

    KIVUtility::SetRtmpIPofDNS(url, "127.0.0.1");
    kiv::UnInit();
    ASSERT_EQ(kiv::Init(), 0);
    EXPECT_EQ(Ask(url), "");
    kiv::UnInit();
}

}  // namespace
