/*
 * A buffer either draws its block from CBufferMgr or adopts one the caller obtained there, and its
 * destructor returns the block with m_nCapacity. That field must therefore stay as the pool
 * reported it, while m_nSize may be smaller.
 */
#include "common/CharBuffer.h"

#include <cstdlib>
#include <cstring>

#include "common/BufferMgr.h"
#include "common/BytePool.h"
#include "common/KIVLog.h"

namespace {

bool ValidSize(int size) { return size >= 1 && size < CBytePool::kMaxSize; }

}  // namespace

CCharBuffer::CCharBuffer(int size) {
    if (ValidSize(size)) m_pData = CBufferMgr::GetInstance()->GetCharBuffer(size, &m_nCapacity);
    if (m_pData) {
        m_nSize = size;
    } else {
        m_nCapacity = 0;
        KIV_LOG(1, "###CCharBuffer::CCharBuffer error size = %d\n", size);
    }
}

CCharBuffer::CCharBuffer(char* pData, int nSize, int nCapacity) {
    // A block larger than its capacity would let readers run past its end.
    if (pData && ValidSize(nSize) && nSize <= nCapacity) {
        m_pData = pData;
        m_nSize = nSize;
        m_nCapacity = nCapacity;
        return;
    }
    KIV_LOG(1, "###CCharBuffer::CCharBuffer(char *pData, int nSize, int nCapacity) error pData = %p, nSize = %d, nc = %d\n",
            static_cast<void*>(pData), nSize, nCapacity);
    if (!pData) return;
    // The block was handed over and nobody else will release it.
    if (ValidSize(nCapacity)) {
        // With size 500 and capacity 400 the adoption is refused, yet 400 is a valid capacity, so
        // the block can be pooled.
        CBufferMgr::GetInstance()->FreeCharBuffer(pData, nCapacity);
    } else {
        // The pool ignores a capacity outside its range, so handing the block back there would
        // leak it.
        std::free(pData);
    }
}

// An empty buffer passes null here, which the pool ignores.
CCharBuffer::~CCharBuffer() { CBufferMgr::GetInstance()->FreeCharBuffer(m_pData, m_nCapacity); }

std::shared_ptr<CCharBuffer> CloneCharBuffer(const CCharBuffer& source) {
    auto copy = std::make_shared<CCharBuffer>(source.m_nSize);
    // A source of size 0 skips the null check, so its copy is returned without a block but with
    // the fields below.
    if (source.m_nSize > 0) {
        if (!copy->m_pData) return nullptr;
        std::memcpy(copy->m_pData, source.m_pData, static_cast<size_t>(source.m_nSize));
    }
    copy->m_nSize = source.m_nSize;
    copy->m_nMsgType = source.m_nMsgType;
    copy->m_nParam = source.m_nParam;
    copy->m_nTimestamp = source.m_nTimestamp;
    return copy;
}
