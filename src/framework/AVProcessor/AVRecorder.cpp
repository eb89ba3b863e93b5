#include "framework/AVProcessor/AVRecorder.h"

#include <chrono>

#include "common/KIVLog.h"
#include "common/TickTime.h"
#include "framework/AVProcessor/FlvMuxer.h"
#include "framework/AVProcessor/MediaConstants.h"

namespace {

constexpr std::chrono::milliseconds kQueueWait{100};

}  // namespace

CAVRecorder::~CAVRecorder() { StopSink(); }

int CAVRecorder::Init(const std::string& path, const AVParam& param) {
    std::lock_guard<std::mutex> lock(m_mutexLifecycle);
    if (!m_spMuxer) m_spMuxer = std::make_shared<CFlvMuxer>();
    m_param = param;
    m_spMuxer->SetParam(m_param);
    if (m_spMuxer->open_out_file(path.c_str()) != 0) {
        KIV_LOG(1, "CFlvMuxer::open_out_file:%s failed", path.c_str());
        return -1;
    }
    m_bOpen = true;
    m_iMaxTimestamp = 0;
    m_queue.Restart();
    m_spMuxer->write_out_file(m_spMuxer->MakeFileHeader());
    if (auto meta = m_spMuxer->MakeMetaData(m_param.bHasAudio, m_param.bHasVideo)) {
        m_spMuxer->write_out_file(m_spMuxer->MakeTag(meta));
    }
    return 0;
}

int CAVRecorder::StartSink() {
    std::lock_guard<std::mutex> lock(m_mutexLifecycle);
    if (!m_bOpen) return -1;
    m_bStarted = true;
    Start();
    return 0;
}

int CAVRecorder::StopSink() {
    std::lock_guard<std::mutex> lock(m_mutexLifecycle);
    m_bStarted = false;
    m_queue.Stop();
    StopWait();  // the writer is gone before the file closes
    m_queue.Clear();
    if (m_bOpen.exchange(false)) {
        // A sequence header (time 0) may have been the last tag made; the file's duration is
        // that of the latest media tag.
        const int latest = m_iMaxTimestamp.load();
        if (m_spMuxer->GetDuration() < latest) {
            auto mark = std::make_shared<CCharBuffer>(0);
            mark->m_nTimestamp = latest;
            m_spMuxer->MakeTag(mark);
        }
        m_spMuxer->close_out_file();
    }
    return 0;
}

int CAVRecorder::PushData(std::shared_ptr<CCharBuffer> data) {
    if (data) m_queue.Push(std::move(data));  // refused once the recorder stopped
    return 0;
}

int CAVRecorder::GetCurrFileDuration() const { return m_iMaxTimestamp.load(); }

std::shared_ptr<CCharBuffer> CAVRecorder::Prepare(std::shared_ptr<CCharBuffer> buffer, int timestamp) {
    if (buffer->m_nMsgType != kFlvTagVideo) {
        // One buffer may go to several sinks (the AAC sequence header does): stamp a copy then.
        if (buffer.use_count() > 1) buffer = CloneCharBuffer(*buffer);
        if (buffer) buffer->m_nTimestamp = timestamp;
        return buffer;
    }
    switch (buffer->m_nParam) {
        case kNalSps:
            m_spMuxer->KeepSps(buffer);
            return nullptr;
        case kNalPps:
            // The sequence header carries time 0; without an SPS nothing is written.
            return m_spMuxer->MakeAVCSequenceHeader(buffer);
        default:
            break;
    }
    std::shared_ptr<CCharBuffer> body = m_spMuxer->MakeAVCPictureData(buffer);
    if (body) body->m_nTimestamp = timestamp;
    return body;
}

void CAVRecorder::run() {
    const int64_t start = webrtc::TickTime::Now();
    int lastAudio = -1, lastVideo = -1;
    while (!IsStop() && m_bStarted.load()) {
        std::optional<std::shared_ptr<CCharBuffer>> item = m_queue.Pop(kQueueWait);
        // A buffer taken is written: the stop waits for this thread before it closes the file.
        if (!item || !*item) continue;
        // Within each kind the times must rise: buffers that reach the writer in the same
        // millisecond (the encoder's last frames at the stop) would otherwise share a time,
        // which players refuse as going back.
        int& last = (*item)->m_nMsgType == kFlvTagVideo ? lastVideo : lastAudio;
        int timestamp = static_cast<int>(webrtc::TickTime::Now() - start);
        if (timestamp <= last) timestamp = last + 1;
        std::shared_ptr<CCharBuffer> body = Prepare(std::move(*item), timestamp);
        if (!body) continue;
        if (body->m_nTimestamp == timestamp) last = timestamp;  // sequence headers keep time 0
        std::shared_ptr<CCharBuffer> tag = m_spMuxer->MakeTag(body);
        if (!tag) continue;
        m_spMuxer->write_out_file(tag);  // a failed write is not reported; the stop still patches
        if (body->m_nTimestamp > m_iMaxTimestamp.load()) m_iMaxTimestamp = body->m_nTimestamp;
    }
}
