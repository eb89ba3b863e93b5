/*
 * Simulates wave devices and mixers over the audio endpoint registry, with its own state behind
 * one mutex. Device and mixer numbers are positions in lists rebuilt from the active endpoints, so
 * they shift as endpoints come and go, while handles store an endpoint id or a MixerRef and keep
 * their meaning. Calls that query or change a mixer go through OnMixer, which takes the lock,
 * resolves the object and runs the call's body. Helpers ending in Locked need the mutex held.
 * Controls bound to an endpoint use the registry's volume or mute, not their own values.
 */
#include "platform/WinMM.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/DeviceRegistry.h"
#include "platform/Machine.h"
#include "platform/SystemInfo.h"
#include "platform/WideText.h"

namespace kivsim {

namespace {

// Splits one integer range: smaller values are device numbers, larger ones handles. This lets a
// parameter carry either, and WAVE_MAPPER, as the largest UINT, cannot be mistaken for a number.
constexpr std::uintptr_t kFirstHandle = 0x10000;
constexpr WORD kManufacturer = 1;
constexpr MMVERSION kDriverVersion = 0x0501;

enum class HandleKind { kWaveOut, kWaveIn, kMixer };

// A mixer by identity: one of the explicit mixers, or the standard mixer of an endpoint.
struct MixerRef {
    // An index of 0 or more selects an explicit mixer and leaves `endpoint` empty; -1 means the
    // standard mixer of `endpoint`. Equality compares both fields, so the unused one must keep its
    // default or searches for the mixer fail.
    int explicitIndex = -1;
    std::string endpoint;
    bool operator==(const MixerRef&) const = default;
};

// Stores what was opened rather than its number, so a handle still means the same device after the
// numbering changes. `kind` stops a wave-in handle from being used or closed as a wave-out one.
struct Handle {
    HandleKind kind;
    std::string endpoint;  // wave handles
    MixerRef mixer;        // mixer handles
};

// Everything here is guarded by `mutex`. An endpoint absent from `drivers` behaves like a default
// WaveDriver, and one absent from `waveVolumes` is at full volume. `nextHandle` only grows, so a
// closed handle's value is not given out again.
struct State {
    std::mutex mutex;
    std::vector<Mixer> explicitMixers;
    std::map<std::string, Mixer> standardMixers;  // by endpoint id, made when first needed
    std::map<std::string, WaveDriver> drivers;
    std::map<std::string, DWORD> waveVolumes;
    std::map<std::uintptr_t, Handle> handles;
    std::uintptr_t nextHandle = kFirstHandle;
};

State& TheState() {
    static State state;
    return state;
}

// Leaves `result` alone when no failure is pending. An injected value of 0 would read as success,
// so it is turned into MMSYSERR_ERROR.
bool Injected(const char* call, MMRESULT& result) {
    long long value = 0;
    if (!detail::TakeFailure(call, &value)) return false;
    result = value ? static_cast<MMRESULT>(value) : MMSYSERR_ERROR;
    return true;
}

bool IsCaptureDestination(DWORD type) {
    return type == MIXERLINE_COMPONENTTYPE_DST_WAVEIN || type == MIXERLINE_COMPONENTTYPE_DST_VOICEIN;
}
// At least 1, so a control without a list still gets one value per channel.
DWORD ItemCount(const MixerControl& c) { return c.items.empty() ? 1 : static_cast<DWORD>(c.items.size()); }
// A uniform control keeps one value for all channels. The result is never 0, even for a line
// without channels, so callers may subtract 1 from it without wrapping.
DWORD ControlChannels(const MixerControl& c, const MixerLine& line) {
    return (c.flags & MIXERCONTROL_CONTROLF_UNIFORM) || line.channels == 0 ? 1 : line.channels;
}

// Values sized to the control's channels and items; missing values are 0.
void Normalise(MixerLine& line) {
    // Values lie channel by channel. A two-channel control with three items has 2 * 3 = 6 of them,
    // and item 2 of channel 1 is at 1 * 3 + 2 = 5. Reads and writes index without a bounds check
    // and rely on this sizing.
    for (MixerControl& c : line.controls) {
        if (!c.items.empty()) c.flags |= MIXERCONTROL_CONTROLF_MULTIPLE;
        c.values.resize(static_cast<std::size_t>(ControlChannels(c, line)) * ItemCount(c), 0);
    }
    for (MixerLine& s : line.sources) Normalise(s);
}

// The position in this list is the device number the wave calls use, so an endpoint that is not
// active has no number.
std::vector<std::string> WaveDevices(EDataFlow flow) { return detail::EndpointIds(flow, DEVICE_STATE_ACTIVE); }

// Volume and mute sit on the speaker destination and are bound to the endpoint, so a change made
// through the mixer shows in the registry and the other way round. MixerOfLocked must still size
// the values.
Mixer StandardRenderMixer(const AudioEndpoint& e) {
    Mixer m;
    m.name = e.name;
    m.endpoints = {e.id};
    MixerLine speakers;
    speakers.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    speakers.name = "Master Volume";
    speakers.controls = {VolumeControl("Master Volume", ControlBinding::kEndpointVolume),
                         SwitchControl(MIXERCONTROL_CONTROLTYPE_MUTE, "Master Mute", false, ControlBinding::kEndpointMute)};
    speakers.sources = {SourceLine(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, "Wave")};
    m.destinations = {speakers};
    return m;
}

// Here the bound volume and mute belong to the microphone source line; the destination itself
// carries just the recording selector.
Mixer StandardCaptureMixer(const AudioEndpoint& e) {
    Mixer m;
    m.name = e.name;
    m.endpoints = {e.id};
    MixerLine wavein;
    wavein.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    wavein.name = "Recording Control";
    // Index 1 preselects "Microphone". The item texts must equal the names of the source lines
    // below, because mixerGetControlDetailsW finds an item's line by that name.
    wavein.controls = {ListControl(MIXERCONTROL_CONTROLTYPE_MUX, "Recording Source", {"Line In", "Microphone"}, {1})};
    MixerLine mic = SourceLine(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Microphone",
                               {VolumeControl("Microphone Volume", ControlBinding::kEndpointVolume),
                                SwitchControl(MIXERCONTROL_CONTROLTYPE_MUTE, "Microphone Mute", false,
                                              ControlBinding::kEndpointMute),
                                SwitchControl(MIXERCONTROL_CONTROLTYPE_ONOFF, "Microphone Boost")});
    // One channel, so Normalise gives each control on this line a single value.
    mic.channels = 1;
    wavein.sources = {mic, SourceLine(MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line In", {VolumeControl("Line In Volume")})};
    m.destinations = {wavein};
    return m;
}

// The first explicit mixer that lists the endpoint wins; otherwise its standard mixer serves it.
// The endpoint's existence is not checked here but in MixerOfLocked.
MixerRef ServingLocked(State& s, const std::string& endpoint) {
    for (std::size_t i = 0; i < s.explicitMixers.size(); ++i) {
        const std::vector<std::string>& served = s.explicitMixers[i].endpoints;
        if (std::find(served.begin(), served.end(), endpoint) != served.end()) return MixerRef{static_cast<int>(i), ""};
    }
    return MixerRef{-1, endpoint};
}

// The order of this list defines the mixer numbers. Suppose endpoints A, B and C are active,
// explicit mixer 0 serves A and C, and explicit mixer 1 names no endpoint: the result is explicit
// 0, standard B, explicit 1. An explicit mixer whose endpoints are all inactive is left out.
std::vector<MixerRef> PresentLocked(State& s) {
    std::vector<MixerRef> present;
    for (const std::string& id : detail::EndpointIds(eAll, DEVICE_STATE_ACTIVE)) {
        MixerRef ref = ServingLocked(s, id);
        if (std::find(present.begin(), present.end(), ref) == present.end()) present.push_back(ref);
    }
    for (std::size_t i = 0; i < s.explicitMixers.size(); ++i) {
        if (s.explicitMixers[i].endpoints.empty()) present.push_back(MixerRef{static_cast<int>(i), ""});
    }
    return present;
}

// Standard mixers are made on first request and then kept, so values written to them last until
// the reset. The pointer refers into State and must not be used after the lock is released, since
// SetMixers may replace the vector behind it.
Mixer* MixerOfLocked(State& s, const MixerRef& ref) {
    if (ref.explicitIndex >= 0) {
        if (static_cast<std::size_t>(ref.explicitIndex) >= s.explicitMixers.size()) return nullptr;
        return &s.explicitMixers[static_cast<std::size_t>(ref.explicitIndex)];
    }
    auto it = s.standardMixers.find(ref.endpoint);
    if (it != s.standardMixers.end()) return &it->second;
    std::optional<AudioEndpoint> e = FindAudioEndpoint(ref.endpoint);
    if (!e) return nullptr;
    Mixer m = e->flow == eRender ? StandardRenderMixer(*e) : StandardCaptureMixer(*e);
    // Sizing has to happen before the mixer is stored, because later calls take it from the map as
    // it is.
    for (MixerLine& d : m.destinations) Normalise(d);
    return &s.standardMixers.emplace(ref.endpoint, std::move(m)).first->second;
}

bool IsPresentLocked(State& s, const MixerRef& ref) {
    std::vector<MixerRef> present = PresentLocked(s);
    return std::find(present.begin(), present.end(), ref) != present.end();
}

// ---- wave devices --------------------------------------------------------------------------

HandleKind WaveKind(EDataFlow flow) { return flow == eRender ? HandleKind::kWaveOut : HandleKind::kWaveIn; }

// A wave device by number, or by an open handle of the direction passed as the number.
MMRESULT ResolveWaveLocked(State& s, EDataFlow flow, std::uintptr_t device, std::string& endpoint) {
    // Handles are tried before numbers. With two active render devices, 1 means the second and 2
    // gives MMSYSERR_BADDEVICEID, while a closed handle or one of the other direction falls
    // through to MMSYSERR_INVALHANDLE.
    auto h = s.handles.find(device);
    if (h != s.handles.end() && h->second.kind == WaveKind(flow)) {
        // A handle may outlive its device. It then reports a missing driver, and works again once
        // the same endpoint is active.
        if (!FindAudioEndpoint(h->second.endpoint) ||
            FindAudioEndpoint(h->second.endpoint)->state != DEVICE_STATE_ACTIVE) {
            return MMSYSERR_NODRIVER;
        }
        endpoint = h->second.endpoint;
        return MMSYSERR_NOERROR;
    }
    if (device >= kFirstHandle) return MMSYSERR_INVALHANDLE;
    std::vector<std::string> devices = WaveDevices(flow);
    if (device >= devices.size()) return MMSYSERR_BADDEVICEID;
    endpoint = devices[device];
    return MMSYSERR_NOERROR;
}

// Turns an endpoint back into its current device number; -1 when it is not active in that
// direction.
int WaveIndexOf(EDataFlow flow, const std::string& endpoint) {
    std::vector<std::string> devices = WaveDevices(flow);
    auto it = std::find(devices.begin(), devices.end(), endpoint);
    return it == devices.end() ? -1 : static_cast<int>(it - devices.begin());
}

// `name` must have room for MAXPNAMELEN characters. The endpoint id is handed out on success only,
// for callers that need more than the name; null skips it.
MMRESULT WaveCaps(EDataFlow flow, std::uintptr_t device, const char* call, WCHAR* name, std::string* endpointOut) {
    MMRESULT r;
    if (Injected(call, r)) return r;
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string endpoint;
    r = ResolveWaveLocked(s, flow, device, endpoint);
    if (r != MMSYSERR_NOERROR) return r;
    std::optional<AudioEndpoint> e = FindAudioEndpoint(endpoint);
    CopyWide(name, MAXPNAMELEN, AnsiToWide(e ? e->name : ""));
    if (endpointOut) *endpointOut = endpoint;
    return MMSYSERR_NOERROR;
}

// Meant to be called twice: the size query stores a byte count through `param1`, then the second
// message copies the id into a buffer at `param1` of `param2` bytes. A ten-character id needs (10
// + 1) * 2 = 22 bytes with its terminator.
MMRESULT WaveMessage(EDataFlow flow, std::uintptr_t device, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    const bool out = flow == eRender;
    const bool sizeQuery = message == DRV_QUERYFUNCTIONINSTANCEIDSIZE;
    if (!sizeQuery && message != DRV_QUERYFUNCTIONINSTANCEID) return MMSYSERR_NOTSUPPORTED;
    MMRESULT r;
    const char* call = out ? (sizeQuery ? "waveOutMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE)"
                                        : "waveOutMessage(DRV_QUERYFUNCTIONINSTANCEID)")
                           : (sizeQuery ? "waveInMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE)"
                                        : "waveInMessage(DRV_QUERYFUNCTIONINSTANCEID)");
    if (Injected(call, r)) return r;
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string endpoint;
    r = ResolveWaveLocked(s, flow, device, endpoint);
    if (r != MMSYSERR_NOERROR) return r;
    WaveInstanceId answer = s.drivers.count(endpoint) ? s.drivers[endpoint].instanceId : WaveInstanceId::kSystem;
    // Without a special driver setting the query works from major version 6 on; an older system
    // answers that it is unsupported.
    if (answer == WaveInstanceId::kSystem && GetOsVersion().major < 6) answer = WaveInstanceId::kNotSupported;
    if (answer == WaveInstanceId::kNotSupported) return MMSYSERR_NOTSUPPORTED;
    std::u16string id = answer == WaveInstanceId::kEmpty ? u"" : AnsiToWide(endpoint);
    std::size_t bytes = (id.size() + 1) * sizeof(WCHAR);
    // These two settings imitate odd drivers: one reports a size of 0, the other leaves the two
    // terminator bytes out of both the size and the copy, so a caller must not count on a
    // terminated id.
    if (answer == WaveInstanceId::kZeroSize) bytes = 0;
    if (answer == WaveInstanceId::kUnterminated) bytes = id.size() * sizeof(WCHAR);
    if (sizeQuery) {
        if (!param1) return MMSYSERR_INVALPARAM;
        *reinterpret_cast<ULONG*>(param1) = static_cast<ULONG>(bytes);
        return MMSYSERR_NOERROR;
    }
    if (!param1 || param2 < bytes) return MMSYSERR_INVALPARAM;
    // The size test above passes for 0 bytes, so this driver's fetch has to be refused separately.
    if (answer == WaveInstanceId::kZeroSize) return MMSYSERR_INVALPARAM;
    std::memcpy(reinterpret_cast<void*>(param1), id.c_str(), bytes);  // with the terminator unless unterminated
    return MMSYSERR_NOERROR;
}

// The derived fields must agree with the basic ones: 44100 Hz, two channels and 16 bits need a
// block of 2 * 16 / 8 = 4 bytes and 44100 * 4 = 176400 bytes per second.
bool ValidPcm(const WAVEFORMATEX* f) {
    if (!f || f->wFormatTag != WAVE_FORMAT_PCM || f->nChannels < 1 || f->nChannels > 2) return false;
    if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) return false;
    if (f->nSamplesPerSec < 8000 || f->nSamplesPerSec > 192000) return false;
    return f->nBlockAlign == f->nChannels * f->wBitsPerSample / 8 && f->nAvgBytesPerSec == f->nSamplesPerSec * f->nBlockAlign;
}

// The device is settled before the format is checked, so a bad device number is reported even when
// the format is bad too. A format query passes the same checks but creates no handle and may come
// without a place for one.
MMRESULT WaveOpen(EDataFlow flow, std::uintptr_t* handle, UINT device, const WAVEFORMATEX* format, DWORD flags) {
    MMRESULT r;
    if (Injected(flow == eRender ? "waveOutOpen" : "waveInOpen", r)) return r;
    const bool query = (flags & WAVE_FORMAT_QUERY) != 0;
    if (!query && !handle) return MMSYSERR_INVALPARAM;
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string endpoint;
    // The mapper is resolved once, at opening. The handle then belongs to that endpoint, even if
    // the default changes later.
    if (device == WAVE_MAPPER) {
        ERole role = eConsole;
        if (flags & WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE) {
            OsVersion v = GetOsVersion();
            // The communications role needs version 6.1 or later: 6.0 and 5.1 both end here with
            // MMSYSERR_INVALFLAG.
            if (v.major < 6 || (v.major == 6 && v.minor < 1)) return MMSYSERR_INVALFLAG;
            role = eCommunications;
        }
        endpoint = DefaultAudioEndpoint(flow, role);
        if (endpoint.empty()) return MMSYSERR_BADDEVICEID;
    } else {
        std::vector<std::string> devices = WaveDevices(flow);
        if (device >= devices.size()) return MMSYSERR_BADDEVICEID;
        endpoint = devices[device];
    }
    if (!ValidPcm(format)) return WAVERR_BADFORMAT;
    if (query) return MMSYSERR_NOERROR;
    // Wave and mixer handles share this counter, so their values never coincide: the first is
    // 0x10000, the next 0x10010.
    const std::uintptr_t value = s.nextHandle;
    s.nextHandle += 0x10;
    s.handles[value] = Handle{WaveKind(flow), endpoint, {}};
    *handle = value;
    return MMSYSERR_NOERROR;
}

// The kind must match, so waveOutClose cannot close a mixer. Closing twice gives
// MMSYSERR_INVALHANDLE, because the entry is gone after the first time.
MMRESULT CloseHandle(std::uintptr_t handle, HandleKind kind) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.handles.find(handle);
    if (it == s.handles.end() || it->second.kind != kind) return MMSYSERR_INVALHANDLE;
    s.handles.erase(it);
    return MMSYSERR_NOERROR;
}

MMRESULT ErrorText(MMRESULT error, LPWSTR text, UINT chars) {
    static const std::map<MMRESULT, const char16_t*> kTexts = {
        {MMSYSERR_NOERROR, u"The specified command was carried out."},
        {MMSYSERR_ERROR, u"Undefined external error."},
        {MMSYSERR_BADDEVICEID, u"A device ID has been used that is out of range for your system."},
        {MMSYSERR_NOTENABLED, u"The driver was not enabled."},
        {MMSYSERR_ALLOCATED, u"The specified device is already in use. Wait until it is free, and then try again."},
        {MMSYSERR_INVALHANDLE, u"The specified device handle is invalid."},
        {MMSYSERR_NODRIVER, u"There is no driver installed on your system."},
        {MMSYSERR_NOMEM, u"There is not enough memory available for this task."},
        {MMSYSERR_NOTSUPPORTED, u"This function is not supported. Use the Capabilities function to determine which functions and messages the driver supports."},
        {MMSYSERR_INVALFLAG, u"An invalid flag was passed to a system function."},
        {MMSYSERR_INVALPARAM, u"An invalid parameter was passed to a system function."},
        {WAVERR_BADFORMAT, u"The specified format is not supported or cannot be translated. Use the Capabilities function to determine the supported formats."},
    };
    auto it = kTexts.find(error);
    // Tested before the buffer, though both cases return the same code. `chars` counts characters
    // including the terminator, and a longer text is cut to fit.
    if (it == kTexts.end()) return MMSYSERR_INVALPARAM;  // an unknown error number
    if (!text || chars == 0) return MMSYSERR_INVALPARAM;
    CopyWide(text, chars, it->second);
    return MMSYSERR_NOERROR;
}

// ---- mixers --------------------------------------------------------------------------------

MMRESULT ResolveMixerLocked(State& s, std::uintptr_t object, DWORD flags, MixerRef& ref) {
    // The type bits say how to read `object`: as a mixer number, a mixer handle, or a wave device
    // by number or handle. `ref` is written on success only.
    switch (flags & MIXER_OBJECTF_TYPEMASK) {
        case MIXER_OBJECTF_MIXER: {
            std::vector<MixerRef> present = PresentLocked(s);
            if (object >= present.size()) return MMSYSERR_BADDEVICEID;
            ref = present[object];
            return MMSYSERR_NOERROR;
        }
        case MIXER_OBJECTF_HMIXER: {
            auto it = s.handles.find(object);
            if (it == s.handles.end() || it->second.kind != HandleKind::kMixer) return MMSYSERR_INVALHANDLE;
            // The handle keeps the mixer's identity, not its number. While none of the mixer's
            // endpoints is active the handle reports MMSYSERR_NODRIVER, and it recovers when one
            // returns.
            if (!IsPresentLocked(s, it->second.mixer)) return MMSYSERR_NODRIVER;
            ref = it->second.mixer;
            return MMSYSERR_NOERROR;
        }
        case MIXER_OBJECTF_WAVEOUT:
        case MIXER_OBJECTF_WAVEIN:
        case MIXER_OBJECTF_HWAVEOUT:
        case MIXER_OBJECTF_HWAVEIN: {
            const DWORD type = flags & MIXER_OBJECTF_TYPEMASK;
            const EDataFlow flow = (type == MIXER_OBJECTF_WAVEOUT || type == MIXER_OBJECTF_HWAVEOUT) ? eRender : eCapture;
            const bool byHandle = (type & MIXER_OBJECTF_HANDLE) != 0;
            if (!byHandle && object >= kFirstHandle) return MMSYSERR_BADDEVICEID;  // WAVE_MAPPER among them
            // ResolveWaveLocked would take a small value for a device number, so 0 passed as a
            // wave handle has to be stopped here.
            if (byHandle && !s.handles.count(object)) return MMSYSERR_INVALHANDLE;
            std::string endpoint;
            MMRESULT r = ResolveWaveLocked(s, flow, object, endpoint);
            if (r != MMSYSERR_NOERROR) return r;
            ref = ServingLocked(s, endpoint);
            return MMSYSERR_NOERROR;
        }
        default:
            return MMSYSERR_INVALFLAG;
    }
}

// A line of a mixer with its place: destination d, source s (-1 for the destination itself).
struct LineAt {
    // The pointers refer into the Mixer that was searched and hold only while its line lists are
    // unchanged. A null `line` means that nothing was found.
    MixerLine* line = nullptr;
    MixerLine* destination = nullptr;
    DWORD d = 0;
    int s = -1;
};

// The destination goes into the low 16 bits and the source plus one into the high 16. Source 1 of
// destination 0 is (1 + 1) << 16 = 0x20000. Without the added one, source 0 would share its id
// with the destination itself.
DWORD LineIdOf(DWORD d, int s) { return s < 0 ? d : ((static_cast<DWORD>(s) + 1) << 16) | d; }

// Undoes LineIdOf: 0x20000 gives destination 0 and source 2 - 1 = 1. A bare destination number is
// also a valid id for that destination. Either part out of range gives an empty LineAt.
LineAt LineById(Mixer& m, DWORD id) {
    const DWORD d = id & 0xFFFF;
    const int s = static_cast<int>(id >> 16) - 1;
    if (d >= m.destinations.size()) return {};
    MixerLine& dest = m.destinations[d];
    if (s < 0) return {&dest, &dest, d, -1};
    if (static_cast<std::size_t>(s) >= dest.sources.size()) return {};
    return {&dest.sources[static_cast<std::size_t>(s)], &dest, d, s};
}

struct ControlAt {
    MixerControl* control = nullptr;
    LineAt line;
};

// Control ids run from 1 over the destinations, each followed by its sources.
template <class Fn>
void ForEachControl(Mixer& m, Fn fn) {
    // Ids are counted afresh on each walk, not stored. In the standard capture mixer the selector
    // is 1, the microphone's volume, mute and boost are 2 to 4, and the line-in volume is 5.
    // Inserting a control therefore changes the ids of those after it.
    DWORD id = 1;
    for (DWORD d = 0; d < m.destinations.size(); ++d) {
        MixerLine& dest = m.destinations[d];
        for (MixerControl& c : dest.controls) fn(id++, ControlAt{&c, {&dest, &dest, d, -1}});
        for (std::size_t s = 0; s < dest.sources.size(); ++s) {
            for (MixerControl& c : dest.sources[s].controls) {
                fn(id++, ControlAt{&c, {&dest.sources[s], &dest, d, static_cast<int>(s)}});
            }
        }
    }
}

// Walks the whole mixer by the same counting that IdOfControl uses, so the two agree. An id of 0
// or one past the last control leaves `control` null, which callers must test.
ControlAt ControlById(Mixer& m, DWORD id) {
    ControlAt found;
    ForEachControl(m, [&](DWORD cid, ControlAt at) {
        if (cid == id) found = at;
    });
    return found;
}

// Compares addresses, so `c` must be an element of `m` itself; a copy of the control is not found
// and gives 0.
DWORD IdOfControl(Mixer& m, const MixerControl* c) {
    DWORD found = 0;
    ForEachControl(m, [&](DWORD cid, ControlAt at) {
        if (at.control == c) found = cid;
    });
    return found;
}

// The endpoint a bound control of this line acts on: the mixer's capture endpoint for wave-in
// lines, its render endpoint otherwise.
std::string BoundEndpoint(const Mixer& m, const LineAt& at) {
    // The direction comes from the destination, so a source line follows the destination it feeds.
    // The first endpoint of that direction in the mixer's list wins, and an empty result means
    // there is none.
    const EDataFlow flow = IsCaptureDestination(at.destination->componentType) ? eCapture : eRender;
    for (const std::string& id : m.endpoints) {
        std::optional<AudioEndpoint> e = FindAudioEndpoint(id);
        if (e && e->flow == flow) return id;
    }
    return "";
}

// `index` counts for kOwn values only; a bound control gives the same endpoint value for each
// channel. With a maximum of 65535 a volume of 0.5 is 32767.5, which lround makes 32768. A missing
// endpoint reads as 0.
LONG ReadValue(const Mixer& m, const ControlAt& at, std::size_t index) {
    const MixerControl& c = *at.control;
    if (c.binding == ControlBinding::kOwn) return c.values[index];
    std::optional<AudioEndpoint> e = FindAudioEndpoint(BoundEndpoint(m, at.line));
    if (!e) return 0;
    if (c.binding == ControlBinding::kEndpointMute) return e->mute ? 1 : 0;
    return static_cast<LONG>(std::lround(static_cast<double>(e->volume) * c.maximum));
}

// The endpoint has one volume and one mute, so when several channels are written in turn the last
// one stays. The detour through DWORD keeps large values from turning negative, and a maximum of 0
// skips the division.
void WriteValue(const Mixer& m, const ControlAt& at, std::size_t index, LONG value) {
    MixerControl& c = *at.control;
    if (c.binding == ControlBinding::kOwn) {
        c.values[index] = value;
        return;
    }
    UpdateAudioEndpoint(BoundEndpoint(m, at.line), [&](AudioEndpoint& e) {
        if (c.binding == ControlBinding::kEndpointMute) e.mute = value != 0;
        else if (c.maximum > 0) e.volume = static_cast<float>(static_cast<double>(static_cast<DWORD>(value)) / c.maximum);
    });
}

// Expects a record whose size the caller has checked and leaves that size alone. A destination
// reports source 0, as the first source does, so the two are told apart by MIXERLINE_LINEF_SOURCE.
void FillLine(const Mixer& m, const LineAt& at, MIXERLINEW* line) {
    const MixerLine& l = *at.line;
    line->dwDestination = at.d;
    line->dwSource = at.s < 0 ? 0 : static_cast<DWORD>(at.s);
    line->dwLineID = LineIdOf(at.d, at.s);
    line->fdwLine = l.flags | (at.s < 0 ? 0 : MIXERLINE_LINEF_SOURCE);
    line->dwUser = 0;
    line->dwComponentType = l.componentType;
    line->cChannels = l.channels;
    line->cConnections = at.s < 0 ? static_cast<DWORD>(l.sources.size()) : 0;
    line->cControls = static_cast<DWORD>(l.controls.size());
    std::u16string name = AnsiToWide(l.name);
    CopyWide(line->szShortName, MIXER_SHORT_NAME_CHARS, name);
    CopyWide(line->szName, MIXER_LONG_NAME_CHARS, name);
    // Wave-in and voice-in destinations point to a recording device; speaker and headphone
    // destinations and wave-out sources point to a playback device. Other lines, such as a
    // microphone source, have no target.
    DWORD target = MIXERLINE_TARGETTYPE_UNDEFINED;
    if (at.s < 0 && IsCaptureDestination(l.componentType)) target = MIXERLINE_TARGETTYPE_WAVEIN;
    else if ((at.s < 0 && (l.componentType == MIXERLINE_COMPONENTTYPE_DST_SPEAKERS ||
                           l.componentType == MIXERLINE_COMPONENTTYPE_DST_HEADPHONES)) ||
             l.componentType == MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT) {
        target = MIXERLINE_TARGETTYPE_WAVEOUT;
    }
    line->Target.dwType = target;
    line->Target.dwDeviceID = 0;
    std::string endpoint = BoundEndpoint(m, at);
    if (target != MIXERLINE_TARGETTYPE_UNDEFINED && !endpoint.empty()) {
        // The number is looked up now, because it depends on which endpoints are active. It stays
        // 0 when the endpoint is not in the list.
        int index = WaveIndexOf(target == MIXERLINE_TARGETTYPE_WAVEIN ? eCapture : eRender, endpoint);
        if (index >= 0) line->Target.dwDeviceID = static_cast<DWORD>(index);
    }
    line->Target.wMid = kManufacturer;
    line->Target.wPid = 0;
    line->Target.vDriverVersion = kDriverVersion;
    CopyWide(line->Target.szPname, MAXPNAMELEN, AnsiToWide(m.name));
}

// Needs the control stored in `m`, not a copy, since the id is found by address. Clearing the
// record first zeroes the fields that are not set below.
void FillControl(Mixer& m, MixerControl& c, MIXERCONTROLW* out) {
    std::memset(out, 0, sizeof(*out));
    out->cbStruct = sizeof(MIXERCONTROLW);
    out->dwControlID = IdOfControl(m, &c);
    out->dwControlType = c.type;
    out->fdwControl = c.flags;
    out->cMultipleItems = static_cast<DWORD>(c.items.size());
    std::u16string name = AnsiToWide(c.name);
    CopyWide(out->szShortName, MIXER_SHORT_NAME_CHARS, name);
    CopyWide(out->szName, MIXER_LONG_NAME_CHARS, name);
    const bool fader = (c.type & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_FADER;
    // Faders report their own range and step count; other controls are described as a 0 to 1
    // switch whatever their fields hold.
    out->Bounds.dwMinimum = fader ? c.minimum : 0;
    out->Bounds.dwMaximum = fader ? c.maximum : 1;
    out->Metrics.cSteps = fader ? c.steps : 0;
}

// Checks a details record against the control; gives the channels and items it covers.
MMRESULT CheckDetails(const MIXERCONTROLDETAILS* d, const ControlAt& at, DWORD detailSize, DWORD& channels, DWORD& items) {
    // The position lookup may have found nothing, so this test must come before the control is
    // used.
    if (!at.control) return MIXERR_INVALCONTROL;
    const DWORD own = ControlChannels(*at.control, *at.line.line);
    // One channel stands for the whole control, otherwise the full number is needed: a stereo
    // control accepts 1 and 2 but not 0 or 3. The accepted count is thus at least 1.
    if (d->cChannels != 1 && d->cChannels != own) return MMSYSERR_INVALPARAM;
    const DWORD count = static_cast<DWORD>(at.control->items.size());
    // A list must be transferred whole. For a control without items the caller's count is ignored
    // and one item per channel is assumed.
    if (count != 0 && d->cMultipleItems != count) return MMSYSERR_INVALPARAM;
    // `cbDetails` is the size of a single entry. The caller's array has to hold channels * items
    // of them, which cannot be checked from here.
    if (d->cbDetails != detailSize || !d->paDetails) return MMSYSERR_INVALPARAM;
    channels = d->cChannels;
    items = count == 0 ? 1 : count;
    return MMSYSERR_NOERROR;
}

// Shared frame of the mixer calls: injected failure, lock, resolve, act. `fn` runs with the mutex
// held, so it must not call anything that locks State again, such as PresentMixers; the mutex is
// not recursive. Its result becomes the result of the call.
template <class Fn>
MMRESULT OnMixer(const char* call, std::uintptr_t object, DWORD flags, Fn fn) {
    MMRESULT r;
    if (Injected(call, r)) return r;
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    MixerRef ref;
    r = ResolveMixerLocked(s, object, flags, ref);
    if (r != MMSYSERR_NOERROR) return r;
    Mixer* m = MixerOfLocked(s, ref);
    if (!m) return MMSYSERR_NODRIVER;
    return fn(*m);
}

}  // namespace

// ---- control side --------------------------------------------------------------------------

void SetWaveDriver(const std::string& endpointId, const WaveDriver& driver) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.drivers[endpointId] = driver;
}

// The low word is the left channel and the high word the right one. An endpoint whose volume has
// not been touched reports both at full, 0xFFFF each.
DWORD WaveOutVolumeOf(const std::string& endpointId) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.waveVolumes.find(endpointId);
    return it == s.waveVolumes.end() ? 0xFFFFFFFFu : it->second;
}

