// A first-fit free list of byte blocks with a direct path for large blocks. The data-buffer pool
// and the char-buffer pool are two instances that differ only in their counter and log texts.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

class CBytePool {
public:
    // Requests and returns of 1 .. kMaxSize - 1 bytes are served; the limit is 3840 x 2160 x 10.
    static constexpr int kMaxSize = 82944000;
    // Blocks of up to this many bytes are kept for reuse; larger ones go straight to the allocator.
    static constexpr int kMaxPooledSize = 12800;
    // A free list that grows past this many entries is emptied and its blocks released.
    static constexpr std::size_t kMaxFreeEntries = 128000;

    struct Texts {
        const char* operation;   // the pool operation the lines name ("CDataBufferMgr::GetDataBuffer")
        const char* badLength;   // printf format taking the refused length
        const char* largeCount;  // printf format taking the count of large blocks handed out
    };

    CBytePool(std::atomic<int>& largeCount, Texts texts) : m_largeCount(largeCount), m_texts(texts) {}
    ~CBytePool();
    CBytePool(const CBytePool&) = delete;
    CBytePool& operator=(const CBytePool&) = delete;

    // A block of at least `len` bytes, or null (bad length or no memory). `*capacity` receives
    // the block's real size (0 with null). The contents are not cleared.
    void* Get(int len, int* capacity);
    // Gives back a block obtained from Get with the capacity Get reported. A null block or a
    // capacity outside 1 .. kMaxSize - 1 is ignored.
    void Free(void* ptr, int capacity);
    // Releases every block on the free list.
    void FreeAll();
    // Entries on the free list now.
    std::size_t FreeCount();

    // The allocator behind every new block; tests make it fail. nullptr restores malloc.
    using AllocFn = void* (*)(std::size_t);
    static void SetAllocatorForTest(AllocFn alloc);
    static void* Allocate(std::size_t bytes);

private:
    using FreeList = std::list<std::pair<void*, int>>;
    static void ReleaseAll(FreeList& list);

    std::atomic<int>& m_largeCount;
    const Texts m_texts;
    std::mutex m_mutex;
    FreeList m_listFree;   // (block, capacity), oldest first
    FreeList m_listSpare;  // nodes of blocks handed out, reused by the next return
};
