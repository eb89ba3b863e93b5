/*
 * Simulates the system's list of network connections and its change notifications. Queries and
 * test controls share one mutex-guarded state. Editing the list does not notify anyone: a test
 * changes it with SetNetworkConnections and then calls FireNetworkChange, which runs the sinks
 * registered through NlmAdvise on the calling thread.
 */
#include "platform/NetworkList.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

struct NetworkState {
    std::mutex mutex;
    std::vector<kivsim::NetworkConnection> connections{{"{4D36E972-E325-11CE-BFC1-08002BE10318}", true, MIB_IF_TYPE_ETHERNET, 0}};
    bool listFails = false;
    uint32_t nextCookie = 1;
    // Sinks are held by shared_ptr so that FireNetworkChange can keep one alive while it runs,
    // even if it is unregistered meanwhile.
    std::map<uint32_t, std::shared_ptr<std::function<void(const std::string&, int)>>> sinks;
};

// Never destroyed: the network monitor may still ask while the process exits.
NetworkState& State() {
    static NetworkState* state = new NetworkState;
    return *state;
}

}  // namespace

bool NlmGetNetworkConnections(std::vector<NlmConnection>& out) {
    NetworkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Cleared before the failure check, so a failed call leaves an empty list and not the caller's
    // old entries.
    out.clear();
    if (s.listFails) return false;
    for (const auto& c : s.connections) out.push_back({c.id, c.online});
    return true;
}

// An unknown adapter returns false and leaves type as it was.
bool NlmGetAdapterType(const std::string& adapterId, int& type) {
    NetworkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& c : s.connections)
        if (c.id == adapterId) {
            type = c.type;
            return true;
        }
    return false;
}

// Succeeds only for an adapter that is both Wi-Fi and online; a wired or offline one returns false
// with quality unchanged.
bool WlanGetConnectedQuality(const std::string& adapterId, int& quality) {
    NetworkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& c : s.connections)
        if (c.id == adapterId && c.type == IF_TYPE_IEEE80211 && c.online) {
            quality = c.wifiQuality;
            return true;
        }
    return false;
}

uint32_t NlmAdvise(std::function<void(const std::string&, int)> sink) {
    // Cookies start at 1, which leaves 0 to mean that no sink was registered.
    if (!sink) return 0;
    NetworkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    const uint32_t cookie = s.nextCookie++;
    s.sinks[cookie] = std::make_shared<std::function<void(const std::string&, int)>>(std::move(sink));
    return cookie;
}

void NlmUnadvise(uint32_t cookie) {
    NetworkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Drops only the map's reference, and an unknown cookie is ignored. A FireNetworkChange that
    // has already copied the sink can still call it.
    s.sinks.erase(cookie);
}

namespace kivsim {

void SetNetworkConnections(std::vector<NetworkConnection> connections) {
    NetworkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.connections = std::move(connections);
}

std::vector<NetworkConnection> GetNetworkConnections() {
    NetworkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.connections;
}

void SetNetworkListFails(bool fails) {
    NetworkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.listFails = fails;
}

void FireNetworkChange(const std::string& id, int connectivity) {
    std::vector<std::shared_ptr<std::function<void(const std::string&, int)>>> sinks;
    {
        NetworkState& s = State();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The sinks are copied under the lock and called after it is released, so a sink may query
        // the list, register or unregister without deadlock. Map order makes the lowest cookie run
        // first.
        for (auto& [cookie, sink] : s.sinks) sinks.push_back(sink);
    }
    for (auto& sink : sinks) (*sink)(id, connectivity);
}

// Registered sinks and the cookie counter are kept, so subscribers stay subscribed and their
// cookies stay valid across a reset.
void ResetNetwork() {
    NetworkState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.connections = {{"{4D36E972-E325-11CE-BFC1-08002BE10318}", true, MIB_IF_TYPE_ETHERNET, 0}};
    s.listFails = false;
}

}  // namespace kivsim