// Copies the list and sizes the values of the copy, so the caller's mixers stay as they were. Open
// handles refer to explicit mixers by index and from now on mean whatever stands at that index.
void SetMixers(const std::vector<Mixer>& mixers) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.explicitMixers = mixers;
    for (Mixer& m : s.explicitMixers) {
        for (MixerLine& d : m.destinations) Normalise(d);
    }
}

// Returns copies in mixer-number order; changing them does not affect the simulation. The lock is
// held throughout, so the snapshot is consistent with the mixer state.
std::vector<Mixer> PresentMixers() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<Mixer> out;
    for (const MixerRef& ref : PresentLocked(s)) {
        Mixer* m = MixerOfLocked(s, ref);
        if (!m) continue;
        Mixer copy = *m;
        // Bound controls show the endpoint's value.
        ForEachControl(*m, [&](DWORD, ControlAt at) {
            for (std::size_t i = 0; i < at.control->values.size(); ++i) {
                LONG v = ReadValue(*m, at, i);
                MixerLine& dest = copy.destinations[at.line.d];
                MixerLine& line = at.line.s < 0 ? dest : dest.sources[static_cast<std::size_t>(at.line.s)];
                // The walk yields a control of the stored mixer. Its offset within its line finds
                // the counterpart in the copy, as both have the same layout.
                std::size_t index = static_cast<std::size_t>(at.control - at.line.line->controls.data());
                line.controls[index].values[i] = v;
            }
        });
        out.push_back(std::move(copy));
    }
    return out;
}

