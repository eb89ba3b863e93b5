/*
 * Hands audio that the live player has mixed out to the echo canceller through one bounded queue
 * shared by the whole process. Chunks are queued only while an encoder is counted as a user and
 * echo cancellation is switched on; a null write clears the queue. TakePlayedData empties it on
 * the encoder's side.
 */
#include "framework/AVProcessor/AudioFarEnd.h"

#include "common/BlockingQueue.h"
#include "common/KIVLog.h"
#include "common/ShortBuffer.h"

#include <mutex>

std::atomic<bool> g_bAecCreated{false};
std::atomic<bool> g_bAecEnabled{true};
std::atomic<bool> g_bNsEnabled{true};
std::atomic<bool> g_bFarEndPresent{false};
std::atomic<uint32_t> g_dwEncodeStartTick{0};

namespace {

std::mutex g_mutexAecUsers;  // keeps the count and g_bAecCreated in one step
int g_iAecUsers = 0;

// The list of played chunks. Its capacity drops the oldest chunk for a new one.
BlockingQueue<std::shared_ptr<CShortBuffer>>& PlayedData() {
    // Built on first use, so it does not depend on the initialisation order of statics elsewhere.
    static BlockingQueue<std::shared_ptr<CShortBuffer>> list(kMaxPlayedData);
    return list;
}

}  // namespace

void AecUserAdded() {
    std::lock_guard<std::mutex> lock(g_mutexAecUsers);
    ++g_iAecUsers;
    g_bAecCreated.store(true);
}

void AecUserRemoved() {
    std::lock_guard<std::mutex> lock(g_mutexAecUsers);
    // The floor at zero keeps a surplus removal from cancelling out a later user.
    if (g_iAecUsers > 0) --g_iAecUsers;
    g_bAecCreated.store(g_iAecUsers > 0);
}

void echo_data_write(const std::shared_ptr<CShortBuffer>& buffer) {
    if (!g_bAecCreated.load()) return;
    if (!buffer) {
        PlayedData().Clear();
    } else if (g_bAecEnabled.load()) {
        PlayedData().Push(buffer);
        const int size = static_cast<int>(PlayedData().Size());
        if (size > kPlayedDataLogThreshold) KIV_LOG(1, "echo_data_write g_listPlayedData:%d", size);
    }
    g_bFarEndPresent.store(buffer != nullptr);
}

void echo_data_write_at(const std::shared_ptr<CShortBuffer>& buffer, int sampleRate, int channels) {
    if (buffer) {
        buffer->m_nParam1 = sampleRate;
        buffer->m_nParam2 = channels;
    }
    echo_data_write(buffer);
}

// Pops one chunk at a time until a pop finds nothing, so a chunk pushed meanwhile may be taken
// too.
std::list<std::shared_ptr<CShortBuffer>> TakePlayedData() {
    std::list<std::shared_ptr<CShortBuffer>> taken;
    while (auto item = PlayedData().TryPop()) taken.push_back(std::move(*item));
    return taken;
}

int PlayedDataCount() { return static_cast<int>(PlayedData().Size()); }
