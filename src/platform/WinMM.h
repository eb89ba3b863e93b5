// The WinMM waveform-audio and mixer calls our audio code makes, as views over the device
// registry: wave-in devices are the active capture endpoints, wave-out devices the active render
// endpoints (in registry order), and every wave device is served by one mixer. Plugging and
// unplugging an endpoint therefore changes the Core Audio and the Wave view alike, with the same
// device notification. No audio flows: a wave device is opened only to learn its mixer.
//
// Failure injection (the injected value is the MMRESULT; 0 stands for MMSYSERR_ERROR):
// "waveOutGetDevCapsW", "waveInGetDevCapsW", "waveOutOpen", "waveInOpen", "waveOutSetVolume",
// "waveOutGetVolume", "waveOutMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE)",
// "waveOutMessage(DRV_QUERYFUNCTIONINSTANCEID)", "waveInMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE)",
// "waveInMessage(DRV_QUERYFUNCTIONINSTANCEID)", "mixerGetDevCapsW", "mixerOpen", "mixerGetID",
// "mixerGetLineInfoW", "mixerGetLineControlsW", "mixerGetControlDetailsW",
// "mixerSetControlDetails".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

using MMRESULT = UINT;
using MMVERSION = UINT;

KIV_DECLARE_HANDLE(HWAVEOUT);
KIV_DECLARE_HANDLE(HWAVEIN);
KIV_DECLARE_HANDLE(HMIXER);
KIV_DECLARE_HANDLE(HMIXEROBJ);

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT MIXERR_INVALLINE = 1024;
constexpr MMRESULT MIXERR_INVALCONTROL = 1025;
constexpr MMRESULT MIXERR_INVALVALUE = 1026;

constexpr UINT WAVE_MAPPER = 0xFFFFFFFFu;
constexpr DWORD WAVE_FORMAT_QUERY = 0x0001;
constexpr DWORD WAVE_MAPPED = 0x0004;
// Known to the wave mapper from Windows 7 on; earlier systems refuse the flag.
constexpr DWORD WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE = 0x0010;
constexpr DWORD CALLBACK_NULL = 0x00000000;
constexpr DWORD WAVECAPS_VOLUME = 0x0004;
constexpr DWORD WAVECAPS_LRVOLUME = 0x0008;
constexpr UINT DRV_QUERYFUNCTIONINSTANCEID = 0x0811;
constexpr UINT DRV_QUERYFUNCTIONINSTANCEIDSIZE = 0x0812;
constexpr int MAXPNAMELEN = 32;
constexpr int MAXERRORLENGTH = 256;
constexpr int MIXER_SHORT_NAME_CHARS = 16;
constexpr int MIXER_LONG_NAME_CHARS = 64;

struct WAVEOUTCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
    DWORD dwSupport;
};

struct WAVEINCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
};

struct MIXERCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD fdwSupport;
    DWORD cDestinations;
};

#pragma pack(push, 1)
struct MIXERLINEW {
    DWORD cbStruct;
    DWORD dwDestination;
    DWORD dwSource;
    DWORD dwLineID;
    DWORD fdwLine;
    DWORD_PTR dwUser;
    DWORD dwComponentType;
    DWORD cChannels;
    DWORD cConnections;
    DWORD cControls;
    WCHAR szShortName[MIXER_SHORT_NAME_CHARS];
    WCHAR szName[MIXER_LONG_NAME_CHARS];
    struct {
        DWORD dwType;
        DWORD dwDeviceID;
        WORD wMid;
        WORD wPid;
        MMVERSION vDriverVersion;
        WCHAR szPname[MAXPNAMELEN];
    } Target;
};

struct MIXERCONTROLW {
    DWORD cbStruct;
    DWORD dwControlID;
    DWORD dwControlType;
    DWORD fdwControl;
    DWORD cMultipleItems;
    WCHAR szShortName[MIXER_SHORT_NAME_CHARS];
    WCHAR szName[MIXER_LONG_NAME_CHARS];
    union {
        struct {
            LONG lMinimum;
            LONG lMaximum;
        };
        struct {
            DWORD dwMinimum;
            DWORD dwMaximum;
        };
        DWORD dwReserved[6];
    } Bounds;
    union {
        DWORD cSteps;
        DWORD cbCustomData;
        DWORD dwReserved[6];
    } Metrics;
};

struct MIXERLINECONTROLSW {
    DWORD cbStruct;
    DWORD dwLineID;
    union {
        DWORD dwControlID;
        DWORD dwControlType;
    };
    DWORD cControls;
    DWORD cbmxctrl;
    MIXERCONTROLW* pamxctrl;
};

struct MIXERCONTROLDETAILS {
    DWORD cbStruct;
    DWORD dwControlID;
    DWORD cChannels;
    union {
        HWND hwndOwner;
        DWORD cMultipleItems;
    };
    DWORD cbDetails;
    LPVOID paDetails;
};

