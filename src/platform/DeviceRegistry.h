// The device registry of the simulated machine: audio endpoints and cameras, from which the
// Core Audio, DirectShow, wave and mixer views are built, so all agree.
// Hot-plug changes send the device-interface notification to every registered window and
// return once each window procedure has run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/CoreAudio.h"

namespace kivsim {

struct AudioEndpoint {
    std::string id;    // endpoint id, UTF-8
    std::string name;  // friendly name, UTF-8
    EDataFlow flow = eCapture;
    DWORD state = DEVICE_STATE_ACTIVE;
    float volume = 1.0f;         // endpoint master volume, scalar 0..1
    bool mute = false;           // endpoint mute
    float sessionVolume = 1.0f;  // this process's session volume on the endpoint
    bool hasFriendlyName = true; // false: the property store has no friendly name
};

struct Camera {
    std::optional<std::string> description;
    std::optional<std::string> friendlyName;
    std::optional<std::string> devicePath;
    bool bindFails = false;  // the moniker's property bag cannot be opened
};

// Records with plausible ids; `serial` tells devices of one kind apart.
AudioEndpoint MakeMicrophone(const std::string& name, int serial = 1);
AudioEndpoint MakeSpeaker(const std::string& name, int serial = 1);
Camera MakeUsbCamera(const std::string& name, int serial = 1);

// The default machine's devices: one microphone, one speaker, one camera.
void ResetDevices();

// Set-up without notifications. The first active endpoint of each flow becomes its default for
// every role.
void SetAudioEndpoints(const std::vector<AudioEndpoint>& endpoints);
void SetCameras(const std::vector<Camera>& cameras);

// Hot plug, each followed by one notification. A plugged endpoint whose id is known becomes
// active again (its other fields replaced); the first active endpoint of a flow without a
// default becomes the default. Unplugging keeps the endpoint as unplugged; when it was a
// default, the first other active endpoint of its flow takes over (or none).
void PlugAudioEndpoint(const AudioEndpoint& endpoint);
bool UnplugAudioEndpoint(const std::string& id);
// All roles, or one role (eConsole, eMultimedia, eCommunications). False for an endpoint that
// is not active.
bool SetDefaultAudioEndpoint(EDataFlow flow, const std::string& id);
bool SetDefaultAudioEndpoint(EDataFlow flow, ERole role, const std::string& id);
// Inserts at `position` (-1 or past the end: appended).
void PlugCamera(const Camera& camera, int position = -1);
// By device path, friendly name or description; false when none matches.
bool UnplugCamera(const std::string& key);
// One notification of the class without any change (a system sends several for one change).
void NotifyDeviceInterface(const GUID& category, bool arrival);

// Reads for tests.
std::vector<AudioEndpoint> AudioEndpoints();
std::optional<AudioEndpoint> FindAudioEndpoint(const std::string& id);
std::string DefaultAudioEndpoint(EDataFlow flow, ERole role = eConsole);
std::vector<Camera> Cameras();
// Changes one endpoint without a notification (volume set from outside, say); false when unknown.
bool UpdateAudioEndpoint(const std::string& id, const std::function<void(AudioEndpoint&)>& change);

namespace detail {
// Ids of the endpoints of a flow (eAll: both) whose state is in the mask, in registry order.
std::vector<std::string> EndpointIds(EDataFlow flow, DWORD stateMask);
// As UpdateAudioEndpoint, but only for an active endpoint.
bool UpdateActiveEndpoint(const std::string& id, const std::function<void(AudioEndpoint&)>& change);
}  // namespace detail

}  // namespace kivsim
