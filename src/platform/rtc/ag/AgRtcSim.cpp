// The simulated first RTC engine. One engine lives at a time; it has its own event thread and,
// while an audio feed is on, an audio thread. No callback runs under the simulator's lock.
#include "platform/rtc/ag/AgRtcSim.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace agsdk;
using kivsim::rtcsim::JoinArgs;
using kivsim::rtcsim::Text;

// Spelled as words, so journal entries can be compared as text, as in "enableLocalAudio(true)".
std::string B(bool v) { return v ? "true" : "false"; }
std::string I(long long v) { return std::to_string(v); }
// Records only whether a pointer was given. Addresses differ from run to run and would make
// entries impossible to compare.
std::string P(const void* p) { return p ? "ptr" : "null"; }

// Declared ahead because SimState needs the name for its engine pointer. The members of SimControl
// that create or use an engine are instantiated further down, where the class is complete.
class SimEngine;

// The inherited mutex guards the scripts, the peer, the feed and feedOn. The two counters are
// atomic because the audio thread and the video source's calls raise them without that lock.
struct SimState : kivsim::rtcsim::SimControl<SimEngine> {
    kivsim::agsdk::JoinScript join;
    kivsim::agsdk::RelayScript relay;
    kivsim::agsdk::RelayPeer peer;
    kivsim::agsdk::AudioFeed feed;
    // Belongs to the simulator and not to one engine: an engine created while it is set starts its
    // audio thread at once.
    bool feedOn = false;
    std::atomic<uint64_t> framesFed{0};
    std::atomic<uint64_t> framesConsumed{0};
};

// The static is initialised once even if threads race to the first call, and nothing deletes the
// object, so a thread still running during exit finds it intact.
SimState& State() {
    static SimState* state = new SimState;  // outlives every engine, even at process end
    return *state;
}

class Consumer : public IVideoFrameConsumer {
public:
    // Counts the frame and reads none of its pixels, so a test can check that frames arrive but
    // not what they show.
    void consumeRawVideoFrame(const unsigned char*, int, int, int, int, long) override {
        State().framesConsumed.fetch_add(1);
    }
};

// One object serves as engine, media engine and parameter interface. The two release overloads
// differ sharply: release(bool) destroys the object, while release() does nothing and serves both
// secondary interfaces.
class SimEngine : public IRtcEngine, public IMediaEngine, public IRtcEngineParameter {
public:
    SimEngine() { State().alive.fetch_add(1); }

    // The order matters. Forgetting the engine first keeps new control calls from finding it. Both
    // threads are joined and the source is let go before the delete, because all of them use
    // members of this object. Events still queued are dropped, so no handler call follows the
    // return.
    void release(bool sync) override {
        Call("release", B(sync));
        State().Forget(this);
        StopAudioThread();
        // Swapping in null runs onStop and onDispose on the source in use, while the consumer it
        // was given still exists.
        SwapSource(nullptr);
        m_events.Stop();
        State().alive.fetch_sub(1);
        delete this;
    }

    int initialize(const RtcEngineContext& c) override {
        int r = Call("initialize", JoinArgs({P(c.eventHandler), Text(c.appId), P(c.context), I(c.areaCode),
                                             P(c.logConfig.filePath), I(c.logConfig.fileSizeKB), I(c.logConfig.level)}));
        // After a programmed failure the handler is not kept, so events posted to this engine are
        // dropped unless a later initialize succeeds.
        if (r == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_handler = c.eventHandler;
        }
        return r;
    }
    int setChannelMode(int v) override { return Call("setChannelMode", I(v)); }
    int setUserRole(int v) override { return Call("setUserRole", I(v)); }
    int enableVideo() override { return Call("enableVideo"); }
    int disableVideo() override { return Call("disableVideo"); }
    int enableAudio() override { return Call("enableAudio"); }
    int disableAudio() override { return Call("disableAudio"); }
    int enableLocalAudio(bool on) override { return Call("enableLocalAudio", B(on)); }
    int setAudioProfile(int a, int b) override { return Call("setAudioProfile", JoinArgs({I(a), I(b)})); }
    int enableAudioVolumeIndication(int a, int b, bool c) override {
        return Call("enableAudioVolumeIndication", JoinArgs({I(a), I(b), B(c)}));
    }
    int setDefaultMuteAllRemoteAudioStreams(bool m) override { return Call("setDefaultMuteAllRemoteAudioStreams", B(m)); }
    int setDefaultMuteAllRemoteVideoStreams(bool m) override { return Call("setDefaultMuteAllRemoteVideoStreams", B(m)); }

