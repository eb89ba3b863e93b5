// The general media buffer handed from element to element as std::shared_ptr: PCM blocks,
// encoded frames, decoded pictures, received datagrams. Its memory comes from CDataBufferMgr.
#pragma once

#include <cstdint>

#include "kiv/kiv.h"

class CKIVDataBuffer {
public:
    // A size outside 1 .. 82,943,999, or no memory, leaves the buffer empty: null data, size 0.
    // Producers test m_pData before filling.
    explicit CKIVDataBuffer(int iSize);
    ~CKIVDataBuffer();
    CKIVDataBuffer(const CKIVDataBuffer&) = delete;
    CKIVDataBuffer& operator=(const CKIVDataBuffer&) = delete;

    uint8_t* m_pData = nullptr;
    int m_iSize = 0;      // bytes in use
    int m_iCapacity = 0;  // bytes of the block, given back to the pool
    int m_iParam1 = 0;
    int m_iParam2 = 0;
    int m_iFrameType = 0;
    int m_iParam3 = 0;
    int m_iParam4 = 0;
    int m_iParam5 = 0;
    long long m_llTimestamp = 0;  // presentation time, milliseconds
    int m_iAvgAmplitude = 0;      // mean absolute sample value of PCM contents
    int m_iSeq = 0;
    int m_iPacketCount = 0;
    int m_iPacketPos = 0;
    int64_t m_llParam6 = 0;
    VideoParam m_videoParam;
    AudioParam m_audioParam;
};
