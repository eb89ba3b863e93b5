// Mixers as sound cards of the time present them, one per case the microphone search and the
// recording-source selection tell apart.
#include "platform/WinMM.h"

#include <algorithm>

namespace kivsim {

namespace {

using B = ControlBinding;

MixerControl Mute(const std::string& name, B binding = B::kOwn) {
    return SwitchControl(MIXERCONTROL_CONTROLTYPE_MUTE, name, false, binding);
}

MixerLine SpeakerDestination() {
    MixerLine d;
    d.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
    d.name = "Master Volume";
    d.controls = {VolumeControl("Master Volume", B::kEndpointVolume), Mute("Master Mute", B::kEndpointMute)};
    d.sources = {SourceLine(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, "Wave", {VolumeControl("Wave Volume")})};
    return d;
}

MixerLine WaveIn(std::vector<MixerControl> controls, std::vector<MixerLine> sources) {
    MixerLine d;
    d.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
    d.name = "Recording Control";
    d.controls = std::move(controls);
    d.sources = std::move(sources);
    return d;
}

MixerLine Microphone(bool withControls = true) {
    std::vector<MixerControl> controls;
    if (withControls) {
        controls = {VolumeControl("Microphone Volume", B::kEndpointVolume), Mute("Microphone Mute", B::kEndpointMute),
                    SwitchControl(MIXERCONTROL_CONTROLTYPE_ONOFF, "Microphone Boost")};
    }
    MixerLine l = SourceLine(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "Microphone", std::move(controls));
    l.channels = 1;
    return l;
}

MixerLine LineIn() {
    return SourceLine(MIXERLINE_COMPONENTTYPE_SRC_LINE, "Line In", {VolumeControl("Line In Volume"), Mute("Line In Mute")});
}

MixerLine CdAudio() {
    return SourceLine(MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, "CD Audio", {VolumeControl("CD Volume")});
}

// Microphone, line input and CD, with a multiplexer over them.
MixerLine MuxDestination(bool reverse, int selectedSource, bool uniform = true) {
    std::vector<MixerLine> sources = {Microphone(), LineIn(), CdAudio()};
    std::vector<std::string> items;
    for (const MixerLine& s : sources) items.push_back(s.name);
    int selected = selectedSource;
    if (reverse) {
        std::reverse(items.begin(), items.end());
        selected = static_cast<int>(items.size()) - 1 - selectedSource;
    }
    return WaveIn({ListControl(MIXERCONTROL_CONTROLTYPE_MUX, "Recording Source", items, {selected}, uniform, 2)},
                  std::move(sources));
}

// Wave-in destination with controls of its own and these sources.
MixerLine MasterDestination(std::vector<MixerLine> sources) {
    return WaveIn({VolumeControl("Recording Volume", B::kEndpointVolume), Mute("Recording Mute", B::kEndpointMute),
                   SwitchControl(MIXERCONTROL_CONTROLTYPE_BOOLEAN, "Input Boost")},
                  std::move(sources));
}

// Faders that the search passes over, before the controls it looks for.
std::vector<MixerControl> Padding(int n) {
    std::vector<MixerControl> controls;
    for (int i = 0; i < n; ++i) {
        MixerControl c = VolumeControl("Band " + std::to_string(i + 1));
        c.type = MIXERCONTROL_CONTROLTYPE_EQUALIZER;
        controls.push_back(c);
    }
    return controls;
}

}  // namespace

Mixer PresetMixer(MixerPreset preset, const std::string& speakerId, const std::string& micId) {
    Mixer m;
    m.name = "HD Audio Mixer";
    for (const std::string& id : {speakerId, micId}) {
        if (!id.empty()) m.endpoints.push_back(id);
    }
    MixerLine speakers = SpeakerDestination();
    MixerLine wavein;
    switch (preset) {
        case MixerPreset::kMicrophoneSourceControls:
            wavein = WaveIn({}, {LineIn(), Microphone()});
            break;
        case MixerPreset::kReverseMux:
            wavein = MuxDestination(true, 0);
            break;
        case MixerPreset::kReverseMuxLineSelected:
            wavein = MuxDestination(true, 1);
            break;
        case MixerPreset::kNaturalOrderMux:
            wavein = MuxDestination(false, 0);
            break;
        case MixerPreset::kStereoMux:
            wavein = MuxDestination(true, 1, false);
            break;
        case MixerPreset::kMasterControls:
            wavein = MasterDestination({Microphone(false)});
            break;
        case MixerPreset::kMasterControlsTwoSources:
            wavein = MasterDestination({Microphone(false), LineIn()});
            break;
        case MixerPreset::kMultiSelectMixer:
        case MixerPreset::kMicrophoneAlreadyMixed: {
            const int selected = preset == MixerPreset::kMultiSelectMixer ? 0 : 1;
            wavein = WaveIn({ListControl(MIXERCONTROL_CONTROLTYPE_MIXER, "Recording Mixer", {"Line In", "Microphone"},
                                         {selected})},
                            {Microphone(), LineIn()});
            break;
        }
        case MixerPreset::kNoMicrophoneSource: {
            wavein = WaveIn({ListControl(MIXERCONTROL_CONTROLTYPE_MUX, "Recording Source", {"CD Audio", "Line In"}, {1})},
                            {LineIn(), CdAudio()});
            break;
        }
        case MixerPreset::kDisconnectedLines: {
            MixerLine unplugged = SpeakerDestination();
            unplugged.name = "Front Speakers";
            unplugged.flags = MIXERLINE_LINEF_ACTIVE | MIXERLINE_LINEF_DISCONNECTED;
            MixerLine idle = SpeakerDestination();
            idle.componentType = MIXERLINE_COMPONENTTYPE_DST_HEADPHONES;
            idle.name = "Headphones";
            idle.flags = 0;
            MixerLine unconnected = SpeakerDestination();
            unconnected.name = "Rear Speakers";
            unconnected.sources.clear();
            MixerLine micUnplugged = MasterDestination({Microphone(false)});
            micUnplugged.name = "Front Recording";
            micUnplugged.flags = MIXERLINE_LINEF_ACTIVE | MIXERLINE_LINEF_DISCONNECTED;
            // A multiplexer whose selected source is unplugged: the search goes on to the next line.
            MixerLine muxOnUnplugged = MuxDestination(true, 1);
            muxOnUnplugged.name = "Rear Recording";
            muxOnUnplugged.sources[1].flags = MIXERLINE_LINEF_DISCONNECTED;
            m.destinations = {unplugged, idle, unconnected, speakers, micUnplugged, muxOnUnplugged,
                              MasterDestination({Microphone(false)})};
            return m;
        }
        case MixerPreset::kManyControls: {
            std::vector<MixerControl> controls = Padding(22);
            for (const MixerControl& c : speakers.controls) controls.push_back(c);
            speakers.controls = controls;
            wavein = MasterDestination({Microphone(false)});
            controls = Padding(21);
            for (const MixerControl& c : wavein.controls) controls.push_back(c);
            wavein.controls = controls;
            break;
        }
        case MixerPreset::kNoMuteNoBoost:
            speakers.controls = {VolumeControl("Master Volume", B::kEndpointVolume)};
            wavein = WaveIn({VolumeControl("Recording Volume", B::kEndpointVolume)}, {Microphone(false)});
            break;
    }
    m.destinations = {speakers, wavein};
    return m;
}

Mixer PlainMixer(const std::string& name) {
    Mixer m;
    m.name = name;
    MixerLine speakers = SpeakerDestination();
    speakers.controls = {VolumeControl("Master Volume"), Mute("Master Mute")};
    m.destinations = {speakers};
    return m;
}

}  // namespace kivsim