struct MIXERCONTROLDETAILS_UNSIGNED {
    DWORD dwValue;
};
struct MIXERCONTROLDETAILS_BOOLEAN {
    LONG fValue;
};
struct MIXERCONTROLDETAILS_LISTTEXTW {
    DWORD dwParam1;  // the source line's id, for a list control that selects sources
    DWORD dwParam2;  // that line's component type
    WCHAR szName[MIXER_LONG_NAME_CHARS];
};
#pragma pack(pop)

static_assert(sizeof(WAVEOUTCAPSW) == 84 && sizeof(WAVEINCAPSW) == 80 && sizeof(MIXERCAPSW) == 80, "caps sizes");
static_assert(sizeof(MIXERLINEW) == 284 && sizeof(MIXERCONTROLW) == 228, "mixer record sizes");
static_assert(sizeof(WAVEFORMATEX) == 18 && sizeof(MIXERCONTROLDETAILS_LISTTEXTW) == 136, "detail sizes");

// Object kinds of the mixer calls (the high bits of their flags).
constexpr DWORD MIXER_OBJECTF_HANDLE = 0x80000000u;
constexpr DWORD MIXER_OBJECTF_MIXER = 0x00000000u;
constexpr DWORD MIXER_OBJECTF_HMIXER = 0x80000000u;
constexpr DWORD MIXER_OBJECTF_WAVEOUT = 0x10000000u;
constexpr DWORD MIXER_OBJECTF_HWAVEOUT = 0x90000000u;
constexpr DWORD MIXER_OBJECTF_WAVEIN = 0x20000000u;
constexpr DWORD MIXER_OBJECTF_HWAVEIN = 0xA0000000u;
constexpr DWORD MIXER_OBJECTF_TYPEMASK = 0xF0000000u;

constexpr DWORD MIXER_GETLINEINFOF_DESTINATION = 0x0;
constexpr DWORD MIXER_GETLINEINFOF_SOURCE = 0x1;
constexpr DWORD MIXER_GETLINEINFOF_LINEID = 0x2;
constexpr DWORD MIXER_GETLINEINFOF_COMPONENTTYPE = 0x3;
constexpr DWORD MIXER_GETLINEINFOF_QUERYMASK = 0xF;
constexpr DWORD MIXER_GETLINECONTROLSF_ALL = 0x0;
constexpr DWORD MIXER_GETLINECONTROLSF_ONEBYID = 0x1;
constexpr DWORD MIXER_GETLINECONTROLSF_ONEBYTYPE = 0x2;
constexpr DWORD MIXER_GETLINECONTROLSF_QUERYMASK = 0xF;
constexpr DWORD MIXER_GETCONTROLDETAILSF_VALUE = 0x0;
constexpr DWORD MIXER_GETCONTROLDETAILSF_LISTTEXT = 0x1;
constexpr DWORD MIXER_GETCONTROLDETAILSF_QUERYMASK = 0xF;
constexpr DWORD MIXER_SETCONTROLDETAILSF_VALUE = 0x0;
constexpr DWORD MIXER_SETCONTROLDETAILSF_QUERYMASK = 0xF;

constexpr DWORD MIXERLINE_LINEF_ACTIVE = 0x00000001u;
constexpr DWORD MIXERLINE_LINEF_DISCONNECTED = 0x00008000u;
constexpr DWORD MIXERLINE_LINEF_SOURCE = 0x80000000u;

constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_UNDEFINED = 0;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_DIGITAL = 1;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_LINE = 2;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_MONITOR = 3;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_SPEAKERS = 4;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_HEADPHONES = 5;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_TELEPHONE = 6;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_WAVEIN = 7;
constexpr DWORD MIXERLINE_COMPONENTTYPE_DST_VOICEIN = 8;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED = 0x1000;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_DIGITAL = 0x1001;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_LINE = 0x1002;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE = 0x1003;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER = 0x1004;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC = 0x1005;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE = 0x1006;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER = 0x1007;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT = 0x1008;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY = 0x1009;
constexpr DWORD MIXERLINE_COMPONENTTYPE_SRC_ANALOG = 0x100A;

constexpr DWORD MIXERLINE_TARGETTYPE_UNDEFINED = 0;
constexpr DWORD MIXERLINE_TARGETTYPE_WAVEOUT = 1;
constexpr DWORD MIXERLINE_TARGETTYPE_WAVEIN = 2;
constexpr DWORD MIXERLINE_TARGETTYPE_MIDIOUT = 3;
constexpr DWORD MIXERLINE_TARGETTYPE_MIDIIN = 4;

