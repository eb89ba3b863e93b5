// The process-wide pools behind CCharBuffer (bytes) and CShortBuffer (16-bit samples).
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

#include "common/BytePool.h"
#include "common/KIVInstance.h"

class CBufferMgr {
public:
    // Created on first use and never deleted.
    static CBufferMgr* GetInstance();

    // Byte blocks: as CDataBufferMgr, with their own list and counter. The RTMP reader also
    // takes blocks here directly and hands them to CCharBuffer or back to FreeCharBuffer.
    char* GetCharBuffer(int len, int* capacity);
    void FreeCharBuffer(char* ptr, int capacity);
    std::size_t GetFreeCharCount();

    // Sample blocks, counted in samples: first fit, no size split, and kept for the life of the
    // process once given back. Null (capacity 0) for n <= 0 or when memory runs out.
    short* GetShortBuffer(int n, int* capacity);
    void FreeShortBuffer(short* ptr, int capacity);
    std::size_t GetFreeShortCount();

    // Byte blocks above the pooled size currently handed out.
    static std::atomic<int> s_char_count;

private:
    friend class KIVInstance<CBufferMgr>;
    CBufferMgr();

    CBytePool m_charPool;
    std::mutex m_mutexShort;
    std::list<std::pair<short*, int>> m_listFreeShort;  // (block, samples), oldest first
};