    int joinChannel(const char* token, const char* channelId, const char* info, uid_t uid) override {
        // The journal never holds a token, only whether one was given.
        int r = Call("joinChannel", JoinArgs({token ? "token" : "null", Text(channelId), Text(info), I(uid)}));
        // A programmed failure ends here: the caller gets the code and no event follows.
        if (r != 0) return r;
        kivsim::agsdk::JoinScript script;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            // Copied under the lock, so a script set later does not change the answer to this
            // join, and the lock is free again before anything is posted.
            script = State().join;
        }
        // The event runs after this call has returned, when the caller's pointer may be gone, so
        // the event carries its own string. Null becomes empty text.
        std::string channel = channelId ? channelId : "";
        // A script uid of 0 means the caller's own: joining as 42 reports 42, while a script uid
        // of 7 reports 7.
        uid_t reported = script.uid ? script.uid : uid;
        // An answer that is neither kJoined nor kFailed posts nothing, so the join was accepted
        // but no event tells its outcome.
        if (script.answer == kivsim::agsdk::JoinAnswer::kJoined) {
            PostEvent([channel, reported](IRtcEngineEventHandler& h) { h.onJoinChannelSuccess(channel.c_str(), reported, 10); },
                      script.delayMs);
        } else if (script.answer == kivsim::agsdk::JoinAnswer::kFailed) {
            int reason = script.failReason;
            PostEvent([reason](IRtcEngineEventHandler& h) { h.onConnectionStateChanged(5, reason); }, script.delayMs);
        }
        return 0;
    }
    int leaveChannel() override {
        int r = Call("leaveChannel");
        // Queued behind what is already posted. After a join scripted to answer in 200 ms, an
        // immediate leave is reported after that answer and not before it.
        if (r == 0) PostEvent([](IRtcEngineEventHandler& h) { h.onLeaveChannel(RtcStats{}); });
        return r;
    }
    int leaveSession() override { return Call("leaveSession"); }
    int setVideoEncoderConfiguration(const VideoEncoderConfiguration& c) override {
        return Call("setVideoEncoderConfiguration",
                    JoinArgs({I(c.width), I(c.height), I(c.frameRate), I(c.minFrameRate), I(c.bitrate), I(c.minBitrate),
                              I(c.orientationMode), I(c.degradationPreference), I(c.mirrorMode)}));
    }
    int setupLocalVideo(const VideoCanvas& c) override {
        return Call("setupLocalVideo", JoinArgs({P(c.view), I(c.renderMode), Text(c.channelId), I(c.uid)}));
    }
    int setupRemoteVideo(const VideoCanvas& c) override {
        return Call("setupRemoteVideo", JoinArgs({P(c.view), I(c.renderMode), Text(c.channelId), I(c.uid)}));
    }
    int stopLocalView(bool stop) override { return Call("stopLocalView", B(stop)); }
    int setVoicePreset(int v) override { return Call("setVoicePreset", I(v)); }
    int startWindowShare(view_t w, const Rect& r, const ScreenCaptureParameters& p) override {
        return Call("startWindowShare", JoinArgs({P(w), RectText(r), ParamsText(p)}));
    }
    int startDisplayShare(unsigned id, const Rect& r, const ScreenCaptureParameters& p) override {
        return Call("startDisplayShare", JoinArgs({I(id), RectText(r), ParamsText(p)}));
    }
    int stopScreenShare() override { return Call("stopScreenShare"); }
    int setExternalVideoSource(IVideoSource* source) override {
        int r = Call("setExternalVideoSource", P(source));
        // The journal's result decides first: after a programmed failure the old source stays in
        // place and keeps running.
        if (r == 0) SwapSource(source);
        return r;
    }
    int startRtmpRelay(const char* url) override {
        int r = Call("startRtmpRelay", Text(url));
        if (r != 0) return r;
        kivsim::agsdk::RelayScript script;
        kivsim::agsdk::RelayPeer peer;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            script = State().relay;
            peer = State().peer;
        }
        std::string u = url ? url : "";
        // Posted before either outcome, and the event thread keeps posting order, so a handler
        // sees state 1 ahead of 2 or 4 even with a delay of 0.
        PostEvent([u](IRtcEngineEventHandler& h) { h.onRtmpStreamingStateChanged(u.c_str(), 1, 0); });
        // A peer's start function takes precedence over the relay script, and its result decides
        // the outcome: 0 gives state 2, any other value gives state 4 with that value as the
        // error. It runs on the event thread, so later events wait until it returns.
        if (peer.start) {
            PostEvent([u, peer](IRtcEngineEventHandler& h) {
                int error = peer.start(u);
                h.onRtmpStreamingStateChanged(u.c_str(), error == 0 ? 2 : 4, error);
            });
        } else if (script.fail) {
            // The script was copied into the event, so its error is the one in force when the
            // relay was started.
            PostEvent([u, script](IRtcEngineEventHandler& h) { h.onRtmpStreamingStateChanged(u.c_str(), 4, script.error); },
                      script.delayMs);
        } else {
            PostEvent([u](IRtcEngineEventHandler& h) { h.onRtmpStreamingStateChanged(u.c_str(), 2, 0); }, script.delayMs);
        }
        return 0;
    }
    int stopRtmpRelay(const char* url) override {
        int r = Call("stopRtmpRelay", Text(url));
        std::string u = url ? url : "";
        kivsim::agsdk::RelayPeer peer;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            peer = State().peer;
        }
        // A programmed failure leaves the peer untouched and posts no state change.
        if (r == 0) {
            PostEvent([u, peer](IRtcEngineEventHandler& h) {
                // The stop function may be unset even when start is set; state 0 is reported
                // either way, after the peer has finished stopping.
                if (peer.stop) peer.stop(u);
                h.onRtmpStreamingStateChanged(u.c_str(), 0, 0);
            });
        }
        return r;
    }
    int addRelayUrl(const char* url, bool t) override { return Call("addRelayUrl", JoinArgs({Text(url), B(t)})); }
    int removeRelayUrl(const char* url) override { return Call("removeRelayUrl", Text(url)); }
    int setRelayLayout(const RelayLayout& l) override {
        std::string users;
        // Null users or a count of 0 adds nothing. One user 7 filling a 360 by 640 layout gives
        // "360, 640, 1 [7, 0, 0, 360, 640]".
        for (unsigned i = 0; l.users && i < l.userCount; ++i) {
            const RelayUser& u = l.users[i];
            users += " [" + JoinArgs({I(u.uid), I(u.x), I(u.y), I(u.width), I(u.height)}) + "]";
        }
        return Call("setRelayLayout", JoinArgs({I(l.width), I(l.height), I(l.userCount)}) + users);
    }
    int queryInterface(int id, void** out) override {
        // Recorded before out is checked, so a call with a null out shows in the journal too.
        int r = Call("queryInterface", I(id));
        if (!out) return -2;
        *out = nullptr;
        if (r != 0) return r;
        // The casts are needed because the bases of this object lie at different addresses.
        // Storing plain this would give the caller a pointer to the wrong base once it casts the
        // void pointer back.
        if (id == kIidMediaEngine) *out = static_cast<IMediaEngine*>(this);
        else if (id == kIidRtcEngineParameter) *out = static_cast<IRtcEngineParameter*>(this);
        else return -2;
        return 0;
    }
    int enableLocalVideo(bool on) override { return Call("enableLocalVideo", B(on)); }
    int muteLocalAudioStream(bool m) override { return Call("muteLocalAudioStream", B(m)); }
    int muteLocalVideoStream(bool m) override { return Call("muteLocalVideoStream", B(m)); }
    int muteRemoteAudioStream(uid_t uid, bool m) override { return Call("muteRemoteAudioStream", JoinArgs({I(uid), B(m)})); }
    int muteRemoteVideoStream(uid_t uid, bool m) override { return Call("muteRemoteVideoStream", JoinArgs({I(uid), B(m)})); }
    int enableWebSdkInteroperability(bool on) override { return Call("enableWebSdkInteroperability", B(on)); }

    // Media engine.
    int registerAudioFrameObserver(IAudioFrameObserver* observer) override {
        // Clearing the observer waits on the audio mutex, so once this returns no frame is inside
        // the old one and it may be destroyed. An observer must not call this from OnAudioFrame,
        // as its own thread already holds that mutex.
        int r = Call("registerAudioFrameObserver", P(observer));
        if (r == 0) {
            std::lock_guard<std::mutex> lock(m_audioMutex);  // waits for a frame being delivered
            m_audioObserver = observer;
        }
        return r;
    }
    int registerVideoFrameObserver(IVideoFrameObserver* observer) override {
        int r = Call("registerVideoFrameObserver", P(observer));
        if (r == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_videoObserver = observer;
        }
        return r;
    }
    // Media engine and parameter interface: the engine itself stays.
    void release() override {}

    // Parameter interface.
    int setBool(const char* k, bool v) override { return Call("setBool", JoinArgs({Text(k), B(v)})); }
    int setInt(const char* k, int v) override { return Call("setInt", JoinArgs({Text(k), I(v)})); }
    int setString(const char* k, const char* v) override { return Call("setString", JoinArgs({Text(k), Text(v)})); }
    int setObject(const char* k, const char* v) override { return Call("setObject", JoinArgs({Text(k), Text(v)})); }

    // Control side.
    void PostEvent(std::function<void(IRtcEngineEventHandler&)> fn, int delayMs = 0) {
        // The handler is looked up when the event runs, not when it is posted, so an event queued
        // before a second initialize goes to the new handler. Capturing this is sound because
        // release joins the event thread before deleting the engine.
        m_events.Post(
            [this, fn] {
                IRtcEngineEventHandler* handler;
                {
                    // Held just for the read. The handler may call back into the engine, and
                    // methods such as setExternalVideoSource take the same mutex.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    handler = m_handler;
                }
                if (handler) fn(*handler);
            },
            delayMs);
    }
    bool HasHandler() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handler != nullptr;
    }
    bool Drain() { return m_events.Drain(); }
    void* VideoObserver() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_videoObserver;
    }
    bool HasAudioObserver() {
        std::lock_guard<std::mutex> lock(m_audioMutex);
        return m_audioObserver != nullptr;
    }
    bool Deliver(AudioFrame& frame) {
        // Kept locked through the callback, unlike the event path, so that changing the observer
        // waits for the frame to finish. It is not the simulator's shared lock, so control calls
        // that need just that one go on.
        std::lock_guard<std::mutex> lock(m_audioMutex);
        if (!m_audioObserver) return false;
        m_audioObserver->OnAudioFrame(frame);
        return true;
    }
    bool VideoSourceStarted() {
        // Answers whether a source is installed; SwapSource sets the pointer before it calls
        // onInitialize and onStart.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_source != nullptr;
    }
    void StartAudioThread() {
        // The old thread has to be joined before the flag is cleared, or its loop would carry on.
        // Assigning over a thread that is still joinable would also end the process.
        StopAudioThread();
        m_audioStop.store(false);
        m_audioThread = std::thread([this] { AudioLoop(); });
    }
    void StopAudioThread() {
        // The loop checks the flag once per frame, so the join takes about one 10 ms step plus any
        // callback in progress. Calling this with no thread running does nothing, which lets
        // release and a restart call it freely.
        m_audioStop.store(true);
        if (m_audioThread.joinable()) m_audioThread.join();
    }