// Searches the mixers in number order, and in each destination its own controls before those of
// its sources. The first control of that name wins, so a test that needs a later one must use
// distinct names.
std::optional<std::vector<LONG>> MixerControlValues(const std::string& name) {
    for (const Mixer& m : PresentMixers()) {
        for (const MixerLine& d : m.destinations) {
            for (const MixerControl& c : d.controls) {
                if (c.name == name) return c.values;
            }
            for (const MixerLine& s : d.sources) {
                for (const MixerControl& c : s.controls) {
                    if (c.name == name) return c.values;
                }
            }
        }
    }
    return std::nullopt;
}

int OpenWaveAndMixerHandles() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.handles.size());
}

// The value of 65535 matters for a control with its own values; a bound one reads the endpoint
// instead. The channel count is unknown here, so Normalise extends the list later.
MixerControl VolumeControl(const std::string& name, ControlBinding binding) {
    MixerControl c;
    c.type = MIXERCONTROL_CONTROLTYPE_VOLUME;
    c.name = name;
    c.values = {65535};
    c.binding = binding;
    return c;
}

MixerControl SwitchControl(DWORD type, const std::string& name, bool on, ControlBinding binding) {
    MixerControl c;
    c.type = type;
    c.name = name;
    c.maximum = 1;
    c.steps = 0;
    c.values = {on ? 1 : 0};
    c.binding = binding;
    return c;
}

