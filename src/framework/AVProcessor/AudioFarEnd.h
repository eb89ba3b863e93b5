// The echo canceller's far end: audio the live player has just played out, waiting for the
// microphone's encoder to take it. Process-wide, shared by every encoder and player, together
// with the switches of the audio processing chain.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

class CShortBuffer;

// Called by the live audio player with every chunk it mixes out; null empties the list.
// A chunk is taken as 16-bit mono PCM at the canceller's rate (16000 Hz) unless its m_nParam1
// holds another sample rate and its m_nParam2 a channel count (see echo_data_write_at).
void echo_data_write(const std::shared_ptr<CShortBuffer>& buffer);

// The same for a player that runs at another rate or channel count: stamps the buffer with
// them, so the encoder resamples it to its own rate (or skips what it cannot use).
void echo_data_write_at(const std::shared_ptr<CShortBuffer>& buffer, int sampleRate, int channels);

// Takes every far-end chunk waiting, oldest first; the list is left empty.
std::list<std::shared_ptr<CShortBuffer>> TakePlayedData();
// Chunks waiting (tests).
int PlayedDataCount();

// At most this many chunks wait; a new one beyond it drops the oldest (nothing drains the list
// while an encoder exists but receives no blocks).
constexpr int kMaxPlayedData = 100;
// Above this many waiting chunks echo_data_write logs the list's size.
constexpr int kPlayedDataLogThreshold = 50;

// An echo canceller exists: set while at least one encoder holds one.
extern std::atomic<bool> g_bAecCreated;
// An encoder took or gave back its echo canceller. The far end is kept while any encoder still
// has one: a recording's encoder that ends must not starve a publish's.
void AecUserAdded();
void AecUserRemoved();
// The echo-cancellation and noise-suppression switches.
extern std::atomic<bool> g_bAecEnabled;
extern std::atomic<bool> g_bNsEnabled;
// The last echo_data_write carried a buffer.
extern std::atomic<bool> g_bFarEndPresent;
// Tick count at the last encoder Init; Speex timestamps count from it.
extern std::atomic<uint32_t> g_dwEncodeStartTick;