private:
    int Call(const std::string& op, const std::string& args = std::string()) { return State().journal.Call(op, args); }
    static std::string RectText(const Rect& r) { return "{" + JoinArgs({I(r.x), I(r.y), I(r.width), I(r.height)}) + "}"; }
    static std::string ParamsText(const ScreenCaptureParameters& p) {
        return "{" + JoinArgs({I(p.width), I(p.height), I(p.frameRate), I(p.bitrate), B(p.captureMouseCursor),
                               B(p.windowFocus), I(p.excludeWindowCount)}) + "}";
    }
    // The source in use is stopped and disposed before another takes its place.
    void SwapSource(IVideoSource* source) {
        IVideoSource* old;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The pointers are exchanged under the lock and the sources are called after it, so a
            // source may call the engine from its own callbacks.
            old = m_source;
            m_source = source;
        }
        // Setting the source already in use does not restart it, and null over null does nothing.
        if (old == source) return;
        if (old) {
            old->onStop();
            old->onDispose();
        }
        if (source) {
            // The source gets its consumer before it starts, so it has somewhere to push its first
            // frame.
            source->onInitialize(&m_consumer);
            source->onStart();
        }
    }
    void AudioLoop() {
        // The settings are read once per thread; a changed feed takes effect through a restart,
        // which StartAudioFeed does.
        kivsim::agsdk::AudioFeed feed;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            feed = State().feed;
        }
        // 10 ms of audio per channel: 48000 Hz gives 480 samples and 44100 Hz gives 441. With 2
        // channels at 48000 Hz the buffer holds 960 values.
        const int samples = feed.sampleRate / 100;
        std::vector<short> pcm(static_cast<size_t>(samples) * feed.channels);
        // Lives outside the frame loop so that the tone runs on from one frame to the next;
        // starting at 0 each time would put a jump at frame edges.
        double phase = 0;
        // Radians per sample. A 480 Hz tone at 48000 Hz advances by a hundredth of a turn, so one
        // period takes 100 samples.
        const double step = 2 * M_PI * feed.toneHz / feed.sampleRate;
        auto next = std::chrono::steady_clock::now();
        while (!m_audioStop.load()) {
            for (int i = 0; i < samples; ++i) {
                // The amplitude must stay within the 16-bit range, at most 32767, as the
                // conversion does not clamp.
                short v = static_cast<short>(feed.amplitude * std::sin(phase));
                phase += step;
                // Writes the same value to all channels, interleaved: with 2 channels, sample 1
                // goes to positions 2 and 3.
                for (int c = 0; c < feed.channels; ++c) pcm[static_cast<size_t>(i) * feed.channels + c] = v;
            }
            AudioFrame frame;
            frame.samples = samples;
            frame.channels = feed.channels;
            frame.samplesPerSec = feed.sampleRate;
            frame.buffer = pcm.data();
            // Counts frames an observer received. With none registered the tone still advances,
            // but the count stands still.
            if (Deliver(frame)) State().framesFed.fetch_add(1);
            // Advances from the previous deadline and not from the current time, so the time spent
            // in callbacks does not add up. After a slow callback the next frames follow at once
            // until the schedule is caught up.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    // Guards the handler, the video observer and the source pointer, and is released before any of
    // them is called.
    std::mutex m_mutex;
    IRtcEngineEventHandler* m_handler = nullptr;
    IVideoFrameObserver* m_videoObserver = nullptr;
    IVideoSource* m_source = nullptr;
    Consumer m_consumer;
    // Separate from m_mutex because it is held while the observer runs; a slow audio callback
    // therefore does not hold up the event thread's look at the handler.
    std::mutex m_audioMutex;
    IAudioFrameObserver* m_audioObserver = nullptr;
    std::atomic<bool> m_audioStop{true};
    std::thread m_audioThread;
    // Declared last, so it is destroyed first, while the members its tasks use still exist.
    kivsim::rtcsim::EventThread m_events;
};

