// Stand-in for the network connection interfaces the mirroring receiver watches: the Network
// List Manager's connection list and its connectivity-change events, the adapter table's type of
// each adapter and Native Wi-Fi's signal quality of a connected network.
//
// Control side (kivsim): one editable list of connections and a "fire change" call that delivers
// a connectivity event to every subscriber, on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Adapter types of the adapter table.
constexpr int MIB_IF_TYPE_ETHERNET = 6;
constexpr int IF_TYPE_IEEE80211 = 71;

struct NlmConnection {
    std::string adapterId;  // GUID text in braces
    bool connectedToInternet = false;
};

// The connections; false when the list cannot be read.
bool NlmGetNetworkConnections(std::vector<NlmConnection>& out);
// The adapter table's type of an adapter; false when no adapter has that id.
bool NlmGetAdapterType(const std::string& adapterId, int& type);
// The signal quality (0..100) of the connected Wi-Fi network on an adapter; false when none.
bool WlanGetConnectedQuality(const std::string& adapterId, int& quality);
// Connectivity-change subscription: (connection id, new connectivity). A cookie, 0 on failure.
uint32_t NlmAdvise(std::function<void(const std::string&, int)> sink);
void NlmUnadvise(uint32_t cookie);

namespace kivsim {

struct NetworkConnection {
    std::string id;          // adapter GUID text
    bool online = true;      // connected to the Internet
    int type = MIB_IF_TYPE_ETHERNET;  // adapter type
    int wifiQuality = 0;     // 0..100, for IF_TYPE_IEEE80211
};

// The machine starts with one Ethernet connection online.
void SetNetworkConnections(std::vector<NetworkConnection> connections);
std::vector<NetworkConnection> GetNetworkConnections();
// Makes reading the connection list fail (or work again).
void SetNetworkListFails(bool fails);
// Delivers a connectivity change of `id` to every subscriber.
void FireNetworkChange(const std::string& id, int connectivity = 0);
void ResetNetwork();

}  // namespace kivsim
