// The simulated second RTC engine: one engine at a time, with its own event thread. No callback
// runs under the simulator's lock.
#include "platform/rtc/pn/PnRtcSim.h"

#include <atomic>
#include <mutex>

namespace {

using namespace pnsdk;
using kivsim::rtcsim::JoinArgs;
using kivsim::rtcsim::Text;

std::string B(bool v) { return v ? "true" : "false"; }
std::string I(long long v) { return std::to_string(v); }
std::string U(unsigned long long v) { return std::to_string(v); }
// An address differs from run to run, so the journal records only whether a pointer was given.
// That keeps entries comparable with fixed text.
std::string P(const void* p) { return p ? "ptr" : "null"; }
// The braces keep the four values together as one argument inside a longer list.
std::string Profile(const VideoProfile& p) {
    return "{" + JoinArgs({I(p.resolution), B(p.mirror), I(p.scaling), B(p.preview)}) + "}";
}

class SimEngine;

// Process-wide state behind the control functions and the engine: the shared control part supplies
// the journal, the mutex, the factory switch and the count of live engines, and this adds the join
// script.
struct SimState : kivsim::rtcsim::SimControl<SimEngine> {
    // Read and written under the inherited `mutex`, because a test may set it while another thread
    // joins.
    kivsim::pnsdk::JoinScript join;
};

// The object is never deleted, so no static destructor can take the journal or the mutex from an
// engine still running at process exit.
SimState& State() {
    static SimState* state = new SimState;  // outlives every engine
    return *state;
}

// Journals one operation and passes on the journal's answer as that operation's result. Callers
// that keep state therefore test for 0 first.
int Call(const std::string& op, const std::string& args = std::string()) { return State().journal.Call(op, args); }

class SimAudioDevices : public AudioDeviceManager {
public:
    int setRecordDevice(const char* id) override { return Call("setRecordDevice", Text(id)); }
    int setPlayoutDevice(const char* id) override { return Call("setPlayoutDevice", Text(id)); }
    int startLoopback(const char* m, const char* s) override { return Call("startLoopback", JoinArgs({Text(m), Text(s)})); }
    int stopLoopback() override { return Call("stopLoopback"); }
};

class SimVideoDevices : public VideoDeviceManager {
public:
    int setCaptureDevice(const char* id) override { return Call("setCaptureDevice", Text(id)); }
    int startPreview(const char* id, void* w, const VideoProfile& p) override {
        return Call("startPreview", JoinArgs({Text(id), P(w), Profile(p)}));
    }
    int stopPreview(const char* id) override { return Call("stopPreview", Text(id)); }
};

class SimEngine : public Engine {
public:
    // Paired with the decrement in destroy(); EnginesAlive() reads this count.
    SimEngine() { State().alive.fetch_add(1); }

    // The order matters. Forget comes first so that the control functions no longer find this
    // engine, then the event thread stops while the members its events use still exist. Queued
    // events hold a plain `this`, so deleting before Stop would leave them a dangling pointer.
    void destroy() override {
        Call("destroy");
        State().Forget(this);
        m_events.Stop();
        State().alive.fetch_sub(1);
        delete this;
    }
    // The callback is stored only when the journal answers 0. A failed call leaves the previous
    // pointer, null on a new engine, and with null no event can be posted.
    int initialize(const EngineConfig& c) override {
        int r = Call("initialize", JoinArgs({P(c.callback), Text(c.appId), Text(c.server), I(c.videoHwAcceleration),
                                             I(c.audioAec), I(c.audioAgc)}));
        if (r == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_callback = c.callback;
        }
        return r;
    }
    // Only a value known to be a 4-byte int is read; otherwise the size alone is journaled. Option
    // 16 pointing at the int 3 gives the arguments 16 and 3, while option 0 with 8 bytes gives 0
    // and "size 8".
    int setOption(int option, const void* value, size_t size) override {
        std::string v = "size " + I(static_cast<long long>(size));
        if (option == kOptionVoiceChanger && value && size == 4) v = I(*static_cast<const int*>(value));
        return Call("setOption", JoinArgs({I(option), v}));
    }
    int setAudioIndication(AudioIndication* indication, int interval) override {
        int r = Call("setAudioIndication", JoinArgs({P(indication), I(interval)}));
        if (r == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_indication = indication;
        }
        return r;
    }
    // Null is accepted and removes the observer; statistics events already queued are then dropped
    // when their turn comes.
    int setMediaStatsObserver(MediaStatsObserver* observer) override {
        int r = Call("setMediaStatsObserver", P(observer));
        if (r == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stats = observer;
        }
        return r;
    }
    // Journals the request, then schedules the scripted confirmation. Without a registered
    // callback Post refuses the event, and the join still answers 0 with no confirmation to
    // follow.
    int joinChannel(const char* token, const char* channelId, UserId uid, const ChannelConfig& c) override {
        // The journal never holds a token, only whether one was given.
        int r = Call("joinChannel", JoinArgs({token && *token ? "token" : "empty", Text(channelId), U(uid),
                                              I(c.mode), I(c.serviceFlags), B(c.autoSubscribe), Text(c.userName)}));
        if (r != 0) return r;
        kivsim::pnsdk::JoinScript script;
        {
            // Copies the script so that the state lock is released before Post takes the engine's
            // own lock.
            std::lock_guard<std::mutex> lock(State().mutex);
            script = State().join;
        }
        if (script.answer) {
            int result = script.result;
            // The result is captured by value: the local script is gone when a delayed event runs,
            // and a later SetJoinScript must not change a join already under way.
            Post([result](Callback& cb) { cb.onChannelJoinConfirm(result); }, script.delayMs);
        }
        return 0;
    }
    int leaveChannel() override { return Call("leaveChannel"); }
    // Not journaled, unlike the operations. The pointer leads to a member, so it is valid as long
    // as the engine is.
    AudioDeviceManager* audioDeviceManager() override { return &m_audio; }
    VideoDeviceManager* videoDeviceManager() override { return &m_video; }
    int startAudio() override { return Call("startAudio"); }
    int stopAudio() override { return Call("stopAudio"); }
    int startVideo(void* view, const VideoProfile& p) override { return Call("startVideo", JoinArgs({P(view), Profile(p)})); }
    int stopVideo() override { return Call("stopVideo"); }
    int setScreenSource(int kind, intptr_t source) override {
        return Call("setScreenSource", JoinArgs({I(kind), I(static_cast<long long>(source))}));
    }
    int startScreen() override { return Call("startScreen"); }
    int stopScreen() override { return Call("stopScreen"); }
    int muteAudio() override { return Call("muteAudio"); }
    int unmuteAudio() override { return Call("unmuteAudio"); }
    int muteVideo() override { return Call("muteVideo"); }
    int unmuteVideo() override { return Call("unmuteVideo"); }
    int muteScreen() override { return Call("muteScreen"); }
    int subscribeAudio(UserId uid) override { return Call("subscribeAudio", U(uid)); }
    int unsubscribeAudio(UserId uid) override { return Call("unsubscribeAudio", U(uid)); }
    int subscribeVideo(UserId uid, void* view, const VideoProfile& p) override {
        return Call("subscribeVideo", JoinArgs({U(uid), P(view), Profile(p)}));
    }
    int unsubscribeVideo(UserId uid) override { return Call("unsubscribeVideo", U(uid)); }
    int subscribeScreen(UserId uid, void* view) override { return Call("subscribeScreen", JoinArgs({U(uid), P(view)})); }
    int unsubscribeScreen(UserId uid) override { return Call("unsubscribeScreen", U(uid)); }