// The return type comes from what fn would give for an engine pointer; that null call is examined
// by the compiler and not run. Since none has the same type, callers whose work has no result
// return a dummy 0.
template <class Fn>
auto WithEngine(Fn fn, decltype(fn(nullptr)) none) {
    return State().WithLive(fn, none);
}

}  // namespace

namespace agsdk {

IRtcEngine* createRtcEngine() {
    SimEngine* engine = State().Create("createRtcEngine");
    if (!engine) return nullptr;
    // Read under the lock but acted on after it, because the audio thread takes the same lock to
    // copy its settings. This is how a feed switched on before the engine existed reaches it.
    bool feedOn;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        feedOn = State().feedOn;
    }
    if (feedOn) engine->StartAudioThread();
    return engine;
}

}  // namespace agsdk

namespace kivsim::agsdk {

void Reset() {
    // Must come before the lock: StopAudioFeed takes the same mutex, which cannot be locked twice
    // by one thread. With the audio thread joined, the frame counter is not raised again after it
    // is zeroed. A live engine stays alive and keeps its handler and observers.
    StopAudioFeed();
    std::lock_guard<std::mutex> lock(State().mutex);
    State().journal.Reset();
    State().factoryFails = false;
    State().join = JoinScript{};
    State().relay = RelayScript{};
    State().peer = RelayPeer{};
    State().feed = AudioFeed{};
    State().framesFed.store(0);
    State().framesConsumed.store(0);
}

void SetFactoryFails(bool fails) { State().SetFactoryFails(fails); }

rtcsim::CallJournal& Journal() { return State().journal; }

void SetJoinScript(const JoinScript& script) {
    // Applies to joins made from now on; a join already accepted has its own copy and answers by
    // the earlier script.
    std::lock_guard<std::mutex> lock(State().mutex);
    State().join = script;
}

void SetRelayScript(const RelayScript& script) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().relay = script;
}

