// The first RTC engine's interface as our bridge calls it: the engine, its event handler, the
// media engine with its frame observers, the parameter interface and the external video source.
// Every engine operation answers an int, 0 for success. The engine behind it is simulated
// (AgRtcSim.h is its control side).
#pragma once

#include <cstdint>

namespace agsdk {

using view_t = void*;
using uid_t = unsigned int;

// An all-zero rectangle unless the caller fills it. The simulator journals it as {x, y, width,
// height}, so a 640 by 480 area at 10, 20 reads {10, 20, 640, 480}.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The simulated engine hands onLeaveChannel a default-made one, so the counters read 0 there
// however long the channel was in use.
struct RtcStats {
    unsigned duration = 0;
    unsigned txBytes = 0;
    unsigned rxBytes = 0;
};

struct LocalVideoStats {
    int sentFrameRate = 0;
    int sentBitrate = 0;
    int encodedWidth = 0;
    int encodedHeight = 0;
    unsigned short txPacketLossRate = 0;
};

struct RemoteVideoStats {
    uid_t uid = 0;
    int width = 0;
    int height = 0;
    int receivedBitrate = 0;
    int packetLossRate = 0;
};

struct LocalAudioStats {
    int numChannels = 0;
    int sentSampleRate = 0;
    int sentBitrate = 0;
    unsigned short txPacketLossRate = 0;
};

struct RemoteAudioStats {
    uid_t uid = 0;
    int quality = 0;
    int networkTransportDelay = 0;
    int jitterBufferDelay = 0;
    int audioLossRate = 0;
};

struct AudioVolumeInfo {
    uid_t uid = 0;
    unsigned volume = 0;
};

// Events of the engine, delivered on its own thread. Every default does nothing.
class IRtcEngineEventHandler {
public:
    // Lets a handler be deleted through this base. The simulated engine keeps a plain pointer to
    // the handler and does not delete it, so ownership stays with whoever passed it to initialize.
    virtual ~IRtcEngineEventHandler() = default;
    virtual void onError(int, const char*) {}
    // The simulated engine passes text owned by the posted event, valid for the length of this
    // call; a handler that keeps the channel name must copy it.
    virtual void onJoinChannelSuccess(const char*, uid_t, int) {}
    virtual void onRejoinChannelSuccess(const char*, uid_t, int) {}
    virtual void onLeaveChannel(const RtcStats&) {}
    virtual void onUserJoined(uid_t, int) {}
    virtual void onUserOffline(uid_t, int) {}
    virtual void onLastmileQuality(int) {}
    virtual void onConnectionInterrupted() {}
    virtual void onConnectionLost() {}
    virtual void onApiCallExecuted(int, const char*, const char*) {}
    virtual void onLocalVideoStats(const LocalVideoStats&) {}
    virtual void onRemoteVideoStats(const RemoteVideoStats&) {}
    virtual void onLocalAudioStats(const LocalAudioStats&) {}
    virtual void onRemoteAudioStats(const RemoteAudioStats&) {}
    virtual void onRemoteAudioStateChanged(uid_t, int, int, int) {}
    // The two local media state events: (source, error, new state).
    virtual void onLocalMediaState1(void*, int, int) {}
    virtual void onLocalMediaState2(void*, int, int) {}
    virtual void onAudioVolumeIndication(const AudioVolumeInfo*, unsigned, int) {}
    virtual void onVideoStopped() {}
    virtual void onFirstLocalVideoFrame(int, int, int) {}
    virtual void onFirstLocalVideoFramePublished(int) {}
    virtual void onFirstRemoteVideoDecoded(uid_t, int, int, int) {}
    virtual void onFirstRemoteVideoFrame(uid_t, int, int, int) {}
    virtual void onUserMuteAudio(uid_t, bool) {}
    virtual void onUserMuteVideo(uid_t, bool) {}
    virtual void onUserEnableVideo(uid_t, bool) {}
    virtual void onAudioDeviceStateChanged(const char*, int, int) {}
    virtual void onCameraReady() {}
    virtual void onFirstRemoteAudioDecoded(uid_t, int) {}
    virtual void onRemoteVideoStateChanged(uid_t, int, int, int) {}
    virtual void onFirstLocalAudioFramePublished(int) {}
    // The simulated relay reports state 1 right after a start is accepted, then 2 when it
    // succeeded or 4 with the error when it did not, and 0 after a stop.
    virtual void onRtmpStreamingStateChanged(const char*, int, int) {}
    virtual void onRtmpStreamingEvent(const char*, int) {}
    // A scripted join failure arrives here as state 5 with the script's reason. By then
    // joinChannel has already answered 0, so its result alone does not tell whether the join
    // worked.
    virtual void onConnectionStateChanged(int, int) {}
};

struct LogConfig {
    const char* filePath = nullptr;
    int fileSizeKB = -1;
    int level = 1;
};

// Holds borrowed pointers. The handler must stay alive until release(bool) returns, because events
// run on the engine's thread up to the moment that thread is joined.
struct RtcEngineContext {
    IRtcEngineEventHandler* eventHandler = nullptr;
    const char* appId = nullptr;
    void* context = nullptr;
    int areaCode = -1;
    LogConfig logConfig;
};

struct VideoEncoderConfiguration {
    int width = 640;
    int height = 480;
    int frameRate = 15;
    int minFrameRate = -1;
    int bitrate = 0;
    int minBitrate = -1;
    int orientationMode = 0;
    int degradationPreference = 0;
    int mirrorMode = 2;
};

struct VideoCanvas {
    view_t view = nullptr;
    int renderMode = 2;
    // Stored inline, so a copied canvas carries its own channel name. It is read as a C string: at
    // most 63 characters and a terminating zero.
    char channelId[64] = {};
    uid_t uid = 0;
};

struct ScreenCaptureParameters {
    int width = 1920;
    int height = 1080;
    int frameRate = 5;
    int bitrate = 0;
    bool captureMouseCursor = true;
    bool windowFocus = false;
    // Goes together with excludeWindowCount, which tells how many entries the caller's array
    // holds.
    view_t* excludeWindowList = nullptr;
    int excludeWindowCount = 0;
};

struct RelayUser {
    uid_t uid = 0;
    int x = 0, y = 0, width = 0, height = 0;
    int zOrder = 1;
    double alpha = 1.0;
};

struct RelayLayout {
    int width = 360;
    int height = 640;
    int videoBitrate = 400;
    int videoFrameRate = 15;
    bool lowLatency = false;
    int videoGop = 30;
    int videoCodecProfile = 100;
    unsigned backgroundColor = 0;
    // Must not exceed the length of the array behind users; the simulator reads that many entries,
    // or none when users is null.
    unsigned userCount = 0;
    RelayUser* users = nullptr;
    const char* userConfigExtraInfo = nullptr;
    int audioSampleRate = 48000;
    int audioBitrate = 48;
    int audioChannels = 1;
};

// A frame handed to the audio observer: 16-bit interleaved PCM.
struct AudioFrame {
    int type = 0;
    // The buffer holds samples times channels values of bytesPerSample bytes. With 480 samples, 2
    // channels and 2 bytes that is 1920 bytes, 10 ms at 48000 Hz.
    int samples = 0;          // per channel
    int bytesPerSample = 2;
    int channels = 1;
    int samplesPerSec = 48000;
    // Borrowed for the length of the callback. The simulated feed writes its next frame into the
    // same memory, so an observer that keeps audio must copy it.
    void* buffer = nullptr;
    int64_t renderTimeMs = 0;
    int avsyncType = 0;
};

// The simulated engine calls OnAudioFrame from its audio thread or from the thread that delivers a
// frame by hand, not from the event thread, so data shared with event handlers needs its own
// locking.
class IAudioFrameObserver {
public:
    virtual ~IAudioFrameObserver() = default;
    // The local (recorded) audio, 10 ms per call.
    virtual bool OnAudioFrame(AudioFrame& frame) = 0;
    // The simulated engine raises none of the playback callbacks, but they are pure, so an
    // observer has to define them to be constructible.
    virtual bool OnPlaybackAudioFrame(AudioFrame& frame) = 0;
    virtual bool OnMixedAudioFrame(AudioFrame& frame) = 0;
    virtual bool OnPlaybackAudioFrameOfUser(unsigned uid, AudioFrame& frame) = 0;
    virtual bool WantsMultipleChannelFrames() { return false; }
    virtual bool OnPlaybackAudioFrameOfUserEx(const char*, unsigned, AudioFrame&) { return true; }
};

// The host's own video observer: the bridge only passes it through.
class IVideoFrameObserver {
public:
    virtual ~IVideoFrameObserver() = default;
};

class IVideoFrameConsumer {
public:
    virtual ~IVideoFrameConsumer() = default;
    // format 1 is planar YUV 4:2:0.
    virtual void consumeRawVideoFrame(const unsigned char* buffer, int format, int width, int height, int rotation,
                                      long timestamp) = 0;
};

// The simulated engine drives a source in a fixed order: onInitialize, onStart, and once it is
// replaced, removed or the engine is released, onStop and then onDispose. It does not delete the
// source.
class IVideoSource {
public:
    virtual ~IVideoSource() = default;
    // The consumer belongs to the engine. A source may push frames into it from here until
    // onDispose and must drop the pointer then, as the engine may be destroyed right after.
    virtual bool onInitialize(IVideoFrameConsumer* consumer) = 0;
    virtual void onDispose() = 0;
    virtual bool onStart() = 0;
    virtual void onStop() = 0;
    virtual int getProtocol() = 0;
    virtual int getBufferType() = 0;
    virtual int getVideoCaptureType() = 0;
};

class IMediaEngine {
public:
    // Null takes the observer away. The simulated engine returns after any frame in delivery has
    // finished, so the old observer can be destroyed once this has answered 0.
    virtual int registerAudioFrameObserver(IAudioFrameObserver* observer) = 0;
    virtual int registerVideoFrameObserver(IVideoFrameObserver* observer) = 0;
    // Gives back the interface, not the engine; the simulated engine lives on until
    // IRtcEngine::release(bool).
    virtual void release() = 0;

protected:
    // Protected so that callers cannot delete through the interface; the object is part of the
    // engine and goes with it.
    virtual ~IMediaEngine() = default;
};

class IRtcEngineParameter {
public:
    virtual int setBool(const char* key, bool value) = 0;
    virtual int setInt(const char* key, int value) = 0;
    virtual int setString(const char* key, const char* value) = 0;
    virtual int setObject(const char* key, const char* json) = 0;
    virtual void release() = 0;

protected:
    virtual ~IRtcEngineParameter() = default;
};

// The id decides which type queryInterface puts behind its void pointer. The caller must cast to
// exactly the matching interface, as the compiler cannot check it.
enum InterfaceId { kIidRtcEngineParameter = 3, kIidMediaEngine = 4 };

class IRtcEngine {
public:
    // Ends the engine's life: in the simulator the object deletes itself, so the pointer is dead
    // on return. It joins the event and audio threads and so must not be called from a callback
    // running on either.
    virtual void release(bool sync) = 0;
    virtual int initialize(const RtcEngineContext& context) = 0;
    virtual int setChannelMode(int mode) = 0;
    virtual int setUserRole(int role) = 0;
    virtual int enableVideo() = 0;
    virtual int disableVideo() = 0;
    virtual int enableAudio() = 0;
    virtual int disableAudio() = 0;
    virtual int enableLocalAudio(bool on) = 0;
    virtual int setAudioProfile(int profile, int scenario) = 0;
    virtual int enableAudioVolumeIndication(int intervalMs, int smooth, bool reportVad) = 0;
    virtual int setDefaultMuteAllRemoteAudioStreams(bool mute) = 0;
    virtual int setDefaultMuteAllRemoteVideoStreams(bool mute) = 0;
    // 0 means the request was taken. The outcome comes later on the event thread, as
    // onJoinChannelSuccess or a connection state change.
    virtual int joinChannel(const char* token, const char* channelId, const char* info, uid_t uid) = 0;
    // Leaving takes two calls: the channel, then the session behind it.
    virtual int leaveChannel() = 0;
    virtual int leaveSession() = 0;
    virtual int setVideoEncoderConfiguration(const VideoEncoderConfiguration& config) = 0;
    virtual int setupLocalVideo(const VideoCanvas& canvas) = 0;
    virtual int setupRemoteVideo(const VideoCanvas& canvas) = 0;
    virtual int stopLocalView(bool stop) = 0;
    virtual int setVoicePreset(int preset) = 0;
    virtual int startWindowShare(view_t window, const Rect& region, const ScreenCaptureParameters& params) = 0;
    virtual int startDisplayShare(unsigned displayId, const Rect& region, const ScreenCaptureParameters& params) = 0;
    virtual int stopScreenShare() = 0;
    // The source is borrowed and must outlive its use; null removes the one in place, which stops
    // and disposes it before the call returns.
    virtual int setExternalVideoSource(IVideoSource* source) = 0;
    virtual int startRtmpRelay(const char* url) = 0;
    virtual int stopRtmpRelay(const char* url) = 0;
    virtual int addRelayUrl(const char* url, bool transcoding) = 0;
    virtual int removeRelayUrl(const char* url) = 0;
    virtual int setRelayLayout(const RelayLayout& layout) = 0;
    // Clears *out before anything else is decided, so a failed query leaves null there and not an
    // old pointer. A null out is answered with -2.
    virtual int queryInterface(int id, void** out) = 0;
    // The settings reached through RtcEngineParameters.
    virtual int enableLocalVideo(bool on) = 0;
    virtual int muteLocalAudioStream(bool mute) = 0;
    virtual int muteLocalVideoStream(bool mute) = 0;
    virtual int muteRemoteAudioStream(uid_t uid, bool mute) = 0;
    virtual int muteRemoteVideoStream(uid_t uid, bool mute) = 0;
    virtual int enableWebSdkInteroperability(bool on) = 0;

protected:
    virtual ~IRtcEngine() = default;
};

// Made over the engine for each setting.
class RtcEngineParameters {
public:
    // Borrows the engine and holds nothing else, so making one per setting is cheap. A null engine
    // is allowed: the setters then answer -1 without calling anything.
    explicit RtcEngineParameters(IRtcEngine* engine) : m_engine(engine) {}
    int enableLocalVideo(bool on) { return m_engine ? m_engine->enableLocalVideo(on) : -1; }
    int muteLocalAudioStream(bool mute) { return m_engine ? m_engine->muteLocalAudioStream(mute) : -1; }
    int muteLocalVideoStream(bool mute) { return m_engine ? m_engine->muteLocalVideoStream(mute) : -1; }
    int muteRemoteAudioStream(uid_t uid, bool mute) { return m_engine ? m_engine->muteRemoteAudioStream(uid, mute) : -1; }
    int muteRemoteVideoStream(uid_t uid, bool mute) { return m_engine ? m_engine->muteRemoteVideoStream(uid, mute) : -1; }
    int enableWebSdkInteroperability(bool on) { return m_engine ? m_engine->enableWebSdkInteroperability(on) : -1; }

private:
    IRtcEngine* m_engine;
};

// The parameter interface of an engine, released when this goes out of scope.
class AParameter {
public:
    explicit AParameter(IRtcEngine* engine) {
        void* out = nullptr;
        // The engine has already converted itself to this interface before storing the void
        // pointer, which is what makes the cast back valid. With a null engine or a nonzero result
        // m_param stays null.
        if (engine && engine->queryInterface(kIidRtcEngineParameter, &out) == 0) m_param = static_cast<IRtcEngineParameter*>(out);
    }
    ~AParameter() {
        if (m_param) m_param->release();
    }
    // Two copies would each release the same interface in their destructors.
    AParameter(const AParameter&) = delete;
    AParameter& operator=(const AParameter&) = delete;
    IRtcEngineParameter* get() const { return m_param; }
    // Does not check for null; test the object as a bool first, since a refused query leaves
    // nothing to call.
    IRtcEngineParameter* operator->() const { return m_param; }
    explicit operator bool() const { return m_param != nullptr; }

private:
    IRtcEngineParameter* m_param = nullptr;
};

// The engine factory: a new engine, or null.
IRtcEngine* createRtcEngine();

}  // namespace agsdk
