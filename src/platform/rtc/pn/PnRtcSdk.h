// The second RTC engine's interface as our bridge calls it: the engine with its audio and video
// device managers, its callback interfaces and its records. Operations answer 0 for success.
// The engine behind it is simulated (PnRtcSim.h is its control side).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pnsdk {

using UserId = uint64_t;

// The simulator writes the four fields to its journal in declaration order, so a default profile
// appears as 2, false, 0, false. A new or reordered field changes what tests compare.
struct VideoProfile {
    int resolution = 2;
    bool mirror = false;
    int scaling = 0;
    bool preview = false;
};

struct VideoSendStats {
    int bytesSent = 0;
    float lossRatio = 0;
};
struct VideoRecvStats {
    UserId userId = 0;
    int bytesReceived = 0;
    float lossRatio = 0;
};
struct AudioSendStats {
    int bytesSent = 0;
    float lossRatio = 0;
};
struct AudioRecvStats {
    UserId userId = 0;
    int bytesReceived = 0;
    float lossRatio = 0;
};
struct AudioLevel {
    UserId userId = 0;
    uint32_t level = 0;
};

// Each callback has an empty body, so a receiver overrides just the events it handles. Mark those
// with override: a signature that differs slightly would otherwise compile and leave the empty
// body in use. The simulated engine runs these on its own event thread, not on the thread that
// called the engine.
class Callback {
public:
    virtual ~Callback() = default;
    virtual void onChannelJoinConfirm(int) {}
    virtual void onChannelLeaveIndication(int) {}
    virtual void onChannelCountDown(uint32_t) {}
    virtual void onUserJoinIndication(UserId, const char*) {}
    virtual void onUserLeaveIndication(UserId, int) {}
    virtual void onUserAudioStart(UserId) {}
    virtual void onUserAudioStop(UserId) {}
    virtual void onUserAudioSubscribe(UserId, int) {}
    virtual void onUserVideoStart(UserId, int) {}
    virtual void onUserVideoStop(UserId) {}
    virtual void onUserVideoSubscribe(UserId, int) {}
    virtual void onUserAudioMute(UserId) {}
    virtual void onUserAudioUnmute(UserId) {}
    virtual void onUserVideoMute(UserId) {}
    virtual void onUserVideoUnmute(UserId) {}
    virtual void onUserScreenStart(UserId) {}
    virtual void onUserScreenStop(UserId) {}
    virtual void onUserScreenSubscribe(UserId, int) {}
    virtual void onUserScreenMute(UserId) {}
    virtual void onUserScreenUnmute(UserId) {}
    virtual void onFirstAudioDataReceived(UserId) {}
    virtual void onFirstVideoDataReceived(UserId) {}
    virtual void onFirstScreenDataReceived(UserId) {}
    // The results of the engine's two start operations.
    virtual void onStartResult1(int) {}
    virtual void onStartResult2(int) {}
};

class WhiteboardCallback {
public:
    virtual ~WhiteboardCallback() = default;
};

class MediaStatsObserver {
public:
    virtual ~MediaStatsObserver() = default;
    virtual void onVideoSendStats(const VideoSendStats&) {}
    virtual void onVideoRecvStats(const VideoRecvStats&) {}
    virtual void onAudioSendStats(const AudioSendStats&) {}
    virtual void onAudioRecvStats(const AudioRecvStats&) {}
};

// Registered by setAudioIndication apart from the Callback, together with a reporting interval in
// milliseconds.
class AudioIndication {
public:
    virtual ~AudioIndication() = default;
    virtual void onAudioLevel(const AudioLevel&) {}
};

// Raw pointers that pass no ownership. The simulated engine keeps `callback` after a successful
// initialize and uses it from its event thread, so the object has to live until destroy() has
// returned.
struct EngineConfig {
    Callback* callback = nullptr;
    const char* appId = nullptr;
    const char* server = nullptr;
    int videoHwAcceleration = 1;
    int audioAec = 0;
    int audioAgc = 0;
};