void SetRelayPeer(const RelayPeer& peer) {
    // Starts and stops copy the peer when they are called, so a relay started with one peer and
    // stopped after a change calls the new peer's stop.
    std::lock_guard<std::mutex> lock(State().mutex);
    State().peer = peer;
}

bool Emit(std::function<void(::agsdk::IRtcEngineEventHandler&)> fn) {
    return WithEngine(
        [&](SimEngine* e) {
            // False means no live engine or no handler to receive the event. True means it was
            // queued, not that it ran; call Drain before checking its effect.
            if (!e->HasHandler()) return false;
            e->PostEvent(std::move(fn));
            return true;
        },
        false);
}

bool Drain() {
    // With no engine there is nothing to wait for, so the answer is true. False means the live
    // engine's queue did not empty within the default 5 seconds.
    return WithEngine([](SimEngine* e) { return e->Drain(); }, true);
}

// Counts engines from construction until release has joined their threads, so it can still be 1
// when the control calls no longer find a live engine.
int EnginesAlive() { return State().alive.load(); }

void StartAudioFeed(const AudioFeed& feed) {
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().feed = feed;
        State().feedOn = true;
    }
    // Run after the lock is gone. A restart joins the old audio thread, which may itself be
    // waiting for that lock to read the feed, so holding it here could block both for good.
    WithEngine(
        [](SimEngine* e) {
            e->StartAudioThread();
            return 0;
        },
        0);
}