// The selection is repeated for each channel: three items, {1} selected and two channels give 0 1
// 0 0 1 0, with ones at 0 * 3 + 1 and 1 * 3 + 1. Indices in `selected` must lie within `items`,
// and `channels` should match the line, or Normalise resizes the values.
MixerControl ListControl(DWORD type, const std::string& name, const std::vector<std::string>& items,
                         const std::vector<int>& selected, bool uniform, DWORD channels) {
    MixerControl c;
    c.type = type;
    c.name = name;
    c.flags = (uniform ? MIXERCONTROL_CONTROLF_UNIFORM : 0) | MIXERCONTROL_CONTROLF_MULTIPLE;
    c.maximum = 1;
    c.steps = 0;
    c.items = items;
    const DWORD ch = uniform ? 1 : channels;
    c.values.assign(static_cast<std::size_t>(ch) * items.size(), 0);
    for (DWORD k = 0; k < ch; ++k) {
        for (int i : selected) c.values[k * items.size() + static_cast<std::size_t>(i)] = 1;
    }
    return c;
}

MixerLine SourceLine(DWORD componentType, const std::string& name, std::vector<MixerControl> controls) {
    MixerLine l;
    l.componentType = componentType;
    l.name = name;
    l.controls = std::move(controls);
    return l;
}

