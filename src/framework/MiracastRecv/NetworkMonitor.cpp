/*
 * Turns connectivity notifications into a host event and a printed report. The constructor
 * registers a callback that runs ShowNetworkStatus, which posts the event, then lists the internet
 * connections, takes the first after sorting and looks up its signal if it is Wi-Fi. Failed
 * queries are reported as no connection, type 0 or level 0, not as errors to the caller.
 */
#include "framework/MiracastRecv/NetworkMonitor.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "framework/CallbackEventMgr.h"
#include "framework/MiracastRecv/MiracastCommands.h"
#include "platform/NetworkList.h"

NetworkMonitor& NetworkMonitor::GetInstance() {
    // The constructor is private, so the lambda calls new itself; make_shared could not reach it.
    return *KIVInstance<NetworkMonitor>::Get([] { return std::shared_ptr<NetworkMonitor>(new NetworkMonitor); });
}

NetworkMonitor::NetworkMonitor() {
    m_cookie = NlmAdvise([this](const std::string& id, int connectivity) {
        std::cout << id << " | NUL_CONNECTIVITY : " << connectivity << std::endl;
        ShowNetworkStatus();
    });
}

NetworkMonitor::~NetworkMonitor() {
    // The callback captures this, so it is unregistered before the object goes.
    if (m_cookie) NlmUnadvise(m_cookie);
}

int NetworkMonitor::QualityToRssi(int quality) {
    if (quality <= 0) return -100;
    if (quality >= 100) return -50;
    // Linear between the two ends, with integer division: 60 gives 30 - 100 = -70, and 99 gives 49
    // - 100 = -51.
    return quality / 2 - 100;
}

int NetworkMonitor::RssiToLevel(int rssi) {
    // A bound belongs to the higher level: -70 is level 1 and -60 is level 2. Through
    // QualityToRssi, level 3 needs a quality of 100, as 99 gives -51.
    if (rssi < -70) return 0;
    if (rssi < -60) return 1;
    if (rssi < -50) return 2;
    return 3;
}

std::string NetworkMonitor::StatusText(int type, int level) {
    std::ostringstream out;
    out << "====== Notify ======\n* Type : " << (type == 1 ? "Ethernet" : type == 2 ? "WiFi" : "NetworkError") << "\n";
    // Levels 0 to 3 are printed as 1 to 4.
    if (type == 2) out << "* Signal : " << level + 1 << "\n";
    out << "\n";
    return out.str();
}

void NetworkMonitor::ShowNetworkStatus() {
    KIV_LOG(1, "网卡状态变化，回调上层！");
    // Posted before the query, so the host hears of the change even if the query fails.
    KIV_PUSH_EVENT(kMiracastCbPtrType, -1, 0, miracast::kSTATUS_MIRACAST_NETWORK_CHANGED, std::string());
    std::vector<Connection> records = GetNetworkConnections();
    const int type = records.empty() ? 0 : records.front().type;
    const int level = type == 2 ? GetWifiSignalLevel(records.front()) : 0;
    std::cout << StatusText(type, level) << std::flush;
}

std::vector<NetworkMonitor::Connection> NetworkMonitor::GetNetworkConnections() {
    std::vector<NlmConnection> connections;
    std::vector<Connection> records;
    if (!NlmGetNetworkConnections(connections)) {
        std::cerr << "GetNetworkConnections error : " << -1 << std::endl;
        return records;
    }
    for (const auto& c : connections)
        if (c.connectedToInternet) records.push_back({c.adapterId, GetAdapterType(c.adapterId)});
    // Maps types 1, 2 and 0 to 0, 1 and 2; the stable sort keeps the system's order among equal
    // types.
    auto rank = [](int type) { return type == 1 ? 0 : type == 2 ? 1 : 2; };
    std::stable_sort(records.begin(), records.end(),
                     [&](const Connection& a, const Connection& b) { return rank(a.type) < rank(b.type); });
    for (const auto& r : records) std::cout << "connect network guid : " << r.id << " | type : " << r.type << std::endl;
    return records;
}

int NetworkMonitor::GetAdapterType(const std::string& adapterId) {
    int type = 0;
    if (!NlmGetAdapterType(adapterId, type)) return 0;
    if (type == MIB_IF_TYPE_ETHERNET) return 1;
    if (type == IF_TYPE_IEEE80211) return 2;
    return 0;
}

int NetworkMonitor::GetWifiSignalLevel(const Connection& connection) {
    int quality = 0;
    // A failed query looks the same as the weakest signal, level 0.
    if (!WlanGetConnectedQuality(connection.id, quality)) return 0;
    const int rssi = QualityToRssi(quality);
    std::cout << "Signal Quality:\t " << quality << " (RSSI: " << rssi << " dBm)" << std::endl;
    return RssiToLevel(rssi);
}