    // Queues `fn` for whichever interface `member` points at. The pointer is checked now for the
    // return value and read again when the event runs, since it may be replaced or cleared in
    // between. An event can thus be accepted and still be dropped.
    template <class T>
    bool PostTo(T* SimEngine::*member, std::function<void(T&)> fn, int delayMs = 0) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!(this->*member)) return false;
        }
        m_events.Post(
            [this, member, fn] {
                T* target;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    target = this->*member;
                }
                // Runs after the lock is released, so the receiver may call setMediaStatsObserver
                // or another method that takes m_mutex without deadlock.
                if (target) fn(*target);
            },
            delayMs);
        return true;
    }
    bool Post(std::function<void(Callback&)> fn, int delayMs = 0) { return PostTo(&SimEngine::m_callback, fn, delayMs); }
    bool PostStats(std::function<void(MediaStatsObserver&)> fn) { return PostTo(&SimEngine::m_stats, fn); }
    bool PostLevel(const AudioLevel& level) {
        // T is named explicitly because it can't be deduced from a lambda. The level is copied, as
        // the caller's record may be gone when the event runs.
        return PostTo<AudioIndication>(&SimEngine::m_indication, [level](AudioIndication& a) { a.onAudioLevel(level); });
    }
    bool Drain() { return m_events.Drain(); }

private:
    // Guards the three registered pointers, which callers set and the event thread reads.
    std::mutex m_mutex;
    Callback* m_callback = nullptr;
    MediaStatsObserver* m_stats = nullptr;
    AudioIndication* m_indication = nullptr;
    SimAudioDevices m_audio;
    SimVideoDevices m_video;
    // Declared last and so destroyed first, ahead of the mutex and pointers that its events use.
    kivsim::rtcsim::EventThread m_events;
};

template <class Fn>
bool WithEngine(Fn fn) {
    return State().WithLive(fn, false);
}

}  // namespace

namespace pnsdk {

Engine* createEngine() { return State().Create("createEngine"); }

const char* getSdkVersion() { return "sim-1.0"; }

}  // namespace pnsdk

namespace kivsim::pnsdk {

// Leaves a live engine, its registered interfaces and its queued events alone, so a confirmation
// scheduled before the reset can still arrive with its old result.
void Reset() {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().journal.Reset();
    State().factoryFails = false;
    State().join = JoinScript{};
}

void SetFactoryFails(bool fails) { State().SetFactoryFails(fails); }

rtcsim::CallJournal& Journal() { return State().journal; }

// Takes effect for joins made afterwards; joinChannel has already copied the script for earlier
// ones.
void SetJoinScript(const JoinScript& script) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().join = script;
}

// True means that the event was queued, not that `fn` has run. Whatever `fn` captures by reference
// must stay alive until then.
bool Emit(std::function<void(::pnsdk::Callback&)> fn) {
    return WithEngine([&](SimEngine* e) { return e->Post(fn); });
}
bool EmitStats(std::function<void(::pnsdk::MediaStatsObserver&)> fn) {
    return WithEngine([&](SimEngine* e) { return e->PostStats(fn); });
}
bool EmitAudioLevel(const ::pnsdk::AudioLevel& level) {
    return WithEngine([&](SimEngine* e) { return e->PostLevel(level); });
}
bool Drain() {
    return State().WithLive([](SimEngine* e) { return e->Drain(); }, true);
}
int EnginesAlive() { return State().alive.load(); }

}  // namespace kivsim::pnsdk
