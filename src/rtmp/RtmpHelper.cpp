/*
 * Runs one RTMP session from connecting to streaming and hides the connection and its stream
 * behind plain calls. Starting is strictly ordered: connect, create the stream, wait for it, ask
 * to publish or play, wait for the answer, and only then start the reader. The stream pointer is
 * shared by the starting thread and the threads that send, receive or stop, so each use takes a
 * copy under a mutex. When the implementation object could not be built, the calls return early or
 * report failure.
 */
#include "rtmp/RtmpHelper.h"

#include <mutex>

#include "common/CharBuffer.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "rtmp/NetConnection.h"
#include "rtmp/NetStream.h"

class CRtmpHelper::internal {
public:
    explicit internal(EventCallback callback) : m_spConnection(std::make_shared<NetConnection>(std::move(callback))) {}

    int Start(bool push);
    // Returns a copy of the shared pointer, so the caller's stream stays alive after the lock is
    // released.
    std::shared_ptr<NetStream> GetStream() {
        std::lock_guard<std::mutex> lock(m_mutexStream);
        return m_spStream;
    }
    void Stop();

    std::shared_ptr<NetConnection> m_spConnection;
    std::shared_ptr<NetStream> m_spStream;  // guarded by m_mutexStream
    RtmpParam m_param;
    std::mutex m_mutexStream;
};

int CRtmpHelper::internal::Start(bool push) {
    const char* name = push ? "CRtmpHelper::StartPushRtmp" : "CRtmpHelper::StartPullRtmp";
    const std::string url = KIVUtility::UrlForLog(m_param.strUrl);
    int rc = m_spConnection->Connect(m_param);
    if (rc != 0) {
        if (push) {
            KIV_LOG(0, "CRtmpHelper::StartPushRtmp Connect failed!rtmpurl:%s", m_param.strHost.c_str());
        } else {
            KIV_LOG(0, "CRtmpHelper::StartPullRtmp Connect failed!");
        }
        return rc;
    }
    if (push) {
        KIV_LOG(1, "CRtmpHelper::StartPushRtmp Connect Success!rtmpurl:%s", m_param.strHost.c_str());
    } else {
        KIV_LOG(1, "CRtmpHelper::StartPullRtmp Connect succeed!");
    }
    std::shared_ptr<NetStream> stream = m_spConnection->CreateStream();
    if (!stream) {
        KIV_LOG(0, "%s Create stream failed", name);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexStream);
        // Stored before the waits below, so a Stop on another thread already finds the stream
        // while this one is still waiting. A later failure leaves it set.
        m_spStream = stream;
    }
    if (!m_spConnection->WaitOnStreamCreated()) return -1;
    bool sent = push ? stream->Publish(m_param.strApp, m_param.strStream) : stream->Play(false);
    // A refused publish (a second publisher of the name) or play must not count as started.
    if (!sent || !m_spConnection->WaitOnStreamStatus(*stream)) {
        KIV_LOG(0, "%s %s refused!rtmpurl:%s, code:%s", name, push ? "publish" : "play", url.c_str(),
                stream->GetStatusCode().c_str());
        return -1;
    }
    // The connection is handed its own shared pointer, which lets the reader keep it alive
    // independently of this helper.
    if (!m_spConnection->StartReader(m_spConnection)) {
        KIV_LOG(0, "%s reader thread not started!rtmpurl:%s", name, url.c_str());
        return -1;
    }
    KIV_LOG(1, "%s WaitOnStreamCreated Success!", name);
    return 0;
}

// Closes the stream first and the connection under it second. Neither pointer is reset, so a
// repeated Stop runs both closes again.
void CRtmpHelper::internal::Stop() {
    const std::string name = KIVUtility::UrlForLog(m_param.strStream);
    if (!name.empty()) KIV_LOG(1, "Begin stop rtmp:%s", name.c_str());
    if (auto stream = GetStream()) stream->Close();
    if (m_spConnection) m_spConnection->Close();
    if (!name.empty()) KIV_LOG(1, "End stop rtmp:%s", name.c_str());
}

CRtmpHelper::CRtmpHelper(EventCallback callback) {
    try {
        m_pInternal = std::make_unique<internal>(std::move(callback));
    } catch (...) {
        // The exception ends here and m_pInternal stays null. The object still exists, and both
        // start calls then return -1.
        KIV_LOG(0, "CRtmpHelper::CRtmpHelper catch ...!");
    }
}

CRtmpHelper::~CRtmpHelper() {
    if (m_pInternal) {
        // A running reader holds its own reference to the connection; closing ends it.
        if (m_pInternal->m_spConnection->IsSocketOpen()) m_pInternal->Stop();
    }
}

int CRtmpHelper::SetParam(RtmpParam param) {
    if (!m_pInternal) return -1;
    // Start and Stop read m_param without a lock, so the parameters have to be set before a start
    // and not while one is running.
    m_pInternal->m_param = param;
    return 0;
}

int CRtmpHelper::StartPushRtmp() {
    if (!m_pInternal) return -1;
    try {
        return m_pInternal->Start(true);
    } catch (...) {
        KIV_LOG(0, "CRtmpHelper::StartPushRtmp catch ...!");
    }
    return -1;
}

int CRtmpHelper::StartPullRtmp() {
    if (!m_pInternal) return -1;
    try {
        return m_pInternal->Start(false);
    } catch (...) {
        KIV_LOG(0, "CRtmpHelper::StartPullRtmp catch ...!");
    }
    return -1;
}

bool CRtmpHelper::SendData(std::shared_ptr<CCharBuffer> buffer) {
    if (!m_pInternal) return false;
    auto stream = m_pInternal->GetStream();
    // False also when no stream has been created yet.
    return stream && stream->SendMedia(std::move(buffer));
}

void CRtmpHelper::RecvData(std::shared_ptr<CCharBuffer>& out) {
    if (!m_pInternal) return;
    if (auto stream = m_pInternal->GetStream()) stream->GetMessageData(out);
}

void CRtmpHelper::ResetStream() {
    if (!m_pInternal) return;
    // Sends play again on the existing stream, with true where Start passes false, and does not
    // wait for a status.
    if (auto stream = m_pInternal->GetStream()) stream->Play(true);
}

void CRtmpHelper::Stop() {
    if (!m_pInternal) return;
    try {
        m_pInternal->Stop();
    } catch (...) {
        KIV_LOG(0, "CRtmpHelper::Stop catch ...!");
    }
}

void CRtmpHelper::CloseRTMPSocket() {
    if (m_pInternal && m_pInternal->m_spConnection) m_pInternal->m_spConnection->CloseRTMPSocket();
}
