/*
 * Two process-wide atomic counters tally start-up and clean-up calls from any thread; both calls
 * report success, and neither checks that they are paired.
 */
#include "platform/Winsock.h"

#include <atomic>

namespace {
std::atomic<int> g_startups{0};
std::atomic<int> g_cleanups{0};
}  // namespace

int WSAStartup(WORD version, WSADATA* data) {
    g_startups.fetch_add(1);
    if (data) {
        data->wVersion = version;
        data->wHighVersion = MAKEWORD(2, 2);
    }
    return 0;
}

int WSACleanup() {
    g_cleanups.fetch_add(1);
    return 0;
}

namespace kivsim {
int WinsockStartupCount() { return g_startups.load(); }
int WinsockCleanupCount() { return g_cleanups.load(); }
}  // namespace kivsim
