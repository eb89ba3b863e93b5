/*
 * The buffer borrows its block from CDataBufferMgr for its whole life; after a failed construction
 * it holds null with capacity 0, which the pool ignores when the destructor returns it.
 */
#include "common/KIVDataBuffer.h"

#include "common/BytePool.h"
#include "common/DataBufferMgr.h"
#include "common/KIVLog.h"

CKIVDataBuffer::CKIVDataBuffer(int iSize) {
    if (iSize >= 1 && iSize < CBytePool::kMaxSize) {
        m_pData = CDataBufferMgr::GetInstance()->GetDataBuffer(iSize, &m_iCapacity);
    }
    if (m_pData) {
        m_iSize = iSize;
    } else {
        m_iCapacity = 0;
        KIV_LOG(1, "###CKIVDataBuffer::CKIVDataBuffer error iSize = %d\n", iSize);
    }
}

CKIVDataBuffer::~CKIVDataBuffer() { CDataBufferMgr::GetInstance()->FreeDataBuffer(m_pData, m_iCapacity); }