namespace detail {
void ResetWaveAndMixers() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // `nextHandle` is kept along with the handles, so new handles cannot take the value of one
    // that is still open.
    s.explicitMixers.clear();
    s.standardMixers.clear();
    s.drivers.clear();
    s.waveVolumes.clear();
    // Open handles stay with their owners; they find their devices as the machine now has them.
}
}  // namespace detail

}  // namespace kivsim

using kivsim::TheState;

// ---- the calls -------------------------------------------------------------------------------

UINT waveOutGetNumDevs() { return static_cast<UINT>(kivsim::WaveDevices(eRender).size()); }
UINT waveInGetNumDevs() { return static_cast<UINT>(kivsim::WaveDevices(eCapture).size()); }

MMRESULT waveOutGetDevCapsW(UINT_PTR deviceId, WAVEOUTCAPSW* caps, UINT size) {
    if (!caps || size < sizeof(WAVEOUTCAPSW)) return MMSYSERR_INVALPARAM;
    // Filled locally and copied at the end, so a failed call leaves the caller's record unchanged.
    WAVEOUTCAPSW filled{};
    std::string endpoint;
    MMRESULT r = kivsim::WaveCaps(eRender, deviceId, "waveOutGetDevCapsW", filled.szPname, &endpoint);
    if (r != MMSYSERR_NOERROR) return r;
    filled.wMid = kivsim::kManufacturer;
    filled.vDriverVersion = kivsim::kDriverVersion;
    filled.dwFormats = 0x000FFFFF;
    filled.wChannels = 2;
    {
        // WaveCaps took and released the mutex itself, so the driver's support flags are fetched
        // under a second lock.
        kivsim::State& s = TheState();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.drivers.find(endpoint);
        filled.dwSupport = it == s.drivers.end() ? kivsim::WaveDriver{}.support : it->second.support;
    }
    *caps = filled;
    return MMSYSERR_NOERROR;
}

