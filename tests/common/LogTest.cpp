// The log file writer: line format, size rules, reopen and the daily rename.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using kivtest::ReadFile;

namespace {

// Splits at newlines, so a final newline adds no element but an empty line in the text does. A
// file that cannot be opened gives an empty vector.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

struct Sample {
    // Logs through the macro, so the function name comes from the compiler.
    void Method() const { KIV_LOG(1, "value=%d", 7); }
};

// Makes `log` the target of KIV_LOG for the lifetime of the guard.
struct RouteLog {
    // The exchange installs the new target and remembers the old one in a single step. Declare the
    // guard after the logger: it is then destroyed first, and g_pLog does not keep pointing at a
    // dead object.
    explicit RouteLog(CKIVLog& log) : previous(g_pLog.exchange(&log)) {}
    ~RouteLog() {
        g_pLog.store(previous);
        // The level goes back to the fixed value 2, not to whatever it was before the guard.
        g_iLogLevel.store(2);
    }
    CKIVLog* previous;
};

// The time seen by the logger while FakeClock is installed. It stands still until a test adds
// seconds to it.
time_t g_fakeNow = 0;
time_t FakeClock() { return g_fakeNow; }

}  // namespace

TEST(LogFormat, LineHasDateTagFileFunctionLineAndMessage) {
    kivtest::TempDir dir;
    std::string path = dir.File("logs/nested/kiv_log.txt");
    // Neither logs nor nested exists in the new folder, so the logger has to create both.
    CKIVLog log(path.c_str(), "wb+", 2);
    {
        RouteLog route(log);
        Sample().Method();
    }
    log.Write(0, nullptr, nullptr, 3, "---Error--- code %d\n", -4);
    auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 3u) << "the message's own newline adds an empty line";
    std::regex first(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \|  \| .*/LogTest\.cpp::)"
                     R"(\{anonymous\}::Sample::Method@\d{4} \| value=7$)");
    EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
    std::regex second(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \|  \| ::@0003 \| ---Error--- code -4$)");
    EXPECT_TRUE(std::regex_match(lines[1], second)) << lines[1];
    EXPECT_EQ(lines[2], "");
}

// The constexpr results force the extraction to run at compile time. Return type, parameters,
// trailing qualifiers, the [with ...] part and the lambda suffix are dropped, while namespaces,
// classes and their template parameters stay.
TEST(LogFormat, FunctionNamesAreQualifiedWithoutTypes) {
    struct Case {
        std::string signature;
        std::string name;
    };
    // The compiler's signatures of a few shapes of function, and what the log shows for each.
    constexpr auto a = kivlog::ExtractFunctionName("int CCallbackEventMgr::handleEvent(const KIVEvent&)");
    constexpr auto b = kivlog::ExtractFunctionName("virtual void webrtc::CAVDeviceHelper::run() const");
    // The spaces and the comma inside angle brackets must not be taken for the end of the return
    // type, or the name would start in the wrong place.
    constexpr auto c = kivlog::ExtractFunctionName("std::map<int, std::basic_string<char> > ns::C<T, U>::Get(int) [with T = int]");
    constexpr auto d = kivlog::ExtractFunctionName("CFoo::CFoo(int)");
    constexpr auto e = kivlog::ExtractFunctionName("void Outer::f()::<lambda(int)>");
    // The first pair of parentheses belongs to the name here, and only the second opens the
    // parameter list.
    constexpr auto f = kivlog::ExtractFunctionName("bool CFoo::operator()(int) const");
    constexpr auto g = kivlog::ExtractFunctionName("const char* ns::Name(int)");
    std::vector<Case> table = {
        {a.c_str(), "CCallbackEventMgr::handleEvent"}, {b.c_str(), "webrtc::CAVDeviceHelper::run"},
        {c.c_str(), "ns::C<T, U>::Get"},                {d.c_str(), "CFoo::CFoo"},
        {e.c_str(), "Outer::f"},                        {f.c_str(), "CFoo::operator()"},
        {g.c_str(), "ns::Name"},
    };
    for (const auto& row : table) EXPECT_EQ(row.signature, row.name);
}

