#include "framework/Utility/AudioHandle.h"

// Placeholder until the noise suppressor is wired in: samples pass unchanged.
struct CAudioHandle::Impl {};

CAudioHandle::CAudioHandle() = default;
CAudioHandle::~CAudioHandle() = default;

short* CAudioHandle::getNsData(short* data, int) { return data; }
