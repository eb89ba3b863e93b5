/*
 * Keeps the simulated machine's audio endpoints, their default per flow and role, and its cameras
 * in one process-wide registry guarded by a single mutex. Readers copy data out while holding the
 * lock, so no pointer into the lists leaves through a return value. Hot-plug functions edit inside
 * an inner block and broadcast only after it closes: window procedures run during the broadcast
 * and may query the registry, which would block on a mutex still held. Helpers ending in Locked
 * take no lock themselves and rely on the caller for it.
 */
#include "platform/DeviceRegistry.h"

#include <cstdio>
#include <mutex>

#include "platform/WideText.h"
#include "platform/WinUser.h"

namespace kivsim {

namespace {

constexpr int kRoles = 3;

// Must agree with the numeric values of eRender and eCapture, because ResetDefaultsLocked casts
// the index back to EDataFlow. Everything but eRender lands on 1, eAll included, so callers rule
// that out first.
int FlowIndex(EDataFlow flow) { return flow == eRender ? 0 : 1; }

struct Registry {
    Registry();
    std::mutex mutex;
    std::vector<AudioEndpoint> endpoints;
    // An empty entry means that role has no default endpoint.
    std::string defaults[2][kRoles];  // [flow][role]
    std::vector<Camera> cameras;
};

// Built on first use, which C++ makes thread-safe; the constructor can therefore fill the defaults
// without taking the mutex.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

std::vector<AudioEndpoint> DefaultEndpoints() {
    return {MakeMicrophone("Microphone (High Definition Audio Device)"),
            MakeSpeaker("Speakers (High Definition Audio Device)")};
}

std::vector<Camera> DefaultCameras() { return {MakeUsbCamera("Integrated Camera")}; }

// The pointer aims into the vector, so it is good only while the lock is held and nothing is added
// to the list.
AudioEndpoint* FindLocked(Registry& r, const std::string& id) {
    for (AudioEndpoint& e : r.endpoints) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

// Registry order decides which endpoint wins.
std::string FirstActiveLocked(Registry& r, EDataFlow flow, const std::string& except = "") {
    for (const AudioEndpoint& e : r.endpoints) {
        if (e.flow == flow && e.state == DEVICE_STATE_ACTIVE && e.id != except) return e.id;
    }
    return "";
}

void ResetDefaultsLocked(Registry& r) {
    for (int flow = 0; flow < 2; ++flow) {
        std::string first = FirstActiveLocked(r, static_cast<EDataFlow>(flow));
        for (std::string& d : r.defaults[flow]) d = first;
    }
}

// Flow digit 1 with serial 1 gives "{0.0.1.00000000}.{6b697601-5a1e-4c3b-9d2f-000000200001}".
// Equal flow and serial give equal ids, and lookups then find just the first, so devices of one
// kind need distinct serials.
std::string EndpointId(int flowDigit, int serial) {
    char id[80];
    std::snprintf(id, sizeof(id), "{0.0.%d.00000000}.{%08x-5a1e-4c3b-9d2f-%012x}", flowDigit,
                  0x6b697600u + static_cast<unsigned>(serial), 0x100000u * static_cast<unsigned>(flowDigit + 1) +
                                                               static_cast<unsigned>(serial));
    return id;
}

AudioEndpoint MakeEndpoint(EDataFlow flow, const std::string& name, int serial) {
    AudioEndpoint e;
    e.id = EndpointId(flow == eRender ? 0 : 1, serial);
    e.name = name;
    e.flow = flow;
    return e;
}

void SendAudioNotification(bool arrival) { detail::BroadcastDeviceInterface(KSCATEGORY_AUDIO, arrival); }

// Makes an active endpoint of `flow` the default for the roles first..last, then notifies.
bool SetDefaultsFor(EDataFlow flow, ERole first, ERole last, const std::string& id) {
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        AudioEndpoint* e = FindLocked(r, id);
        if (!e || e->flow != flow || e->state != DEVICE_STATE_ACTIVE) return false;
        for (int role = first; role <= last; ++role) r.defaults[FlowIndex(flow)][role] = id;
    }
    SendAudioNotification(true);
    return true;
}

// The machine starts as the default one, without any set-up.
Registry::Registry() : endpoints(DefaultEndpoints()), cameras(DefaultCameras()) { ResetDefaultsLocked(*this); }

}  // namespace

AudioEndpoint MakeMicrophone(const std::string& name, int serial) { return MakeEndpoint(eCapture, name, serial); }

AudioEndpoint MakeSpeaker(const std::string& name, int serial) { return MakeEndpoint(eRender, name, serial); }

// Serial 1 yields "pid_0101" and "1f3c0001" in the path. The description stays unset.
Camera MakeUsbCamera(const std::string& name, int serial) {
    char path[160];
    std::snprintf(path, sizeof(path),
                  "\\\\?\\usb#vid_1d6b&pid_%04x&mi_00#7&1f3c%04x&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9191e70}\\global",
                  0x0100 + serial, serial);
    Camera c;
    c.friendlyName = name;
    c.devicePath = path;
    return c;
}

void ResetDevices() {
    SetAudioEndpoints(DefaultEndpoints());
    SetCameras(DefaultCameras());
}

void SetAudioEndpoints(const std::vector<AudioEndpoint>& endpoints) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.endpoints = endpoints;
    // Has to follow the assignment, as it picks from the new list; earlier choices of default are
    // dropped.
    ResetDefaultsLocked(r);
}