TEST(LogFormat, LengthRulesOfTheLineBuffer) {
    kivtest::TempDir dir;
    std::string path = dir.File("kiv_log.txt");
    CKIVLog log(path.c_str(), "wb+", 2);

    std::string exact(2048, 'a');  // a format of 2048 bytes is dropped
    log.Write(1, "f", "g", 1, exact.c_str(), 0);
    std::string tooLongForRoom(2030, 'b');  // shorter than the buffer, longer than the room after the header
    log.Write(1, "f", "g", 1, "%s", tooLongForRoom.c_str());  // fits as a format, formats past the room
    log.Write(1, "f", "g", 1, tooLongForRoom.c_str(), 0);
    auto lines = Lines(path);
    // Of the three writes only the "%s" one arrives: a format that is itself too long is dropped,
    // while a short format with a long argument is cut.
    ASSERT_EQ(lines.size(), 1u);
    // The header "date time |  | f::g@0001 | " takes 37 characters, so 2010 of the 2030 letters
    // are kept.
    EXPECT_EQ(lines[0].size(), 2047u) << "a message longer than the room is cut to fit the 2048-byte line";
    EXPECT_EQ(lines[0].back(), 'b');
}

// A lower number is more severe. With level 0 the error line passes and the lines of level 1 are
// filtered out.
TEST(LogFormat, LevelFilter) {
    kivtest::TempDir dir;
    std::string path = dir.File("kiv_log.txt");
    CKIVLog log(path.c_str(), "wb+", 0);
    RouteLog route(log);
    KIV_LOG(1, "info");
    KIV_LOG(0, "error");
    int evaluated = 0;
    KIV_LOG(1, "%d", ++evaluated);
    EXPECT_EQ(evaluated, 0) << "the arguments of a line below the level are not evaluated";
    auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("| error"), std::string::npos);
}

TEST(LogFormat, EmptyPathWritesNothingAnywhere) {
    kivtest::TempDir dir;
    std::string captured = dir.File("stdout.txt");
    // Output still buffered from earlier tests must leave now, or it would end up in the captured
    // file or be mixed with it.
    fflush(stdout);
    // freopen closes the current stdout, so a duplicate descriptor is the way back to it.
    int saved = dup(STDOUT_FILENO);
    FILE* f = freopen(captured.c_str(), "w", stdout);
    ASSERT_NE(f, nullptr);
    {
        CKIVLog log("", "wb+", 2);
        log.Write(0, "f", "g", 1, "must not appear");
    }
    // Anything the logger had printed may still sit in the buffer. It has to reach the captured
    // file before the descriptor is switched back, or the check below would miss it.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(ReadFile(captured), "");
}

// The limit is 100 * 1024 * 1024 = 104857600 bytes. One byte less is still appended to, while
// exactly that size starts the file afresh. The mode "wb+" would empty a file on a plain fopen, so
// the first row also shows that the size decides and not the mode alone.
TEST(LogFile, SizeRuleAtOneHundredMebibytes) {
    struct Case {
        off_t size;
        bool appended;
    } table[] = {{104857599, true}, {104857600, false}, {0, true}};
    for (const auto& row : table) {
        kivtest::TempDir dir;
        std::string path = dir.File("kiv_log.txt");
        {
            std::ofstream make(path);
        }
        ASSERT_EQ(truncate(path.c_str(), row.size), 0);  // sparse: no disk is used
        {
            // The inner scope destroys the logger before the size is read.
            CKIVLog log(path.c_str(), "wb+", 2);
            log.Write(1, "f", "g", 1, "line");
        }
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (row.appended) EXPECT_GT(st.st_size, row.size) << row.size;
        else EXPECT_LT(st.st_size, 1000) << row.size << " restarts the file";
    }
}

