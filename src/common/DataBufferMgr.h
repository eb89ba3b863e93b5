// The process-wide pool behind CKIVDataBuffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/BytePool.h"
#include "common/KIVInstance.h"

class CDataBufferMgr {
public:
    // Created on first use (safely against concurrent first use) and never deleted, so buffers
    // released during process exit still find their pool.
    static CDataBufferMgr* GetInstance();

    // A block of at least `len` bytes, its size in `*capacity`; null (capacity 0) for a length
    // outside 1 .. 82,943,999 or when memory runs out.
    uint8_t* GetDataBuffer(int len, int* capacity);
    // Returns a block with the capacity GetDataBuffer gave it.
    void FreeDataBuffer(uint8_t* ptr, int capacity);
    // Releases every pooled block (a stopped playback leaves many behind).
    void FreeAll();
    // Blocks waiting on the free list.
    std::size_t GetFreeCount();

    // Blocks above the pooled size currently handed out.
    static std::atomic<int> s_data_count;

private:
    friend class KIVInstance<CDataBufferMgr>;
    CDataBufferMgr();
    CBytePool m_pool;
};
