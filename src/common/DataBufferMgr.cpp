/*
 * This is a thin typed layer over one CBytePool, which does the locking and the length checks; the
 * static counter is passed in by reference, so the pool updates s_data_count directly.
 */
#include "common/DataBufferMgr.h"

std::atomic<int> CDataBufferMgr::s_data_count{0};

CDataBufferMgr::CDataBufferMgr()
    : m_pool(s_data_count, {"CDataBufferMgr::GetDataBuffer",
                            "###CDataBufferMgr::GetDataBuffer error len = %d\n",
                            "###CDataBufferMgr::GetDataBuffer s_data_count = %d\n"}) {}

CDataBufferMgr* CDataBufferMgr::GetInstance() { return &KIVInstance<CDataBufferMgr>::Lasting(); }

uint8_t* CDataBufferMgr::GetDataBuffer(int len, int* capacity) {
    return static_cast<uint8_t*>(m_pool.Get(len, capacity));
}

// The capacity decides whether the block is pooled or freed at once.
void CDataBufferMgr::FreeDataBuffer(uint8_t* ptr, int capacity) { m_pool.Free(ptr, capacity); }

void CDataBufferMgr::FreeAll() { m_pool.FreeAll(); }

std::size_t CDataBufferMgr::GetFreeCount() { return m_pool.FreeCount(); }