void StopAudioFeed() {
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        // Cleared before the thread is stopped, so an engine created from here on does not start a
        // feed of its own.
        State().feedOn = false;
    }
    WithEngine(
        [](SimEngine* e) {
            e->StopAudioThread();
            return 0;
        },
        0);
}

uint64_t AudioFramesFed() { return State().framesFed.load(); }

bool DeliverAudioFrame(::agsdk::AudioFrame& frame) {
    // Runs the observer on the calling thread, with the caller's own frame, so changes the
    // observer makes are visible on return. These frames are not added to AudioFramesFed. False
    // means no engine or no observer.
    return WithEngine([&](SimEngine* e) { return e->Deliver(frame); }, false);
}

bool HasAudioObserver() {
    return WithEngine([](SimEngine* e) { return e->HasAudioObserver(); }, false);
}

void* VideoObserver() {
    // Gives the observer's address as an IVideoFrameObserver pointer. For a class with several
    // bases, convert the expected object to that type before comparing.
    return WithEngine([](SimEngine* e) { return e->VideoObserver(); }, static_cast<void*>(nullptr));
}

uint64_t VideoFramesConsumed() { return State().framesConsumed.load(); }

bool VideoSourceStarted() {
    return WithEngine([](SimEngine* e) { return e->VideoSourceStarted(); }, false);
}

}  // namespace kivsim::agsdk
