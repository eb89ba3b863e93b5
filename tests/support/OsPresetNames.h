// Stable names for the simulated system versions, for the names and printouts of tests that
// run once per version.
#pragma once

#include <ostream>
#include <string>

#include "platform/SystemInfo.h"

namespace kivsim {

inline std::string OsPresetName(OsPreset preset) {
    switch (preset) {
        case OsPreset::kWindowsXpSp3: return "XpSp3";
        case OsPreset::kWindowsVistaRtm: return "VistaRtm";
        case OsPreset::kWindowsVistaSp1: return "VistaSp1";
        case OsPreset::kWindows7Sp1: return "Windows7Sp1";
    }
    return "Preset" + std::to_string(static_cast<int>(preset));
}

inline void PrintTo(OsPreset preset, std::ostream* os) { *os << OsPresetName(preset); }

// The name generator of a suite whose parameter has a `preset` field.
struct OsPresetCaseName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return OsPresetName(info.param.preset);
    }
};

}  // namespace kivsim
