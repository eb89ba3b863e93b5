/*
 * Downloads files from a local HTTP server into a temporary folder and checks both the answer, 0
 * or -1, and what is left on disk. The fixture writes its source files and starts the server
 * before each test; the TLS test sets up its own server with a certificate. A success must leave
 * exactly the served bytes, a failure no new file, and the cases that look for a ".part" file must
 * find none. Limits and the CA file come from process-wide settings, so a test that changes them
 * puts the defaults back.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "peers/HlsPeer.h"
#include "platform/UrlDownload.h"
#include "support/TestSupport.h"

using namespace kivtest;

namespace {

// 1,048,576 bytes: far above the 5000 of seg.ts and an eighth of big.ts.
constexpr long long kCap = 1 << 20;

bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

class CurlFetcher : public ::testing::Test {
protected:
    void SetUp() override {
        body.assign(5000, '\0');
        // Since 7 is odd, 256 bytes in a row take every byte value once, zero included. Text
        // handling or a shifted block would show in the comparison.
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
        ASSERT_TRUE(WriteFile(served.File("seg.ts"), body));
        ASSERT_TRUE(WriteFile(served.File("big.ts"), std::string(8 << 20, '\0')));  // 8 KiB gzipped
        ASSERT_TRUE(server.Start(served.path()));
    }

    TempDir served, local;
    // Declared after the folder it serves, so it is destroyed before that folder.
    HttpFolderServer server;
    std::string body;
    CCurlFetcher fetcher;
};

TEST_F(CurlFetcher, WhatIsAFileAndWhatFails) {
    // An ftp "server" of our own, to see that a redirect to it is never followed.
    const int ftp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // The socket is non-blocking so that the accept() at the end answers at once when nobody has
    // connected.
    ASSERT_GE(ftp, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::bind(ftp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(ftp, 4), 0);
    // The port was left at 0 for the system to choose; this reads back the one it picked.
    ASSERT_EQ(::getsockname(ftp, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The target is percent-encoded, %3A for the colon and %2F for the slash, to pass as the query
    // of the "to" path.
    const std::string ftpUrl = "to?ftp%3A%2F%2F127.0.0.1%3A" + std::to_string(ntohs(addr.sin_port)) + "%2Fx.ts";

    struct Case {
        std::string path;
        bool ok;
        long long cap = kCap;
    };
    const Case cases[] = {
        {"seg.ts", true},
        {"seg.ts", true, 5000},                       // exactly the cap
        {"seg.ts", false, 4999},                      // a stated length above the cap
        {"gzip/big.ts", false},                       // a small body that decodes past the cap
        {"redirect/3/seg.ts", true},                  // within the redirect bound
        {"gzip/seg.ts", true},                        // decoded as it comes
        {"redirect/9/seg.ts", false},                 // too many redirects
        {"missing.ts", false},                        // 404
        {"status/500", false},                        // no error page becomes a file
        {"status/403", false},
        {"to?file%3A%2F%2F%2Fetc%2Fpasswd", false},   // a redirect may not leave http(s)
        {ftpUrl, false},
    };
    for (const Case& c : cases) {
        const std::string path = local.File("out.ts");
        // All cases share one output path, so the file of a case that succeeded must go before a
        // failing case checks that there is none.
        std::remove(path.c_str());
        EXPECT_EQ(fetcher.Download(server.Url(c.path), path, nullptr, c.cap), c.ok ? 0 : -1) << c.path;
        EXPECT_EQ(Exists(path), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(ReadFile(path), body) << c.path;
        }
        EXPECT_FALSE(Exists(path + ".part")) << c.path;
    }
    // The system completes connections for a listening socket by itself, so even a brief attempt
    // would be waiting here.
    EXPECT_LT(::accept(ftp, nullptr, nullptr), 0);  // nobody came
    ::close(ftp);
    const std::string other = local.File("other");
    // The file named here does exist, so the failure is not due to a missing source.
    EXPECT_EQ(fetcher.Download("file://" + served.File("seg.ts"), other, nullptr, kCap), -1);
    EXPECT_EQ(fetcher.Download("gopher://127.0.0.1/", other, nullptr, kCap), -1);
    EXPECT_FALSE(Exists(other));
}

TEST_F(CurlFetcher, AFailedDownloadLeavesAnEarlierFileAlone) {
    const std::string path = local.File("keep.ts");
    ASSERT_TRUE(WriteFile(path, "earlier"));
    EXPECT_EQ(fetcher.Download(server.Url("status/404"), path, nullptr, kCap), -1);
    // The failed download neither truncates nor removes what was at the target path.
    EXPECT_EQ(ReadFile(path), "earlier");
}

TEST_F(CurlFetcher, AnAbortEndsASlowTransferWithoutAFile) {
    std::atomic<bool> abort{false};
    const std::string path = local.File("slow.ts");
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        abort = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    // The abort function is asked while the transfer runs, on this thread, while the other one
    // sets the flag; hence the atomic.
    EXPECT_EQ(fetcher.Download(server.Url("slow/seg.ts"), path, [&] { return abort.load(); }, kCap), -1);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));  // the whole file takes 25 s
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(path + ".part"));
}

TEST_F(CurlFetcher, ALowRateTimesOut) {
    UrlDownloadSettings settings;
    // The slow path sends 5000 bytes in about 25 s, some 200 per second, far below this limit.
    // With no abort function given, the low rate is what ends the transfer.
    settings.lowSpeedBytesPerSecond = 100000;
    settings.lowSpeedSeconds = 1;
    UrlDownloadSettings::SetForTest(settings);
    const std::string path = local.File("slow.ts");
    EXPECT_EQ(fetcher.Download(server.Url("slow/seg.ts"), path, nullptr, kCap), -1);
    // Restored before the last check, so that later tests run with the default limits.
    UrlDownloadSettings::SetForTest(UrlDownloadSettings{});
    EXPECT_FALSE(Exists(path));
}

TEST_F(CurlFetcher, NothingListeningFails) {
    // The fixture has already started the server; stopping it leaves a URL whose port no longer
    // answers.
    server.Stop();
    EXPECT_EQ(fetcher.Download(server.Url("seg.ts"), local.File("x"), nullptr, kCap), -1);
}

TEST(CurlFetcherTls, TheServerIsVerified) {
    TempDir served, local, certs;
    ASSERT_TRUE(MakeLoopbackCertificate(certs.path()));
    ASSERT_TRUE(WriteFile(served.File("seg.ts"), "tls body"));
    HttpFolderServer server;
    ASSERT_TRUE(server.Start(served.path(), certs.File("cert.pem"), certs.File("key.pem")));
    CCurlFetcher fetcher;
    const std::string path = local.File("seg.ts");
    // Unknown to the system's CAs: refused.
    EXPECT_EQ(fetcher.Download(server.Url("seg.ts"), path, nullptr, kCap), -1);
    EXPECT_FALSE(Exists(path));
    // Trusted through the CA hook: fetched.
    UrlDownloadSettings settings;
    // The certificate the server presents doubles as the CA file. Nothing else changes between the
    // refused and the successful download.
    settings.caFile = certs.File("cert.pem");
    UrlDownloadSettings::SetForTest(settings);
    EXPECT_EQ(fetcher.Download(server.Url("seg.ts"), path, nullptr, kCap), 0);
    UrlDownloadSettings::SetForTest(UrlDownloadSettings{});
    EXPECT_EQ(ReadFile(path), "tls body");
}

}  // namespace
