/*
 * Maps number tokens to callbacks, so that an event sent with a token whose owner has left ends in
 * a failed lookup instead of a call into a dead object. Registering, removing and delivering share
 * one registry, whose mutex is held for the map work only.
 */
#include "framework/AVPlay/PlayEventRelay.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/SyncCallback.h"

namespace {

using Target = SyncCallback<void(int)>;

struct Registry {
    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<Target>> targets;
    uintptr_t next = 1;
};

Registry& Instance() {
    static Registry registry;
    return registry;
}

}  // namespace

void* CPlayEventRelay::Register(std::function<void(int)> fn) {
    auto target = std::make_shared<Target>();
    target->Set(std::move(fn));
    Registry& registry = Instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Counting starts at 1, so the first token is not a null pointer; the pointer only carries the
    // number and is never dereferenced.
    const uintptr_t token = registry.next++;
    registry.targets.emplace(token, std::move(target));
    return reinterpret_cast<void*>(token);
}

void CPlayEventRelay::Unregister(void* token) {
    std::shared_ptr<Target> target;
    {
        Registry& registry = Instance();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.targets.find(reinterpret_cast<uintptr_t>(token));
        if (it == registry.targets.end()) return;
        target = std::move(it->second);
        registry.targets.erase(it);
    }
    // Done outside the registry's mutex: this waits for a running delivery, whose callback may
    // itself use the registry.
    target->Reset();
}

void CPlayEventRelay::Deliver(int event, void* token) {
    std::shared_ptr<Target> target;
    {
        Registry& registry = Instance();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.targets.find(reinterpret_cast<uintptr_t>(token));
        if (it == registry.targets.end()) return;
        target = it->second;
    }
    (*target)(event);
}