void SetCameras(const std::vector<Camera>& cameras) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.cameras = cameras;
}

void PlugAudioEndpoint(const AudioEndpoint& endpoint) {
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        AudioEndpoint plugged = endpoint;
        // Forced on the copy, whatever state the caller passed in.
        plugged.state = DEVICE_STATE_ACTIVE;
        // A known endpoint is overwritten in place and so keeps its position, which matters when a
        // default is chosen by order.
        if (AudioEndpoint* known = FindLocked(r, endpoint.id)) *known = plugged;
        else r.endpoints.push_back(plugged);
        // Fills vacant roles only. If A was the default and B took over when A was unplugged,
        // plugging A in again leaves B as the default.
        for (std::string& d : r.defaults[FlowIndex(endpoint.flow)]) {
            if (d.empty()) d = endpoint.id;
        }
    }
    SendAudioNotification(true);
}

bool UnplugAudioEndpoint(const std::string& id) {
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        AudioEndpoint* e = FindLocked(r, id);
        if (!e || e->state != DEVICE_STATE_ACTIVE) return false;
        // The record stays findable, and a second unplug of the same id returns false without a
        // notification.
        e->state = DEVICE_STATE_UNPLUGGED;
        std::string next = FirstActiveLocked(r, e->flow, id);
        // Roles are compared one by one, so a role already pointing at another endpoint keeps it.
        for (std::string& d : r.defaults[FlowIndex(e->flow)]) {
            if (d == id) d = next;
        }
    }
    SendAudioNotification(false);
    return true;
}

bool SetDefaultAudioEndpoint(EDataFlow flow, ERole role, const std::string& id) {
    // The role becomes an array index, so values outside the enum are stopped here.
    if (role < eConsole || role > eCommunications) return false;
    return SetDefaultsFor(flow, role, role, id);
}

bool SetDefaultAudioEndpoint(EDataFlow flow, const std::string& id) {
    return SetDefaultsFor(flow, eConsole, eCommunications, id);
}

void PlugCamera(const Camera& camera, int position) {
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // The negative test comes first because the cast would turn -1 into a huge number. With
        // three cameras, position 1 inserts before the second, while 3 appends.
        if (position < 0 || static_cast<std::size_t>(position) >= r.cameras.size()) r.cameras.push_back(camera);
        else r.cameras.insert(r.cameras.begin() + position, camera);
    }
    detail::BroadcastDeviceInterface(KSCATEGORY_VIDEO, true);
}

bool UnplugCamera(const std::string& key) {
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.cameras.begin();
        for (; it != r.cameras.end(); ++it) {
            // An unset optional equals no string, so missing fields cannot match. The search stops
            // at the first hit, so of two cameras sharing a name the earlier one goes.
            if (it->devicePath == key || it->friendlyName == key || it->description == key) break;
        }
        if (it == r.cameras.end()) return false;
        r.cameras.erase(it);
    }
    detail::BroadcastDeviceInterface(KSCATEGORY_VIDEO, false);
    return true;
}

void NotifyDeviceInterface(const GUID& category, bool arrival) { detail::BroadcastDeviceInterface(category, arrival); }

std::vector<AudioEndpoint> AudioEndpoints() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.endpoints;
}

std::optional<AudioEndpoint> FindAudioEndpoint(const std::string& id) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    AudioEndpoint* e = FindLocked(r, id);
    if (!e) return std::nullopt;
    return *e;
}

std::string DefaultAudioEndpoint(EDataFlow flow, ERole role) {
    // Without the flow test, eAll would be answered with the capture default.
    if (role < eConsole || role > eCommunications || (flow != eRender && flow != eCapture)) return "";
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.defaults[FlowIndex(flow)][role];
}

std::vector<Camera> Cameras() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.cameras;
}

// The callback runs with the mutex held and must not call back into the registry, since std::mutex
// is not recursive.
bool UpdateAudioEndpoint(const std::string& id, const std::function<void(AudioEndpoint&)>& change) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    AudioEndpoint* e = FindLocked(r, id);
    if (!e) return false;
    std::string keepId = e->id;
    EDataFlow keepFlow = e->flow;
    change(*e);
    e->id = keepId;  // identity and direction are not changed in place
    e->flow = keepFlow;
    return true;
}

namespace detail {

std::vector<std::string> EndpointIds(EDataFlow flow, DWORD stateMask) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string> ids;
    for (const AudioEndpoint& e : r.endpoints) {
        // The mask is tested bitwise: DEVICE_STATE_ACTIVE | DEVICE_STATE_UNPLUGGED lists endpoints
        // in either state, and a zero mask lists none.
        if ((flow == eAll || e.flow == flow) && (e.state & stateMask)) ids.push_back(e.id);
    }
    return ids;
}

// State check and change share one lock, so the endpoint cannot be unplugged in between. The
// callback must leave id and flow alone, as they are not restored here.
bool UpdateActiveEndpoint(const std::string& id, const std::function<void(AudioEndpoint&)>& change) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    AudioEndpoint* e = FindLocked(r, id);
    if (!e || e->state != DEVICE_STATE_ACTIVE) return false;
    change(*e);
    return true;
}

}  // namespace detail

}  // namespace kivsim
