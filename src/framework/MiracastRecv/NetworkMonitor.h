// Watches the computer's network connections while the mirroring receiver exists: every
// connectivity change tells the host (mirroring event 203), and the type of the current connection
// (Ethernet, Wi-Fi or none) with a Wi-Fi signal level goes to standard output.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

class NetworkMonitor {
public:
    struct Connection {
        std::string id;
        int type = 0;  // 0 unknown, 1 Ethernet, 2 Wi-Fi
    };

    // Made on first use and never released: it lives until the process exits.
    static NetworkMonitor& GetInstance();
    ~NetworkMonitor();

    // Posts event 203 and prints the current type (and Wi-Fi signal).
    void ShowNetworkStatus();
    // Connected adapters, known types first, Ethernet before Wi-Fi.
    std::vector<Connection> GetNetworkConnections();
    static int GetAdapterType(const std::string& adapterId);
    static int GetWifiSignalLevel(const Connection& connection);

    // Pure parts: the RSSI of a signal quality, its level 0..3, and the report text.
    static int QualityToRssi(int quality);
    static int RssiToLevel(int rssi);
    static std::string StatusText(int type, int level);

private:
    NetworkMonitor();
    uint32_t m_cookie = 0;
};
