// A buffer of 16-bit samples; its memory comes from CBufferMgr's sample pool.
#pragma once

class CShortBuffer {
public:
    // A count outside 1 .. 82,943,999, or no memory, leaves the buffer empty (null, count 0).
    explicit CShortBuffer(int n);
    virtual ~CShortBuffer();
    CShortBuffer(const CShortBuffer&) = delete;
    CShortBuffer& operator=(const CShortBuffer&) = delete;

    short* m_pData = nullptr;
    int m_nCount = 0;  // samples in use
    int m_nParam1 = 0;
    int m_nParam2 = 0;
    int m_nCapacity = 0;  // samples in the block
};
