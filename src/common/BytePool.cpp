/*
 * Get serves small lengths from a mutex-guarded free list and falls back to the allocator, while
 * large lengths bypass the list and are only counted. Free picks the same path from the capacity
 * alone, so the caller must return the figure Get reported. List nodes move between the free and
 * spare lists along with the blocks.
 */
#include "common/BytePool.h"

#include <cstdlib>

#include "common/KIVLog.h"

namespace {

std::atomic<CBytePool::AllocFn> g_allocator{nullptr};

}  // namespace

// Spare nodes still hold the pointers of blocks that were handed out, so only the free list may be
// released here.
CBytePool::~CBytePool() { ReleaseAll(m_listFree); }

void CBytePool::SetAllocatorForTest(AllocFn alloc) { g_allocator.store(alloc, std::memory_order_relaxed); }

void* CBytePool::Allocate(std::size_t bytes) {
    AllocFn alloc = g_allocator.load(std::memory_order_relaxed);
    // Blocks end in std::free, so a replacement allocator must return memory that free accepts, or
    // null.
    return alloc ? alloc(bytes) : std::malloc(bytes);
}

void CBytePool::ReleaseAll(FreeList& list) {
    for (auto& entry : list) std::free(entry.first);
    list.clear();
}

void* CBytePool::Get(int len, int* capacity) {
    if (len <= 0 || len >= kMaxSize) {
        KIV_LOG_AS(1, m_texts.operation, m_texts.badLength, len);
        if (capacity) *capacity = 0;
        return nullptr;
    }
    int got = 0;
    void* block = nullptr;
    if (len > kMaxPooledSize) {
        int count = m_largeCount.fetch_add(1, std::memory_order_relaxed) + 1;
        // Logs for counts 201 to 999, is quiet from 1000 to 1200, then logs again from 1201.
        if (count % 1000 > 200) KIV_LOG_AS(1, m_texts.operation, m_texts.largeCount, count);
        block = Allocate(static_cast<std::size_t>(len));
        if (block) {
            got = len;
        } else {
            // Undoes the early count, since a failed request leaves no block for Free to subtract.
            m_largeCount.fetch_sub(1, std::memory_order_relaxed);
        }
    } else {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_listFree.begin(); it != m_listFree.end(); ++it) {
                if (it->first != nullptr && it->second >= len) {
                    block = it->first;
                    got = it->second;
                    // The list node is kept for the next return, so that neither taking nor
                    // giving back a block reaches the allocator.
                    m_listSpare.splice(m_listSpare.begin(), m_listFree, it);
                    // The iterator now belongs to the spare list, so the loop must not advance it.
                    break;
                }
            }
        }
        if (!block) {
            block = Allocate(static_cast<std::size_t>(len));
            if (block) got = len;
        }
    }
    if (capacity) *capacity = got;
    return block;
}

void CBytePool::Free(void* ptr, int capacity) {
    if (!ptr || capacity <= 0 || capacity >= kMaxSize) return;
    if (capacity > kMaxPooledSize) {
        m_largeCount.fetch_sub(1, std::memory_order_relaxed);
        std::free(ptr);
        return;
    }
    // Declared outside the locked scope so that a long release runs after the mutex is free.
    FreeList overflow;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_listSpare.empty()) {
            m_listFree.emplace_back(ptr, capacity);
        } else {
            m_listSpare.front() = {ptr, capacity};
            m_listFree.splice(m_listFree.end(), m_listSpare, m_listSpare.begin());
        }
        // Entry 128001 empties the whole list, including the block just returned.
        if (m_listFree.size() > kMaxFreeEntries) overflow.swap(m_listFree);
    }
    ReleaseAll(overflow);
}

void CBytePool::FreeAll() {
    FreeList all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        all.swap(m_listFree);
    }
    ReleaseAll(all);
}

std::size_t CBytePool::FreeCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listFree.size();
}