MMRESULT waveInGetDevCapsW(UINT_PTR deviceId, WAVEINCAPSW* caps, UINT size) {
    if (!caps || size < sizeof(WAVEINCAPSW)) return MMSYSERR_INVALPARAM;
    WAVEINCAPSW filled{};
    MMRESULT r = kivsim::WaveCaps(eCapture, deviceId, "waveInGetDevCapsW", filled.szPname, nullptr);
    if (r != MMSYSERR_NOERROR) return r;
    filled.wMid = kivsim::kManufacturer;
    filled.vDriverVersion = kivsim::kDriverVersion;
    filled.dwFormats = 0x000FFFFF;
    filled.wChannels = 2;
    *caps = filled;
    return MMSYSERR_NOERROR;
}

// `device` may be an open handle or a plain device number cast to HWAVEOUT; ResolveWaveLocked
// tells them apart by value.
MMRESULT waveOutMessage(HWAVEOUT device, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    return kivsim::WaveMessage(eRender, reinterpret_cast<std::uintptr_t>(device), message, param1, param2);
}
MMRESULT waveInMessage(HWAVEIN device, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    return kivsim::WaveMessage(eCapture, reinterpret_cast<std::uintptr_t>(device), message, param1, param2);
}

MMRESULT waveOutOpen(HWAVEOUT* handle, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR, DWORD_PTR, DWORD flags) {
    std::uintptr_t value = 0;
    // A null `handle` is passed on as null, so WaveOpen can refuse it unless the call is a format
    // query. After a failure or a query the caller's handle is null, because `value` stays 0.
    MMRESULT r = kivsim::WaveOpen(eRender, handle ? &value : nullptr, deviceId, format, flags);
    if (handle) *handle = reinterpret_cast<HWAVEOUT>(value);
    return r;
}
MMRESULT waveInOpen(HWAVEIN* handle, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR, DWORD_PTR, DWORD flags) {
    std::uintptr_t value = 0;
    MMRESULT r = kivsim::WaveOpen(eCapture, handle ? &value : nullptr, deviceId, format, flags);
    if (handle) *handle = reinterpret_cast<HWAVEIN>(value);
    return r;
}
MMRESULT waveOutClose(HWAVEOUT handle) {
    return kivsim::CloseHandle(reinterpret_cast<std::uintptr_t>(handle), kivsim::HandleKind::kWaveOut);
}
MMRESULT waveInClose(HWAVEIN handle) {
    return kivsim::CloseHandle(reinterpret_cast<std::uintptr_t>(handle), kivsim::HandleKind::kWaveIn);
}

namespace {
// Volume is stored per endpoint, so two handles on one device share it, and a device number works
// in place of a handle. `fn` gets a reference into the map and whether the device has separate
// channels; it runs under the lock.
template <class Fn>
MMRESULT OnWaveOutVolume(const char* call, HWAVEOUT handle, Fn fn) {
    MMRESULT r;
    if (kivsim::Injected(call, r)) return r;
    kivsim::State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::string endpoint;
    r = kivsim::ResolveWaveLocked(s, eRender, reinterpret_cast<std::uintptr_t>(handle), endpoint);
    if (r != MMSYSERR_NOERROR) return r;
    auto it = s.drivers.find(endpoint);
    const DWORD support = it == s.drivers.end() ? kivsim::WaveDriver{}.support : it->second.support;
    if (!(support & WAVECAPS_VOLUME)) return MMSYSERR_NOTSUPPORTED;
    // Inserts full volume on first use and leaves an existing value alone.
    auto [volume, fresh] = s.waveVolumes.try_emplace(endpoint, 0xFFFFFFFFu);
    (void)fresh;
    fn(volume->second, (support & WAVECAPS_LRVOLUME) != 0);
    return MMSYSERR_NOERROR;
}
}  // namespace

MMRESULT waveOutSetVolume(HWAVEOUT handle, DWORD volume) {
    // The left channel is the low word: for a device with one volume, 0x80004000 is stored as
    // 0x40004000.
    return OnWaveOutVolume("waveOutSetVolume", handle, [&](DWORD& stored, bool stereo) {
        // A device without separate channels takes the left value for both.
        stored = stereo ? volume : ((volume & 0xFFFF) << 16) | (volume & 0xFFFF);
    });
}

