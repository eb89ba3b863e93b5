/*
 * Takes a sample block from the shared CBufferMgr on construction and returns it, with the
 * capacity received, on destruction.
 */
#include "common/ShortBuffer.h"

#include "common/BufferMgr.h"
#include "common/BytePool.h"

CShortBuffer::CShortBuffer(int n) {
    if (n >= 1 && n < CBytePool::kMaxSize) m_pData = CBufferMgr::GetInstance()->GetShortBuffer(n, &m_nCapacity);
    if (m_pData) {
        m_nCount = n;
    } else {
        m_nCapacity = 0;
    }
}

CShortBuffer::~CShortBuffer() {
    if (m_pData) CBufferMgr::GetInstance()->FreeShortBuffer(m_pData, m_nCapacity);
}
