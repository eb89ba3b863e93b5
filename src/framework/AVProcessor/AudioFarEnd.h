// The echo canceller's far end: audio the live player has just played out, waiting for the
// microphone's encoder to take it. Process-wide, shared by every encoder and player.
#pragma once

#include <memory>

class CShortBuffer;

// Called by the live audio player with every chunk it mixes out; null empties the list.
void echo_data_write(const std::shared_ptr<CShortBuffer>& buffer);