MMRESULT waveOutGetVolume(HWAVEOUT handle, DWORD* volume) {
    if (!volume) return MMSYSERR_INVALPARAM;
    return OnWaveOutVolume("waveOutGetVolume", handle, [&](DWORD& stored, bool) { *volume = stored; });
}

MMRESULT waveOutGetErrorTextW(MMRESULT error, LPWSTR text, UINT chars) { return kivsim::ErrorText(error, text, chars); }
MMRESULT waveInGetErrorTextW(MMRESULT error, LPWSTR text, UINT chars) { return kivsim::ErrorText(error, text, chars); }

UINT mixerGetNumDevs() {
    kivsim::State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<UINT>(kivsim::PresentLocked(s).size());
}

MMRESULT mixerGetDevCapsW(UINT_PTR mixerId, MIXERCAPSW* caps, UINT size) {
    if (!caps || size < sizeof(MIXERCAPSW)) return MMSYSERR_INVALPARAM;
    // A mixer number, or an open mixer handle in its place.
    const DWORD kind = mixerId >= kivsim::kFirstHandle ? MIXER_OBJECTF_HMIXER : MIXER_OBJECTF_MIXER;
    return kivsim::OnMixer("mixerGetDevCapsW", mixerId, kind, [&](kivsim::Mixer& m) {
        MIXERCAPSW filled{};
        filled.wMid = kivsim::kManufacturer;
        filled.vDriverVersion = kivsim::kDriverVersion;
        CopyWide(filled.szPname, MAXPNAMELEN, AnsiToWide(m.name));
        filled.cDestinations = static_cast<DWORD>(m.destinations.size());
        *caps = filled;
        return MMSYSERR_NOERROR;
    });
}

// Since the type bits are passed on, a mixer can also be opened through a wave device it serves.
// `handle` is cleared first, so it is null after any later failure.
MMRESULT mixerOpen(HMIXER* handle, UINT id, DWORD_PTR, DWORD_PTR, DWORD flags) {
    if (!handle) return MMSYSERR_INVALPARAM;
    *handle = nullptr;
    MMRESULT r;
    if (kivsim::Injected("mixerOpen", r)) return r;
    kivsim::State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    kivsim::MixerRef ref;
    r = kivsim::ResolveMixerLocked(s, id, flags & MIXER_OBJECTF_TYPEMASK, ref);
    if (r != MMSYSERR_NOERROR) return r;
    const std::uintptr_t value = s.nextHandle;
    s.nextHandle += 0x10;
    // Keeps the resolved identity instead of `id`, which may mean another mixer once endpoints
    // change.
    s.handles[value] = kivsim::Handle{kivsim::HandleKind::kMixer, "", ref};
    *handle = reinterpret_cast<HMIXER>(value);
    return MMSYSERR_NOERROR;
}

MMRESULT mixerClose(HMIXER handle) {
    return kivsim::CloseHandle(reinterpret_cast<std::uintptr_t>(handle), kivsim::HandleKind::kMixer);
}

