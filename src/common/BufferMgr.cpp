/*
 * Byte requests are forwarded to a CBytePool that counts its large blocks in s_char_count, while
 * sample blocks sit on a separate list under m_mutexShort. For both kinds the caller keeps the
 * reported capacity and passes it back with the block, because later requests are matched against
 * that number.
 */
#include "common/BufferMgr.h"

std::atomic<int> CBufferMgr::s_char_count{0};

CBufferMgr::CBufferMgr()
    : m_charPool(s_char_count, {"CBufferMgr::GetCharBuffer",
                                "###CBufferMgr::GetCharBuffer error len = %d\n",
                                "###CBufferMgr::GetCharBuffer s_char_count = %d\n"}) {}

CBufferMgr* CBufferMgr::GetInstance() { return &KIVInstance<CBufferMgr>::Lasting(); }

char* CBufferMgr::GetCharBuffer(int len, int* capacity) { return static_cast<char*>(m_charPool.Get(len, capacity)); }

void CBufferMgr::FreeCharBuffer(char* ptr, int capacity) { m_charPool.Free(ptr, capacity); }

std::size_t CBufferMgr::GetFreeCharCount() { return m_charPool.FreeCount(); }

short* CBufferMgr::GetShortBuffer(int n, int* capacity) {
    if (capacity) *capacity = 0;
    if (n <= 0) return nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutexShort);
        for (auto it = m_listFreeShort.begin(); it != m_listFreeShort.end(); ++it) {
            // A free block is handed over whole: a request for 300 samples that meets a block of
            // 480 reports 480, and that is the figure to give back.
            if (it->second >= n) {
                short* block = it->first;
                if (capacity) *capacity = it->second;
                m_listFreeShort.erase(it);
                return block;
            }
        }
    }
    // Allocation happens after the lock is released, so a slow allocator does not hold up other
    // threads.
    short* block = static_cast<short*>(CBytePool::Allocate(static_cast<std::size_t>(n) * sizeof(short)));
    if (block && capacity) *capacity = n;
    return block;
}

void CBufferMgr::FreeShortBuffer(short* ptr, int capacity) {
    if (!ptr || capacity <= 0) return;
    std::lock_guard<std::mutex> lock(m_mutexShort);
    m_listFreeShort.emplace_back(ptr, capacity);
}

std::size_t CBufferMgr::GetFreeShortCount() {
    std::lock_guard<std::mutex> lock(m_mutexShort);
    return m_listFreeShort.size();
}