constexpr DWORD MIXERCONTROL_CONTROLF_UNIFORM = 0x00000001u;
constexpr DWORD MIXERCONTROL_CONTROLF_MULTIPLE = 0x00000002u;
constexpr DWORD MIXERCONTROL_CONTROLF_DISABLED = 0x80000000u;

constexpr DWORD MIXERCONTROL_CT_CLASS_MASK = 0xF0000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_CUSTOM = 0x00000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_METER = 0x10000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_SWITCH = 0x20000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_NUMBER = 0x30000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_SLIDER = 0x40000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_FADER = 0x50000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_TIME = 0x60000000u;
constexpr DWORD MIXERCONTROL_CT_CLASS_LIST = 0x70000000u;

constexpr DWORD MIXERCONTROL_CONTROLTYPE_BOOLEAN = 0x20010000u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_ONOFF = 0x20010001u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_MUTE = 0x20010002u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_MONO = 0x20010003u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_LOUDNESS = 0x20010004u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_STEREOENH = 0x20010005u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_BASS_BOOST = 0x20012277u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_FADER = 0x50030000u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_VOLUME = 0x50030001u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_BASS = 0x50030002u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_TREBLE = 0x50030003u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_EQUALIZER = 0x50030004u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_SINGLESELECT = 0x70010000u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_MUX = 0x70010001u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_MULTIPLESELECT = 0x71010000u;
constexpr DWORD MIXERCONTROL_CONTROLTYPE_MIXER = 0x71010001u;

// ---- waveform audio ------------------------------------------------------------------------
UINT waveOutGetNumDevs();
UINT waveInGetNumDevs();
// The device by number, or by an open handle passed as the number.
MMRESULT waveOutGetDevCapsW(UINT_PTR deviceId, WAVEOUTCAPSW* caps, UINT size);
MMRESULT waveInGetDevCapsW(UINT_PTR deviceId, WAVEINCAPSW* caps, UINT size);
// DRV_QUERYFUNCTIONINSTANCEIDSIZE (param1: ULONG* bytes, terminator included) and
// DRV_QUERYFUNCTIONINSTANCEID (param1: buffer, param2: its size in bytes). The device is a
// handle or a device number passed as the handle. Before Vista drivers answer neither.
MMRESULT waveOutMessage(HWAVEOUT device, UINT message, DWORD_PTR param1, DWORD_PTR param2);
MMRESULT waveInMessage(HWAVEIN device, UINT message, DWORD_PTR param1, DWORD_PTR param2);
// A device number or WAVE_MAPPER (the default device; WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE:
// the default communication device); WAVE_FORMAT_QUERY only tests. PCM formats only.
MMRESULT waveOutOpen(HWAVEOUT* handle, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags);
MMRESULT waveInOpen(HWAVEIN* handle, UINT deviceId, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags);
MMRESULT waveOutClose(HWAVEOUT handle);
MMRESULT waveInClose(HWAVEIN handle);
// Right channel in the high word, left in the low word; a null handle addresses device 0.
MMRESULT waveOutSetVolume(HWAVEOUT handle, DWORD volume);
MMRESULT waveOutGetVolume(HWAVEOUT handle, DWORD* volume);
MMRESULT waveOutGetErrorTextW(MMRESULT error, LPWSTR text, UINT chars);
MMRESULT waveInGetErrorTextW(MMRESULT error, LPWSTR text, UINT chars);

