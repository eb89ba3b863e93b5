#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "common/KIVUtility.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

using KIVUtility::RunHiddenCommand;
using namespace std::chrono_literals;

// A socket listening on 127.0.0.1:port for the life of the object.
class Listener {
public:
    explicit Listener(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(m_fd, 1) == 0;
    }
    ~Listener() {
        if (m_fd >= 0) close(m_fd);
    }
    bool ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

TEST(PortInUse, ListeningPortIsInUseAndFreePortIsNot) {
    int port = kivtest::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    EXPECT_FALSE(KIVUtility::isPortInUse(port));
    {
        Listener held(port);
        ASSERT_TRUE(held.ok());
        EXPECT_TRUE(KIVUtility::isPortInUse(port));
    }
    EXPECT_TRUE(kivtest::WaitUntil([&] { return !KIVUtility::isPortInUse(port); }));
}

TEST(PortInUse, NumbersOutsideThePortRangeAreNeverFree) {
    EXPECT_TRUE(KIVUtility::isPortInUse(-1));
    EXPECT_TRUE(KIVUtility::isPortInUse(65536));
}

struct CommandCase {
    const char* script;  // run by /bin/sh -c
    int exitCode;
    std::string output;
};

TEST(RunHiddenCommand, ExitCodesAndOutputOfRealChildren) {
    const CommandCase cases[] = {
        {"exit 0", 0, ""},
        {"exit 3", 3, ""},
        {"echo out; echo err >&2; exit 7", 7, "out\nerr\n"},
        {"printf 'no newline'", 0, "no newline"},
        // output that goes on after the child closed nothing but keeps writing after a pause
        {"echo first; sleep 0.3; echo second", 0, "first\nsecond\n"},
        // the child ends its output early and lives on a little
        {"exec >&- 2>&-; sleep 0.2; exit 4", 4, ""},
        // it reads nothing: its input is empty, not ours
        {"cat; echo done", 0, "done\n"},
        {"kill -TERM $$", 128 + 15, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        std::string out;
        EXPECT_EQ(RunHiddenCommand({"/bin/sh", "-c", c.script}, &out, 20s), c.exitCode);
        EXPECT_EQ(out, c.output);
    }
}

TEST(RunHiddenCommand, OutputLargerThanAPipeBufferIsReadWhole) {
    // 1 MiB, far beyond the 64 KiB a pipe holds: a reader that waits for the end first hangs.
    std::string out;
    EXPECT_EQ(RunHiddenCommand({"/bin/sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' x; echo; exit 2"}, &out, 30s), 2);
    ASSERT_EQ(out.size(), 1048577u);
    EXPECT_EQ(out.find_first_not_of('x'), 1048576u);
}

TEST(RunHiddenCommand, ArgumentsReachTheProgramUnchanged) {
    std::string out;
    // A shell would expand or split these; the program must see them as they are.
    EXPECT_EQ(RunHiddenCommand({"/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh", "a b", "$HOME", "; rm -rf /", "*"}, &out,
                               20s),
              0);
    EXPECT_EQ(out, "[a b][$HOME][; rm -rf /][*]");
}

TEST(RunHiddenCommand, MissingProgramAnswersItsErrorNumber) {
    std::string out;
    EXPECT_EQ(RunHiddenCommand({"/nonexistent/kiv-no-such-program"}, &out, 5s), ENOENT);
    EXPECT_EQ(RunHiddenCommand({"kiv-no-such-program-on-path"}, &out, 5s), ENOENT);
    EXPECT_EQ(RunHiddenCommand({}, &out, 5s), EINVAL);
    EXPECT_EQ(out, "");
}

TEST(RunHiddenCommand, ChildThatOutlivesTheDeadlineIsKilled) {
    kivtest::TempDir dir;
    std::string marker = dir.File("survived");
    std::string out;
    auto start = std::chrono::steady_clock::now();
    // The grandchild (sleep) holds the output pipe as well: both must go.
    int rc = RunHiddenCommand({"/bin/sh", "-c", "echo started; (sleep 1; touch " + marker + ") & sleep 30"}, &out,
                              500ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, KIVUtility::kRunCommandTimedOut);
    EXPECT_EQ(out, "started\n");
    EXPECT_LT(took, 10s);
    // The grandchild was killed with its group, so the marker never appears.
    EXPECT_FALSE(kivtest::WaitUntil([&] { return access(marker.c_str(), F_OK) == 0; }, 3s));
}

TEST(RunHiddenCommand, ExitedChildWhoseGrandchildKeepsTheOutputOpen) {
    std::string out;
    // The exit code of the child counts; the straggler is stopped at the deadline.
    EXPECT_EQ(RunHiddenCommand({"/bin/sh", "-c", "(sleep 30) & echo bye; exit 5"}, &out, 500ms), 5);
    EXPECT_EQ(out, "bye\n");
}

// ---- the firewall rule ------------------------------------------------------------------------

class FirewallTest : public ::testing::Test {
protected:
    void TearDown() override { unsetenv(KIVUtility::kFirewallRuleAdderEnv); }
    // A rule adder that writes its arguments, one per line, to a file and exits with `code`.
    std::string MakeAdder(int code) {
        std::string path = m_dir.File("add-rule");
        kivtest::WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + m_dir.File("args") +
                                     "\necho adder-output\nexit " + std::to_string(code) + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string Args() { return kivtest::ReadFile(m_dir.File("args")); }
    kivtest::TempDir m_dir;
};

TEST_F(FirewallTest, WithoutARuleAdderNothingIsDoneAndTheAnswerIs0) {
    kivtest::LogCapture log;
    unsetenv(KIVUtility::kFirewallRuleAdderEnv);
    EXPECT_EQ(KIVUtility::AllowFirewallPort("TCP", 8080), 0);
    EXPECT_EQ(log.Count("KIV_FIREWALL_RULE_ADDER"), 1);
}

TEST_F(FirewallTest, RuleAdderGetsProtocolPortAndRuleNameAsSeparateArguments) {
    kivtest::LogCapture log;
    setenv(KIVUtility::kFirewallRuleAdderEnv, MakeAdder(0).c_str(), 1);
    EXPECT_EQ(KIVUtility::AllowFirewallPort("UDP", 50000), 0);
    EXPECT_EQ(Args(), "UDP\n50000\nkiv " KIV_TEST_PROGRAM " UDP 50000\n");
    EXPECT_EQ(log.Count("succeeded"), 1);
}

TEST_F(FirewallTest, FailingRuleAdderIsLoggedAndItsCodeReturned) {
    kivtest::LogCapture log;
    setenv(KIVUtility::kFirewallRuleAdderEnv, MakeAdder(9).c_str(), 1);
    EXPECT_EQ(KIVUtility::AllowFirewallPort("TCP", 1), 9);
    EXPECT_EQ(log.Count("exit code:9, output:adder-output"), 1) << log.Text();
}

TEST_F(FirewallTest, BadProtocolOrPortIsRefusedBeforeAnythingRuns) {
    setenv(KIVUtility::kFirewallRuleAdderEnv, MakeAdder(0).c_str(), 1);
    struct {
        const char* protocol;
        int port;
    } cases[] = {{"ICMP", 80}, {"tcp", 80}, {"TCP; reboot", 80}, {"", 80}, {"TCP", 0}, {"UDP", 65536}, {"TCP", -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(KIVUtility::AllowFirewallPort(c.protocol, c.port), -1) << c.protocol << " " << c.port;
    }
    EXPECT_EQ(Args(), "");
}

}  // namespace

namespace {

TEST(RunHiddenCommandReaped, HostThatIgnoresChildSignalsGetsNoCodeButNoHang) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    std::string out;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KIVUtility::RunHiddenCommand({"/bin/sh", "-c", "echo hi; exit 3"}, &out, std::chrono::seconds(20)), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(out, "hi\n");
    sigaction(SIGCHLD, &old, nullptr);
}

}  // namespace
