// A byte buffer for RTMP packets and encoded frames; its memory comes from CBufferMgr.
#pragma once

#include <memory>

class CCharBuffer {
public:
    // A size outside 1 .. 82,943,999, or no memory, leaves the buffer empty (null, size 0).
    explicit CCharBuffer(int size);
    // Takes over a block from CBufferMgr::GetCharBuffer with the capacity it reported. The block
    // is owned from here on: when it is refused (bad size) it goes straight back to the pool.
    CCharBuffer(char* pData, int nSize, int nCapacity);
    virtual ~CCharBuffer();
    CCharBuffer(const CCharBuffer&) = delete;
    CCharBuffer& operator=(const CCharBuffer&) = delete;

    char* m_pData = nullptr;
    int m_nSize = 0;       // bytes in use
    int m_nMsgType = 0;    // RTMP message type, or FLV tag type 8, 9 or 18
    int m_nParam = 0;      // sub-type: for encoded video the NAL unit kind
    int m_nTimestamp = 0;  // milliseconds
    int m_nCapacity = 0;   // bytes of the block
};

// A buffer of its own with the same bytes, size, kind, sub-type and time (an empty source gives
// an empty copy); null when no memory is left. For stamping a buffer that others share.
std::shared_ptr<CCharBuffer> CloneCharBuffer(const CCharBuffer& source);