// ---- mixers --------------------------------------------------------------------------------
UINT mixerGetNumDevs();
MMRESULT mixerGetDevCapsW(UINT_PTR mixerId, MIXERCAPSW* caps, UINT size);
// The id names a mixer, or a wave device or wave handle (MIXER_OBJECTF_WAVEIN, ...).
MMRESULT mixerOpen(HMIXER* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
MMRESULT mixerClose(HMIXER handle);
MMRESULT mixerGetID(HMIXEROBJ object, UINT* mixerId, DWORD flags);
MMRESULT mixerGetLineInfoW(HMIXEROBJ object, MIXERLINEW* line, DWORD flags);
MMRESULT mixerGetLineControlsW(HMIXEROBJ object, MIXERLINECONTROLSW* controls, DWORD flags);
MMRESULT mixerGetControlDetailsW(HMIXEROBJ object, MIXERCONTROLDETAILS* details, DWORD flags);
MMRESULT mixerSetControlDetails(HMIXEROBJ object, MIXERCONTROLDETAILS* details, DWORD flags);

namespace kivsim {

// ---- control side --------------------------------------------------------------------------

// What a wave device's driver answers to the function-instance-id messages.
enum class WaveInstanceId {
    kSystem,        // the endpoint id from Vista on; "not supported" before
    kNotSupported,  // both messages refused
    kZeroSize,      // the size message answers 0 bytes
    kEmpty,         // a size of one terminator and an empty id
    kUnterminated,  // the id exactly fills the size given, without a terminator
};

struct WaveDriver {
    WaveInstanceId instanceId = WaveInstanceId::kSystem;
    DWORD support = WAVECAPS_VOLUME | WAVECAPS_LRVOLUME;  // wave-out caps' support bits
};
// For the wave device of one endpoint (kept across unplugging, cleared by ResetMachine).
void SetWaveDriver(const std::string& endpointId, const WaveDriver& driver);
// The last value written by waveOutSetVolume to the endpoint's device (0xFFFFFFFF at first).
DWORD WaveOutVolumeOf(const std::string& endpointId);

// Where a control keeps its value: itself, or the endpoint's master volume or mute (so the
// Core Audio and the mixer view of a device agree).
enum class ControlBinding { kOwn, kEndpointVolume, kEndpointMute };

struct MixerControl {
    DWORD type = MIXERCONTROL_CONTROLTYPE_VOLUME;
    std::string name;
    DWORD flags = MIXERCONTROL_CONTROLF_UNIFORM;
    DWORD minimum = 0;
    DWORD maximum = 65535;
    DWORD steps = 192;
    std::vector<std::string> items;  // list controls: item texts (MULTIPLE is set for them)
    // Values of a control kept by itself: one per channel (the line's channels, or 1 when the
    // control is uniform), times the items of a list control, channel after channel.
    std::vector<LONG> values;
    ControlBinding binding = ControlBinding::kOwn;
};

struct MixerLine {
    DWORD componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    std::string name;
    DWORD flags = MIXERLINE_LINEF_ACTIVE;
    DWORD channels = 2;
    std::vector<MixerControl> controls;
    std::vector<MixerLine> sources;  // of a destination
};

struct Mixer {
    std::string name;
    // The endpoints whose wave devices this mixer serves; it exists while one of them is
    // active. Without any it always exists (a card without wave devices).
    std::vector<std::string> endpoints;
    std::vector<MixerLine> destinations;
};

// Explicit mixers. Each active endpoint that none of them serves gets a standard mixer of its
// own: a speaker destination (volume and mute bound to the endpoint) for a render endpoint;
// for a capture endpoint a wave-in destination whose multiplexer (items in the reverse order of
// the sources, as drivers list them) selects the microphone, whose volume and mute are bound to
// the endpoint and which has a boost switch. Mixer ids follow the endpoints' registry order,
// then the mixers without endpoints.
void SetMixers(const std::vector<Mixer>& mixers);
// The mixers present now, in mixer-id order, with their current values.
std::vector<Mixer> PresentMixers();
// The current values of the first control of this name on a present mixer.
std::optional<std::vector<LONG>> MixerControlValues(const std::string& name);
// Mixer and wave handles open now.
int OpenWaveAndMixerHandles();

// Standard lines and controls for building mixers.
MixerControl VolumeControl(const std::string& name, ControlBinding binding = ControlBinding::kOwn);
MixerControl SwitchControl(DWORD type, const std::string& name, bool on = false,
                           ControlBinding binding = ControlBinding::kOwn);
// A MUX, MIXER, SINGLESELECT or MULTIPLESELECT control with these items and selected items.
MixerControl ListControl(DWORD type, const std::string& name, const std::vector<std::string>& items,
                         const std::vector<int>& selected, bool uniform = true, DWORD channels = 1);
MixerLine SourceLine(DWORD componentType, const std::string& name, std::vector<MixerControl> controls = {});

// Mixers for the cases the microphone search and the source selection tell apart; each serves
// the given endpoints (either may be "") with a speaker destination for `speakerId`.
enum class MixerPreset {
    kMicrophoneSourceControls,  // wave-in destination without controls; the microphone source has them
    kReverseMux,                // wave-in multiplexer, items in reverse order, microphone selected
    kReverseMuxLineSelected,    // the same with the line input selected
    kNaturalOrderMux,           // a multiplexer whose items follow the sources' order
    kStereoMux,                 // a non-uniform two-channel multiplexer, line input selected
    kMasterControls,            // wave-in destination with controls and one microphone source
    kMasterControlsTwoSources,  // the same with two sources: no control is taken
    kMultiSelectMixer,          // a MIXER list control: line input selected, microphone not
    kMicrophoneAlreadyMixed,    // a MIXER list control with the microphone selected
    kNoMicrophoneSource,        // wave-in multiplexer over line input and CD only
    kDisconnectedLines,         // disconnected and inactive destinations before the usable ones
    kManyControls,              // more than 20 controls on the speaker and wave-in lines
    kNoMuteNoBoost,             // volumes only
};
Mixer PresetMixer(MixerPreset preset, const std::string& speakerId, const std::string& micId);
// A mixer without wave devices, with one usable speaker destination.
Mixer PlainMixer(const std::string& name);

namespace detail {
void ResetWaveAndMixers();
}

}  // namespace kivsim