struct ChannelConfig {
    int mode = 1;
    int serviceFlags = 1;
    bool autoSubscribe = true;
    const char* userName = nullptr;
};

struct FaceBeautyOption {
    bool enable = true;
    float level = 0.8f;
};
// setOption takes an untyped pointer and a byte count, so the compiler can't check the layout
// there. The bool takes 1 byte, 3 bytes of padding follow and the float starts at offset 4, which
// makes 8.
static_assert(sizeof(FaceBeautyOption) == 8, "face-beauty option is 8 bytes");

// The option number decides how setOption reads its untyped value. The simulator reads a voice
// changer value as a 4-byte int.
enum Option { kOptionFaceBeauty = 0, kOptionVoiceChanger = 16 };

// Reached through the engine and owned by it. The protected destructor stops callers from deleting
// it, and the pointer dies with the engine.
class AudioDeviceManager {
public:
    virtual int setRecordDevice(const char* id) = 0;
    virtual int setPlayoutDevice(const char* id) = 0;
    virtual int startLoopback(const char* mic, const char* speaker) = 0;
    virtual int stopLoopback() = 0;

protected:
    virtual ~AudioDeviceManager() = default;
};

// Same ownership as the audio manager: the engine holds the object, and callers can't delete it.
class VideoDeviceManager {
public:
    virtual int setCaptureDevice(const char* id) = 0;
    virtual int startPreview(const char* id, void* window, const VideoProfile& profile) = 0;
    virtual int stopPreview(const char* id) = 0;

protected:
    virtual ~VideoDeviceManager() = default;
};

// The destructor is protected, so `delete` on an Engine pointer doesn't compile and destroy() is
// the way to end an engine. Operations report by return code whether the call was accepted; later
// outcomes come through the registered interfaces.
class Engine {
public:
    // Frees the engine itself. The engine pointer and both device manager pointers are invalid
    // afterwards.
    virtual void destroy() = 0;
    virtual int initialize(const EngineConfig& config) = 0;
    virtual int setOption(int option, const void* value, size_t size) = 0;
    // The simulator stores the pointer it is given, so null takes the registration away and later
    // level events are refused.
    virtual int setAudioIndication(AudioIndication* indication, int intervalMs) = 0;
    virtual int setMediaStatsObserver(MediaStatsObserver* observer) = 0;
    // A 0 here means that the request was taken, not that the channel was joined: the outcome
    // arrives later in onChannelJoinConfirm.
    virtual int joinChannel(const char* token, const char* channelId, UserId uid, const ChannelConfig& config) = 0;
    virtual int leaveChannel() = 0;
    virtual AudioDeviceManager* audioDeviceManager() = 0;
    virtual VideoDeviceManager* videoDeviceManager() = 0;
    virtual int startAudio() = 0;
    virtual int stopAudio() = 0;
    virtual int startVideo(void* view, const VideoProfile& profile) = 0;
    virtual int stopVideo() = 0;
    virtual int setScreenSource(int kind, intptr_t source) = 0;
    virtual int startScreen() = 0;
    virtual int stopScreen() = 0;
    virtual int muteAudio() = 0;
    virtual int unmuteAudio() = 0;
    virtual int muteVideo() = 0;
    virtual int unmuteVideo() = 0;
    virtual int muteScreen() = 0;
    virtual int subscribeAudio(UserId uid) = 0;
    virtual int unsubscribeAudio(UserId uid) = 0;
    virtual int subscribeVideo(UserId uid, void* view, const VideoProfile& profile) = 0;
    virtual int unsubscribeVideo(UserId uid) = 0;
    virtual int subscribeScreen(UserId uid, void* view) = 0;
    virtual int unsubscribeScreen(UserId uid) = 0;

protected:
    virtual ~Engine() = default;
};

// A new engine, or null.
Engine* createEngine();
// The simulator returns a string literal, so the caller must not free it.
const char* getSdkVersion();

}  // namespace pnsdk
