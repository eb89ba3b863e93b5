// Winsock start-up and clean-up. Sockets need no start-up on this platform; the calls stay so
// that the library's start and stop order reads as it does everywhere, and tests count them.
#pragma once

#include <cstdint>

using WORD = std::uint16_t;

#ifndef MAKEWORD
#define MAKEWORD(low, high) static_cast<WORD>((static_cast<unsigned>(high) << 8) | (static_cast<unsigned>(low) & 0xFF))
#endif

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
};

int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();

namespace kivsim {
// How often each was called since the process started.
int WinsockStartupCount();
int WinsockCleanupCount();
}  // namespace kivsim
