/*
 * Runs a background loop that, while a publisher is registered, periodically sends a heartbeat
 * carrying the video loss ratio, raises a host event with the same ratio and refreshes the audio
 * loss ratio. Init stores the links and starts the thread, and Stop joins it before emptying them,
 * so the loop can read the links without a lock. m_flagMutex only puts Init and Stop in order.
 */
#include "framework/MiracastRecv/DataTranspondMgr.h"

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "framework/CallbackEventMgr.h"
#include "framework/MiracastRecv/MiracastCommands.h"
#include "framework/MiracastRecv/MiracastFrame.h"
#include "framework/MiracastRecv/MiracastSettings.h"

std::shared_ptr<CDataTranspondMgr> CDataTranspondMgr::GetInstance() { return KIVInstance<CDataTranspondMgr>::Get(); }

CDataTranspondMgr::~CDataTranspondMgr() { StopWait(); }

int CDataTranspondMgr::Init(Links links) {
    std::lock_guard<std::mutex> lock(m_flagMutex);
    if (m_bInited) {
        KIV_LOG(1, "CDataTranspondMgr has been inited!");
        return 0;
    }
    m_links = std::move(links);
    m_bRunning = true;
    m_bInited = true;
    Start();
    KIV_LOG(1, "CDataTranspondMgr::Init() succeed!");
    return 0;
}

int CDataTranspondMgr::Stop() {
    std::lock_guard<std::mutex> lock(m_flagMutex);
    m_bRunning = false;
    m_bInited = false;
    // Joined while m_flagMutex is held, which does not deadlock because run never takes that
    // mutex.
    StopWait();
    m_links = Links{};
    return 0;
}

int CDataTranspondMgr::AddSocketConnInfo(int, const std::string&, int) { return -1; }
bool CDataTranspondMgr::GetConnInfoBySocket(int) const { return false; }

void CDataTranspondMgr::run() {
    KIV_LOG(1, "Enter CDataTranspondMgr::heatbeat send thread!!!");
    Json::Value heartbeat;
    heartbeat["iCmdValue"] = miracast::kSTATUS_MIRACAST_HEARTBEAT;
    unsigned last = KIVUtility::GetTickCountMs();
    m_iCount = 0;
    while (!IsStop() && m_bRunning) {
        const unsigned now = KIVUtility::GetTickCountMs();
        const unsigned period = static_cast<unsigned>(MiracastMediaTimings::Get().heartbeatMs);
        if (!m_links.hasPublisher || !m_links.hasPublisher()) {
            // With no publisher the clock restarts on each pass, so the first heartbeat goes out
            // one full period after a publisher appears.
            m_iCount = 0;
            // `now - last` is unsigned and survives the tick counter's wrap: from 4294967000 to
            // 500 it gives 796 ms.
            last = now;
        } else if (now - last >= period) {
            heartbeat["usrId"] = m_links.publisherUsrId ? m_links.publisherUsrId() : std::string();
            int ratio = 0;
            if (m_links.videoLostRatio && m_links.videoLostRatio(ratio)) {
                heartbeat["iLPRatio"] = ratio;
                Json::Value event;
                event["iLostPacketRatio"] = ratio;
                KIV_PUSH_EVENT(kMiracastCbPtrType, -1, 0, miracast::kSTATUS_MIRACAST_LOST_PACKET_RATIO,
                               JsonToString(event));
            }
            if (m_links.send)
                m_links.send(m_links.publisherConn ? m_links.publisherConn() : miracast::ConnId::kNone, heartbeat);
            if (m_links.refreshAudioLostRatio) m_links.refreshAudioLostRatio();
            const int count = ++m_iCount;
            // Logs the 1st, 4th, 7th heartbeat and so on.
            if (count % 3 == 1) KIV_LOG(1, "Send heatbeat:%d ok!!!", count);
            last = now;
        }
        Sleep(2);
    }
    KIV_LOG(1, "Leave CDataTranspondMgr::heatbeat send thread!!!");
}