TEST(LogFile, ResetLogEmptiesAndLaterLinesAppend) {
    kivtest::TempDir dir;
    std::string path = dir.File("kiv_log.txt");
    CKIVLog log(path.c_str(), "wb+", 2);
    log.Write(1, "f", "g", 1, "before");
    log.ResetLog();
    EXPECT_EQ(ReadFile(path), "");
    log.Write(1, "f", "g", 1, "after1");
    // Two lines are needed: a logger that emptied the file on each write would pass with one.
    log.Write(1, "f", "g", 1, "after2");
    auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("after2"), std::string::npos);
}

TEST(LogFile, DeletedFolderIsMadeAgainAndTheFileReopened) {
    kivtest::TempDir dir;
    std::string path = dir.File("logs/kiv_log.txt");
    CKIVLog log(path.c_str(), "wb+", 2);
    log.Write(1, "f", "g", 1, "first");
    // On POSIX systems a deleted file that is still open accepts writes without an error, and they
    // vanish with it. The logger therefore cannot rely on a failed write to notice that its path
    // is gone.
    fs::remove_all(dir.File("logs"));
    log.Write(1, "f", "g", 1, "second");
    log.Write(1, "f", "g", 1, "third");
    auto lines = Lines(path);
    // "first" went away with the folder. "third" shows that the new file is kept and appended to,
    // not made again for each line.
    ASSERT_EQ(lines.size(), 2u) << "lines after the deletion reach a file on disk";
    EXPECT_NE(lines[0].find("second"), std::string::npos);
}

TEST(LogFile, ClosedLoggerDropsLateLinesFromOtherThreads) {
    kivtest::TempDir dir;
    std::string path = dir.File("kiv_log.txt");
    CKIVLog log(path.c_str(), "wb+", 2);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&] {
            while (!stop.load()) log.Write(1, "f", "g", 1, "busy %d", 1);
        });
    }
    // Waits until the threads are really writing, so that Close happens in the middle of their
    // work.
    kivtest::WaitUntil([&] { return Lines(path).size() > 10; });
    log.Close();
    // The snapshot is taken before stop is set, while the threads still call Write. A line that
    // got past Close would make the later comparison fail.
    auto atClose = ReadFile(path);
    stop.store(true);
    for (auto& t : writers) t.join();
    EXPECT_EQ(ReadFile(path), atClose) << "nothing is written after Close";
    log.Write(1, "f", "g", 1, "late");
    EXPECT_EQ(ReadFile(path), atClose);
}

// Gives each test its own working folder and a clock set to one minute before midnight. The folder
// matters because the rename applies to one relative path, which must not resolve to a real log.
class DailyRename : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        previous = fs::current_path();
        fs::current_path(dir.path());
        struct tm day1 {};
        day1.tm_year = 2026 - 1900;
        // tm_mon counts from 0, so 11 is December.
        day1.tm_mon = 11;
        day1.tm_mday = 24;
        day1.tm_hour = 23;
        day1.tm_min = 59;
        // A negative value lets mktime work out whether daylight saving applies, so the local time
        // stays 23:59 in the zone of the machine.
        day1.tm_isdst = -1;
        g_fakeNow = mktime(&day1);
        // SetUp runs before the test body, so a logger built there sees the fake time from its
        // first line.
        CKIVLog::SetClockForTest(FakeClock);
    }
    void TearDown() override {
        CKIVLog::SetClockForTest(nullptr);
        // The old working folder comes back before dir is destroyed, as members outlive TearDown.
        fs::current_path(previous);
    }
    kivtest::TempDir dir;
    fs::path previous;
};

