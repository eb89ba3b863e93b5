/*
 * Pins down how parse_rtmp_url splits a URL into an RtmpParam and how UrlForLog masks the query
 * before a URL is logged. The table drives one parameterized test, which compares the whole record
 * after failures as well as successes, because a failed parse can leave it partly filled. Separate
 * tests cover what needs other starting conditions: no input, no record, and a record used twice.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/KIVUtility.h"

namespace {

struct UrlCase {
    const char* url;
    int result;
    const char* protocol;
    const char* host;
    const char* app;
    const char* stream;
    // For a refused port this is the value the record already had. 4294969231 is 2^32 + 1935, so a
    // wrapped port would look the same here and the -1 result tells them apart.
    int port;
};

// A fresh record before each parse: "live" and 1935 are what a field keeps when the URL has
// nothing for it.
const UrlCase kUrls[] = {
    {"rtmp://h/live/room1", 0, "rtmp", "h", "live", "room1", 1935},
    {"rtmp://127.0.0.2:1940/app/a/b", 0, "rtmp", "127.0.0.2", "app", "b", 1940},
    {"rtmp://h//s", 0, "rtmp", "h", "live", "s", 1935},
    {"rtmp://h:/app/s", 0, "rtmp", "h", "app", "s", 1935},
    {"rtmp://h:abc/app/s", 0, "rtmp", "h", "app", "s", 0},
    {"rtmp://h:1940x/app/s", 0, "rtmp", "h", "app", "s", 1940},
    {"rtmp://h:65535/app/s", 0, "rtmp", "h", "app", "s", 65535},
    {"rtmp://h/app/", 0, "rtmp", "h", "app", "", 1935},
    {"rtmp://h:1:2/app/s", 0, "rtmp", "h", "app", "s", 1},
    {"rtmp://h/live/room?key=abc", 0, "rtmp", "h", "live", "room?key=abc", 1935},
    {"rtmps://host.example/app/s", 0, "rtmps", "host.example", "app", "s", 1935},
    // failures: what was set before the failing step stays set
    {"rtmp://h/live", -1, "rtmp", "", "live", "", 1935},
    {"rtmp://h", -1, "rtmp", "", "live", "", 1935},
    {"h/live/room1", -1, "", "", "live", "", 1935},
    // a port beyond 65535, or beyond an int, must not wrap onto another port
    {"rtmp://h:65536/app/s", -1, "rtmp", "h", "app", "s", 1935},
    {"rtmp://h:4294969231/app/s", -1, "rtmp", "h", "app", "s", 1935},
    {"rtmp://h:99999999999999999999/app/s", -1, "rtmp", "h", "app", "s", 1935},
};

class RtmpUrlTest : public ::testing::TestWithParam<UrlCase> {};

INSTANTIATE_TEST_SUITE_P(Urls, RtmpUrlTest, ::testing::ValuesIn(kUrls));

// googletest finds this by argument-dependent lookup and shows the URL in its messages, not the
// raw bytes of the struct.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

TEST_P(RtmpUrlTest, Parses) {
    const auto& c = GetParam();
    RtmpParam p;
    // A wrong result ends the case here, since the field checks would then add only noise.
    ASSERT_EQ(KIVUtility::parse_rtmp_url(c.url, &p), c.result);
    EXPECT_EQ(p.strUrl, c.url);
    EXPECT_EQ(p.strProtocol, c.protocol);
    EXPECT_EQ(p.strHost, c.host);
    EXPECT_EQ(p.strApp, c.app);
    EXPECT_EQ(p.strStream, c.stream);
    EXPECT_EQ(p.iPort, c.port);
    EXPECT_EQ(p.iUseApp, 1);
}

TEST(RtmpUrl, EmptyUrlOrNoRecordLeavesEverythingAlone) {
    RtmpParam p;
    p.strUrl = "kept";
    EXPECT_EQ(KIVUtility::parse_rtmp_url("", &p), -1);
    // The empty URL is refused before strUrl is stored, unlike "h/live/room1", which also fails
    // but is recorded.
    EXPECT_EQ(p.strUrl, "kept");
    EXPECT_EQ(KIVUtility::parse_rtmp_url("rtmp://h/live/s", nullptr), -1);
}

TEST(RtmpUrl, ApplicationOfAnEarlierParseSurvivesAnEmptyOne) {
    RtmpParam p;
    ASSERT_EQ(KIVUtility::parse_rtmp_url("rtmp://h/first/s", &p), 0);
    ASSERT_EQ(KIVUtility::parse_rtmp_url("rtmp://h//t", &p), 0);
    // The parser does not write "live" for an empty application: it leaves the field alone, so a
    // reused record keeps "first".
    EXPECT_EQ(p.strApp, "first");
    EXPECT_EQ(p.strStream, "t");
}

TEST(UrlForLog, HidesTheQuery) {
    struct {
        const char* url;
        const char* logged;
    } cases[] = {
        {"rtmp://h/live/room?auth_key=secret&x=1", "rtmp://h/live/room?***"},
        {"rtmp://h/live/room", "rtmp://h/live/room"},
        {"rtmp://h/live/room?", "rtmp://h/live/room?***"},
        // Everything from the first "?" goes, a second one (and what it hides) included.
        {"rtmp://h/live/room?token=a?b=secret", "rtmp://h/live/room?***"},
        {"", ""},
    };
    // The mask replaces the query without looking at it, so a bare "?" gets the asterisks too.
    for (const auto& c : cases) EXPECT_EQ(KIVUtility::UrlForLog(c.url), c.logged);
}

}  // namespace