MMRESULT mixerGetID(HMIXEROBJ object, UINT* mixerId, DWORD flags) {
    if (!mixerId) return MMSYSERR_INVALPARAM;
    MMRESULT r;
    if (kivsim::Injected("mixerGetID", r)) return r;
    kivsim::State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    kivsim::MixerRef ref;
    // Resolves any kind of object to a mixer identity first, then looks up that identity's current
    // position. Both steps run under one lock, so the numbering cannot be changed by SetMixers in
    // between.
    r = kivsim::ResolveMixerLocked(s, reinterpret_cast<std::uintptr_t>(object), flags, ref);
    if (r != MMSYSERR_NOERROR) return r;
    std::vector<kivsim::MixerRef> present = kivsim::PresentLocked(s);
    auto it = std::find(present.begin(), present.end(), ref);
    if (it == present.end()) return MMSYSERR_NODRIVER;
    *mixerId = static_cast<UINT>(it - present.begin());
    return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineInfoW(HMIXEROBJ object, MIXERLINEW* line, DWORD flags) {
    if (!line || line->cbStruct != sizeof(MIXERLINEW)) return MMSYSERR_INVALPARAM;
    return kivsim::OnMixer("mixerGetLineInfoW", reinterpret_cast<std::uintptr_t>(object), flags & MIXER_OBJECTF_TYPEMASK,
                           [&](kivsim::Mixer& m) -> MMRESULT {
        kivsim::LineAt at;
        // The query decides which fields of `line` are input: the destination, destination and
        // source, the line id, or the component type. They are read before FillLine overwrites the
        // record.
        switch (flags & MIXER_GETLINEINFOF_QUERYMASK) {
            case MIXER_GETLINEINFOF_DESTINATION:
                if (line->dwDestination >= m.destinations.size()) return MMSYSERR_INVALPARAM;
                at = kivsim::LineById(m, line->dwDestination);
                break;
            case MIXER_GETLINEINFOF_SOURCE:
                // Checked before the cast to int below, where a huge source number could turn
                // negative and be taken for the destination itself.
                if (line->dwDestination >= m.destinations.size() ||
                    line->dwSource >= m.destinations[line->dwDestination].sources.size()) {
                    return MMSYSERR_INVALPARAM;
                }
                at = kivsim::LineById(m, kivsim::LineIdOf(line->dwDestination, static_cast<int>(line->dwSource)));
                break;
            case MIXER_GETLINEINFOF_LINEID:
                at = kivsim::LineById(m, line->dwLineID);
                if (!at.line) return MIXERR_INVALLINE;
                break;
            case MIXER_GETLINEINFOF_COMPONENTTYPE:
                // Destinations are searched before sources, and the first line of the type wins.
                // Both loops stop once `at.line` is set, so a type found among the destinations
                // skips the second search.
                for (DWORD d = 0; d < m.destinations.size() && !at.line; ++d) {
                    if (m.destinations[d].componentType == line->dwComponentType) at = kivsim::LineById(m, d);
                }
                for (DWORD d = 0; d < m.destinations.size() && !at.line; ++d) {
                    for (std::size_t s = 0; s < m.destinations[d].sources.size() && !at.line; ++s) {
                        if (m.destinations[d].sources[s].componentType == line->dwComponentType) {
                            at = kivsim::LineById(m, kivsim::LineIdOf(d, static_cast<int>(s)));
                        }
                    }
                }
                if (!at.line) return MIXERR_INVALLINE;
                break;
            default:
                return MMSYSERR_INVALFLAG;
        }
        kivsim::FillLine(m, at, line);
        return MMSYSERR_NOERROR;
    });
}

MMRESULT mixerGetLineControlsW(HMIXEROBJ object, MIXERLINECONTROLSW* controls, DWORD flags) {
    if (!controls || controls->cbStruct != sizeof(MIXERLINECONTROLSW) || controls->cbmxctrl != sizeof(MIXERCONTROLW) ||
        !controls->pamxctrl) {
        return MMSYSERR_INVALPARAM;
    }
    return kivsim::OnMixer("mixerGetLineControlsW", reinterpret_cast<std::uintptr_t>(object),
                           flags & MIXER_OBJECTF_TYPEMASK, [&](kivsim::Mixer& m) -> MMRESULT {
        switch (flags & MIXER_GETLINECONTROLSF_QUERYMASK) {
            case MIXER_GETLINECONTROLSF_ALL: {
                kivsim::LineAt at = kivsim::LineById(m, controls->dwLineID);
                if (!at.line) return MIXERR_INVALLINE;
                // The count must be exact, neither smaller nor larger, because `pamxctrl` is
                // filled with that many records. mixerGetLineInfoW reports it in `cControls`. A
                // line without controls is refused.
                if (at.line->controls.empty() || controls->cControls != at.line->controls.size()) return MMSYSERR_INVALPARAM;
                for (std::size_t i = 0; i < at.line->controls.size(); ++i) {
                    kivsim::FillControl(m, at.line->controls[i], &controls->pamxctrl[i]);
                }
                return MMSYSERR_NOERROR;
            }
            case MIXER_GETLINECONTROLSF_ONEBYID: {
                kivsim::ControlAt at = kivsim::ControlById(m, controls->dwControlID);
                if (!at.control) return MIXERR_INVALCONTROL;
                // The caller gave just a control id, so the id of the line that owns it is handed
                // back as well.
                controls->dwLineID = kivsim::LineIdOf(at.line.d, at.line.s);
                kivsim::FillControl(m, *at.control, controls->pamxctrl);
                return MMSYSERR_NOERROR;
            }
            case MIXER_GETLINECONTROLSF_ONEBYTYPE: {
                kivsim::LineAt at = kivsim::LineById(m, controls->dwLineID);
                if (!at.line) return MIXERR_INVALLINE;
                // If the line has several controls of this type, only the first is reported; the
                // others are reached by id or with the whole list.
                for (kivsim::MixerControl& c : at.line->controls) {
                    if (c.type == controls->dwControlType) {
                        kivsim::FillControl(m, c, controls->pamxctrl);
                        return MMSYSERR_NOERROR;
                    }
                }
                return MIXERR_INVALCONTROL;
            }
            default:
                return MMSYSERR_INVALFLAG;
        }
    });
}

MMRESULT mixerGetControlDetailsW(HMIXEROBJ object, MIXERCONTROLDETAILS* details, DWORD flags) {
    if (!details || details->cbStruct != sizeof(MIXERCONTROLDETAILS)) return MMSYSERR_INVALPARAM;
    return kivsim::OnMixer("mixerGetControlDetailsW", reinterpret_cast<std::uintptr_t>(object),
                           flags & MIXER_OBJECTF_TYPEMASK, [&](kivsim::Mixer& m) -> MMRESULT {
        kivsim::ControlAt at = kivsim::ControlById(m, details->dwControlID);
        const bool text = (flags & MIXER_GETCONTROLDETAILSF_QUERYMASK) == MIXER_GETCONTROLDETAILSF_LISTTEXT;
        if (!text && (flags & MIXER_GETCONTROLDETAILSF_QUERYMASK) != MIXER_GETCONTROLDETAILSF_VALUE) {
            return MMSYSERR_INVALFLAG;
        }
        DWORD channels = 0, items = 0;
        // Also rejects an unknown control id, so `at.control` must not be used above this call.
        // The expected entry size depends on whether texts or values are asked for.
        MMRESULT r = kivsim::CheckDetails(details, at, text ? sizeof(MIXERCONTROLDETAILS_LISTTEXTW) : sizeof(LONG),
                                          channels, items);
        if (r != MMSYSERR_NOERROR) return r;
        const kivsim::MixerControl& c = *at.control;
        if (text && c.items.empty()) return MMSYSERR_INVALPARAM;
        const DWORD own = kivsim::ControlChannels(c, *at.line.line);
        for (DWORD ch = 0; ch < channels; ++ch) {
            for (DWORD i = 0; i < items; ++i) {
                // Results lie channel by channel, like the stored values: with three items, item 1
                // of channel 1 goes to 1 * 3 + 1 = 4.
                const std::size_t out = static_cast<std::size_t>(ch) * items + i;
                if (text) {
                    auto* entry = static_cast<MIXERCONTROLDETAILS_LISTTEXTW*>(details->paDetails) + out;
                    std::memset(entry, 0, sizeof(*entry));
                    const std::string& item = c.items[i];
                    // Links a list item to the source line of the same name and reports that
                    // line's id and type. Both parameters stay 0, from the clearing above, when no
                    // source has that name.
                    for (std::size_t s = 0; s < at.line.destination->sources.size(); ++s) {
                        if (at.line.destination->sources[s].name == item) {
                            entry->dwParam1 = kivsim::LineIdOf(at.line.d, static_cast<int>(s));
                            entry->dwParam2 = at.line.destination->sources[s].componentType;
                        }
                    }
                    CopyWide(entry->szName, MIXER_LONG_NAME_CHARS, AnsiToWide(item));
                } else {
                    const DWORD from = std::min(ch, own - 1);
                    static_cast<LONG*>(details->paDetails)[out] =
                        kivsim::ReadValue(m, at, static_cast<std::size_t>(from) * items + i);
                }
            }
        }
        return MMSYSERR_NOERROR;
    });
}

MMRESULT mixerSetControlDetails(HMIXEROBJ object, MIXERCONTROLDETAILS* details, DWORD flags) {
    if (!details || details->cbStruct != sizeof(MIXERCONTROLDETAILS)) return MMSYSERR_INVALPARAM;
    if ((flags & MIXER_SETCONTROLDETAILSF_QUERYMASK) != MIXER_SETCONTROLDETAILSF_VALUE) return MMSYSERR_INVALFLAG;
    return kivsim::OnMixer("mixerSetControlDetails", reinterpret_cast<std::uintptr_t>(object),
                           flags & MIXER_OBJECTF_TYPEMASK, [&](kivsim::Mixer& m) -> MMRESULT {
        kivsim::ControlAt at = kivsim::ControlById(m, details->dwControlID);
        DWORD channels = 0, items = 0;
        MMRESULT r = kivsim::CheckDetails(details, at, sizeof(LONG), channels, items);
        if (r != MMSYSERR_NOERROR) return r;
        const kivsim::MixerControl& c = *at.control;
        const LONG* values = static_cast<const LONG*>(details->paDetails);
        const bool fader = (c.type & MIXERCONTROL_CT_CLASS_MASK) == MIXERCONTROL_CT_CLASS_FADER;
        // The whole input is checked before anything is written, so a refused call changes
        // nothing. Compared as unsigned, a value of -1 becomes 4294967295 and fails a maximum of
        // 65535. Controls that are not faders have no range check.
        for (DWORD n = 0; n < channels * items; ++n) {
            const DWORD v = static_cast<DWORD>(values[n]);
            if (fader && (v < c.minimum || v > c.maximum)) return MMSYSERR_INVALPARAM;
        }
        // One channel given for a control with more sets them all.
        const DWORD own = kivsim::ControlChannels(c, *at.line.line);
        for (DWORD ch = 0; ch < own; ++ch) {
            // With one channel given for a stereo control, channel 1 reads from min(1, 0) = 0.
            // With the full number given, each channel reads its own values.
            const DWORD from = std::min(ch, channels - 1);
            for (DWORD i = 0; i < items; ++i) {
                kivsim::WriteValue(m, at, static_cast<std::size_t>(ch) * items + i,
                                   values[static_cast<std::size_t>(from) * items + i]);
            }
        }
        return MMSYSERR_NOERROR;
    });
}
