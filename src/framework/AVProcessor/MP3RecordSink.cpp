/*
 * Records blocks of 16-bit PCM to an MP3 file on a worker thread. Init opens the encoder and the
 * file, PushData queues blocks, and run encodes and writes them until it is stopped or a block
 * fails. Finish then flushes, writes the info tag and closes both; it can be reached from run,
 * Stop and Init. m_mutexFile guards the file and m_mutexFinish keeps two finishes apart.
 */
#include "framework/AVProcessor/MP3RecordSink.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "common/KIVLog.h"

namespace {

constexpr std::chrono::milliseconds kQueueWait{20};
// How long Stop waits for the worker to finish the file.
constexpr std::chrono::milliseconds kFinishWait{3000};

}  // namespace

// Fixed settings: blocks must already be 44100 Hz interleaved stereo, as nothing here converts
// them. Fields not set stay zero from the initialiser.
BE_CONFIG CMP3RecordSink::Config() {
    BE_CONFIG config{};
    config.dwConfig = BE_CONFIG_LAME;
    auto& c = config.format.LHV1;
    c.dwStructVersion = 1;
    c.dwStructSize = sizeof(BE_CONFIG);
    c.dwSampleRate = 44100;
    c.dwReSampleRate = 0;
    c.nMode = BE_MP3_MODE_JSTEREO;
    c.dwBitrate = 128;
    c.nPreset = LQP_R3MIX;
    c.dwMpegVersion = 1;
    c.dwPsyModel = 0;
    c.dwEmphasis = 0;
    c.bOriginal = 1;
    c.bWriteVBRHeader = 1;
    c.bNoRes = 1;
    return config;
}

CMP3RecordSink::~CMP3RecordSink() { Stop(); }

int CMP3RecordSink::Init(const std::string& path) {
    if (IsRunning()) return -1;
    Finish();  // a sink initialised before lets its earlier file go first
    const BE_CONFIG config = Config();
    const BE_ERR err = beInitStream(&config, &m_dwSamples, &m_dwMP3Buffer, &m_hStream);
    KIV_LOG(1, "init mp3 err = %d, dwSamples = %d, dwMP3Buffer = %d\n", static_cast<int>(err),
            static_cast<int>(m_dwSamples), static_cast<int>(m_dwMP3Buffer));
    if (err != BE_ERR_SUCCESSFUL) return -1;
    // A failure from here on leaves the stream open in m_hStream; the next Finish, through Init or
    // Stop, closes it.
    try {
        m_mp3Out.assign(m_dwMP3Buffer, 0);
        m_input.assign(m_dwSamples, 0);
    } catch (const std::bad_alloc&) {
        KIV_LOG(0, "Out of memory!!!");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutexFile);
    m_pFile = std::fopen(path.c_str(), "wb");
    if (!m_pFile) {
        KIV_LOG(0, "fopen %s fail!", path.c_str());
        return -1;
    }
    // run and Stop both leave the queue stopped, so a sink used again has to reopen it.
    m_queue.Restart();
    return 0;
}

int CMP3RecordSink::StartThread(const std::shared_ptr<CMP3RecordSink>& self) {
    return StartInPool(self) == 0 ? 0 : -1;
}

// The result is 0 even for a null or dropped block, so it doesn't tell whether the block will be
// recorded.
int CMP3RecordSink::PushData(std::shared_ptr<CKIVDataBuffer> buffer) {
    if (buffer) m_queue.Push(std::move(buffer));
    return 0;
}

int CMP3RecordSink::Stop() {
    CKIVThread::Stop();
    // Blocks still waiting are discarded, not encoded. If the wait then runs out, Finish is left
    // to the worker, which may still be using the stream.
    m_queue.Stop();
    m_queue.Clear();
    // The worker finishes the file when it leaves its loop; without a worker Stop does.
    if (WaitRunEnd(kFinishWait)) Finish();
    return 0;
}

bool CMP3RecordSink::WriteOut(const uint8_t* data, uint32_t size) {
    std::lock_guard<std::mutex> lock(m_mutexFile);
    if (!m_pFile || std::fwrite(data, 1, size, m_pFile) != size) {
        KIV_LOG(0, "fwrite fail!");
        return false;
    }
    return true;
}

// An empty block counts as done, since false makes run end the recording.
bool CMP3RecordSink::EncodeBlock(const CKIVDataBuffer& block) {
    if (!block.m_pData || block.m_iSize <= 0) return true;
    const int16_t* samples = reinterpret_cast<const int16_t*>(block.m_pData);
    // Bytes to samples over all channels: 4096 bytes are 2048 samples.
    uint32_t left = static_cast<uint32_t>(block.m_iSize) / 2;
    // A block larger than the encoder's chunk goes in several chunks of whole sample frames.
    const uint32_t chunk = m_dwSamples & ~1u;
    // With a chunk of 2304, 5000 samples go as 2304, 2304 and 392.
    while (left > 0) {
        const uint32_t n = std::min(left, chunk);
        uint32_t out = 0;
        const BE_ERR err = beEncodeChunk(m_hStream, n, samples, m_mp3Out.data(), &out);
        if (err != BE_ERR_SUCCESSFUL) {
            KIV_LOG(0, "beEncodeChunk() failed (%lu)", static_cast<unsigned long>(err));
            return false;
        }
        if (out > 0 && !WriteOut(m_mp3Out.data(), out)) return false;
        samples += n;
        left -= n;
    }
    return true;
}

void CMP3RecordSink::run() {
    while (!IsStop()) {
        std::optional<std::shared_ptr<CKIVDataBuffer>> block = m_queue.Pop(kQueueWait);
        // A block taken from the queue is always encoded whole.
        if (!block || !*block) continue;
        // A failure ends the loop but still reaches Finish, so what was encoded before it is
        // closed as a file.
        if (!EncodeBlock(**block)) break;
    }
    // From here on nothing is encoded: later pushes are dropped instead of queued.
    m_queue.Stop();
    m_queue.Clear();
    Finish();
}

// Works once per stream: a second caller waits on the mutex, then finds m_hStream null and
// returns.
void CMP3RecordSink::Finish() {
    std::lock_guard<std::mutex> finish(m_mutexFinish);
    if (!m_hStream) return;
    uint32_t out = 0;
    std::lock_guard<std::mutex> lock(m_mutexFile);
    // The order is fixed: the flush adds the last frames, the tag describes the whole stream, and
    // both need the encoder and file still open. Without a file only the encoder is closed.
    if (m_pFile && beDeinitStream(m_hStream, m_mp3Out.data(), &out) == BE_ERR_SUCCESSFUL && out > 0) {
        if (std::fwrite(m_mp3Out.data(), 1, out, m_pFile) != out) KIV_LOG(0, "fwrite fail!");
    }
    if (m_pFile) beWriteInfoTag(m_hStream, m_pFile);
    beCloseStream(m_hStream);
    m_hStream = nullptr;
    m_mp3Out.clear();
    m_input.clear();
    if (m_pFile) {
        const int ret = std::fclose(m_pFile);
        KIV_LOG(1, "close mp3 file ret = %d\n", ret);
        m_pFile = nullptr;
    }
}
