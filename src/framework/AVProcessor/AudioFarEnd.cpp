#include "framework/AVProcessor/AudioFarEnd.h"

#include "common/ShortBuffer.h"

// Placeholder until the echo canceller exists: nothing consumes the far end yet.
void echo_data_write(const std::shared_ptr<CShortBuffer>&) {}
