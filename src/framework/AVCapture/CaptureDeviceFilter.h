// Binds the source filter of a capture device (microphone or camera) chosen by its friendly
// name in one DirectShow input category.
#pragma once

#include <string>

#include "platform/DirectShow.h"

// A device whose name equals `name` is bound first; otherwise the first whose name begins with
// the other (the audio input category cuts long names, so the selected name may be longer than
// the device's), so "Microphone" does not bind "Microphone (USB)" while a device named exactly
// "Microphone" exists; an empty name binds the first device. Returns the bound device's position
// in the category (from 1) with the filter in `*filter`, or -1 (no device, no match, a failing
// call).
int BindCaptureDeviceFilter(const CLSID& category, const std::string& name, IBaseFilter** filter);
