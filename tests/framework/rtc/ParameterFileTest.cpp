// "Parameters.json": which values reach the engine, in which order, for a table of files.
#include <gtest/gtest.h>

#include <cstdio>

#include "RtcHost.h"
#include "common/KIVUtility.h"
#include "framework/rtc/agorartc/AGParameterFile.h"

using namespace rtctest;
namespace sim = kivsim::agsdk;

namespace {

// The parameter calls an Init makes with `text` as the file beside the executable.
std::vector<std::string> AppliedBy(const std::string& text) {
    // The text goes to the default path before the host starts, because RTC_Init is given no path
    // of its own and the file has to be there when it runs.
    const std::string path = CAGParameterFile::DefaultPath();
    EXPECT_TRUE(kivtest::WriteFile(path, text));
    std::vector<std::string> applied;
    {
        RtcHost host;
        EXPECT_EQ(0, kiv::rtc::RTC_Init(kiv::kSdkAgora, "app", "room", 1, "", true, nullptr));
        for (const auto& entry : sim::Journal().Entries()) {
            // Each rfind at position 0 is a starts-with test. Mode and audio settings such as
            // setUserRole and setAudioProfile also begin with "set", so the four typed prefixes
            // pick out the parameter calls.
            if (entry.rfind("set", 0) == 0 && (entry.rfind("setBool", 0) == 0 || entry.rfind("setInt", 0) == 0 ||
                                               entry.rfind("setString", 0) == 0 || entry.rfind("setObject", 0) == 0)) {
                applied.push_back(entry);
            }
        }
        // Applied after the mode settings, before the audio setting.
        auto ops = Ops(sim::Journal().Entries());
        // Files that apply nothing have no front() to look up, so the order check is left out for
        // them.
        if (!applied.empty()) {
            auto first = std::find(ops.begin(), ops.end(), Ops({applied.front()})[0]);
            EXPECT_LT(std::find(ops.begin(), ops.end(), "setUserRole"), first);
            EXPECT_GT(std::find(ops.begin(), ops.end(), "setAudioProfile"), first);
        }
        kiv::rtc::RTC_UnInit(kiv::kSdkAgora);
    }
    // The path is shared by later Inits in this process, so a file left here would feed its
    // parameters to them.
    std::remove(path.c_str());
    return applied;
}

TEST(ParameterFile, TableOfFiles) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> applied;
    };
    // The outer quotes are the journal's, which leaves inner quotes unescaped. The object text
    // itself is indented by three spaces and ends in a newline.
    const std::string styledM = "\"{\n   \"m\" : 1\n}\n\"";
    // An object yields at most one parameter, its first member by sorted key: {"b": 1, "a": true}
    // gives only a. A key repeated inside one object keeps the last value (d becomes 2), while a
    // key repeated across objects keeps the first (k stays 1). Calls go out by type, bool then
    // string then int, so z precedes both entries for a although the file lists it last.
    std::vector<Case> cases = {
        {"first member in key order", R"([{"b": 1, "a": true}])", {"setBool(\"a\", true)"}},
        {"above the int range", R"([{"x": 3000000000}])", {}},
        {"a real with an integral value", R"([{"x": 2.0}])", {}},
        {"exponent form", R"([{"x": 1e3}])", {}},
        {"a real", R"([{"x": 1.5}])", {}},
        {"negative bound", R"([{"x": -2147483648}])", {"setInt(\"x\", -2147483648)"}},
        {"upper bound", R"([{"x": 2147483647}])", {"setInt(\"x\", 2147483647)"}},
        {"nested object", R"([{"k": {"m": 1}}])", {"setObject(\"k\", " + styledM + ")"}},
        {"null is an object text", R"([{"k": null}])", {"setObject(\"k\", \"null\n\")"}},
        {"an array value", R"([{"k": [1]}])", {}},
        {"first value per key", R"([{"k": 1}, {"k": 2}])", {"setInt(\"k\", 1)"}},
        {"maps in their order", R"([{"a": 1}, {"a": "t"}, {"z": false}])",
         {"setBool(\"z\", false)", "setString(\"a\", \"t\")", "setInt(\"a\", 1)"}},
        {"duplicate keys in one object", R"([{"d": 1, "d": 2}])", {"setInt(\"d\", 2)"}},
        {"not objects", R"([1, "x", [], {}, {"ok": true}])", {"setBool(\"ok\", true)"}},
        {"object root", R"({"a": 1})", {}},
        {"not JSON", R"([{"a": 1)", {}},
        {"indented, CRLF, BOM", "\xEF\xBB\xBF[\r\n    {\r\n        \"che.audio.x\" : \"v\"\r\n    }\r\n]\r\n",
         {"setString(\"che.audio.x\", \"v\")"}},
        {"empty array", "[]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.applied, AppliedBy(c.text));
    }
}

TEST(ParameterFile, RootThatIsNotAnArrayIsReported) {
    kivtest::TempDir dir;
    const std::string path = dir.File("Parameters.json");
    ASSERT_TRUE(kivtest::WriteFile(path, R"({"a": 1})"));
    CAGParameterFile file(path);
    std::map<std::string, std::string> texts, objects;
    std::map<std::string, bool> bools;
    std::map<std::string, int> ints;
    // The root error goes to stdout, not into the result: GetParameters still returns 0, as it
    // does for the missing file below.
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, file.GetParameters(texts, bools, ints, objects));
    EXPECT_EQ("json string must be array", testing::internal::GetCapturedStdout());
    CAGParameterFile missing(dir.File("none.json"));
    EXPECT_EQ(0, missing.GetParameters(texts, bools, ints, objects));
}

}  // namespace