TEST_F(DailyRename, TheBareLogPathIsRenamedOnceWhenTheDayChanges) {
    CKIVLog log("kiv_logs/kiv_log.txt", "wb+", 2);
    log.Write(1, "f", "g", 1, "day one");
    g_fakeNow += 120;  // 00:01 on the 25th
    log.Write(1, "f", "g", 1, "day two");
    log.Write(1, "f", "g", 1, "day two again");
    // The file carries the date of the day on which the rename happens, the 25th, although its
    // line was written on the 24th. The first write after midnight triggers it.
    auto old = Lines("kiv_logs/kiv_log_2026_12_25.txt");
    ASSERT_EQ(old.size(), 1u);
    EXPECT_NE(old[0].find("day one"), std::string::npos);
    auto fresh = Lines("kiv_logs/kiv_log.txt");
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_NE(fresh[0].find("day two"), std::string::npos);
}

TEST_F(DailyRename, AnExistingDatedLogIsNotReplaced) {
    fs::create_directories("kiv_logs");
    kivtest::WriteFile("kiv_logs/kiv_log_2026_12_25.txt", "kept\n");
    CKIVLog log("kiv_logs/kiv_log.txt", "wb+", 2);
    log.Write(1, "f", "g", 1, "day one");
    g_fakeNow += 120;
    log.Write(1, "f", "g", 1, "day two");
    EXPECT_EQ(ReadFile("kiv_logs/kiv_log_2026_12_25.txt"), "kept\n");
    // With the dated name taken, the old log moves to the same name with _1 added, so neither file
    // is lost.
    auto moved = Lines("kiv_logs/kiv_log_2026_12_25_1.txt");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NE(moved[0].find("day one"), std::string::npos);
}

TEST_F(DailyRename, AnyOtherPathIsNeverRenamed) {
    // This names the same file as the bare path but differs as text, and the rename goes by the
    // text. Both days therefore end up in one file.
    CKIVLog log("./kiv_logs/kiv_log.txt", "wb+", 2);
    log.Write(1, "f", "g", 1, "day one");
    g_fakeNow += 120;
    log.Write(1, "f", "g", 1, "day two");
    EXPECT_FALSE(fs::exists("kiv_logs/kiv_log_2026_12_25.txt"));
    EXPECT_EQ(Lines("kiv_logs/kiv_log.txt").size(), 2u);
}

TEST(ExePath, FolderOfTheRunningProgram) {
    std::wstring exe = KIVUtility::GetExePath();
    std::wstring dir = KIVUtility::GetExeDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), L'/');
    // The folder ends with a slash and is a prefix of the full path, so what follows it is just
    // the program name.
    EXPECT_EQ(exe.substr(0, dir.size()), dir);
    EXPECT_EQ(KIVUtility::UnicodeToAnsi(exe.substr(dir.size())), KIV_TEST_PROGRAM);
}

TEST(Text, ConversionIsUtf8WhateverTheLocale) {
    struct Case {
        std::wstring wide;
        std::string narrow;
    } table[] = {
        {L"", ""},
        {L"plain", "plain"},
        {L"Mikrofon (Ger\u00e4t)", "Mikrofon (Ger\xc3\xa4t)"},
        {L"\u9ea6\u514b\u98ce", "\xe9\xba\xa6\xe5\x85\x8b\xe9\xa3\x8e"},
        {L"\U0001F3A4", "\xf0\x9f\x8e\xa4"},
    };
    // Each row is converted in both directions, from the empty string up to a character that takes
    // four bytes in UTF-8.
    for (const auto& row : table) {
        EXPECT_EQ(KIVUtility::UnicodeToAnsi(row.wide), row.narrow);
        EXPECT_EQ(KIVUtility::AnsiToUnicode(row.narrow), row.wide);
    }
    // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
    // The byte 0xFF cannot occur in UTF-8; it becomes one U+FFFD and the letters around it
    // survive.
    EXPECT_EQ(KIVUtility::AnsiToUnicode("a\xff" "b"), L"a\uFFFDb") << "invalid bytes become the replacement character";
}
