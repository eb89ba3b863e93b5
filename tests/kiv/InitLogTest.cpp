// kiv::Init writes its version line into kiv_logs/kiv_log.txt beside the executable.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "common/KIVUtility.h"
#include "kiv/kiv.h"
#include "support/TestSupport.h"

namespace {

std::string LogPath() { return KIVUtility::UnicodeToAnsi(KIVUtility::GetExeDir()) + "kiv_logs/kiv_log.txt"; }

// A match must cover the whole line, which getline hands over without its newline.
int CountLines(const std::string& text, const std::regex& pattern) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += std::regex_match(line, pattern) ? 1 : 0;
    return n;
}

}  // namespace

TEST(InitLog, EveryInitWritesTheVersionLine) {
    kiv::Init();
    // Drops the line the first Init wrote, so the count of 2 below comes from the next two calls
    // alone.
    ASSERT_EQ(kiv::ResetLog(), 0);
    ASSERT_EQ(kivtest::ReadFile(LogPath()), "");
    kiv::Init();
    kiv::Init();
    kiv::UnInit();
    std::string text = kivtest::ReadFile(LogPath());
    // Exactly four digits must follow Init@; a number of three or five digits there would not
    // match, and the count would be 0.
    std::regex version(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \|  \| .*/src/kiv/kiv\.cpp::kiv::Init@\d{4} \| )"
                       R"(call kiv\.Init\(version1\.0\.0\)$)");
    EXPECT_EQ(CountLines(text, version), 2) << text;
    std::regex uninit(R"(^.* \| call kiv\.UnInit$)");
    EXPECT_EQ(CountLines(text, uninit), 1) << text;

    // After UnInit nothing more is written, and UnInit without Init logs nothing.
    kiv::UnInit();
    EXPECT_EQ(kivtest::ReadFile(LogPath()), text);
}

TEST(InitLog, ExistingLogIsAppendedToByTheNextInit) {
    kiv::Init();
    kiv::UnInit();
    std::string before = kivtest::ReadFile(LogPath());
    ASSERT_FALSE(before.empty());
    kiv::Init();
    kiv::UnInit();
    std::string after = kivtest::ReadFile(LogPath());
    // A log cut shorter fails here too, since substr from 0 returns what there is. The size check
    // alone would miss earlier lines being rewritten.
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_GT(after.size(), before.size());
}
