// The mirroring heartbeat and the (empty) relay registry. While a pad publishes, the heartbeat
// thread sends it command 9 every 3 seconds with the current video loss ratio, reports that ratio
// to the host as event 204 and refreshes the audio loss ratio the player's speed rule reads.
//
// The thread reaches the server and the mirroring pipeline only through the links it is given at
// Init; Stop joins the thread, after which none of them is called again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "common/KIVThread.h"
#include "framework/MiracastRecv/MiracastCommands.h"

class CDataTranspondMgr : public CKIVThread {
public:
    struct Links {
        std::function<bool()> hasPublisher;
        std::function<std::string()> publisherUsrId;
        std::function<miracast::ConnId()> publisherConn;
        std::function<int(miracast::ConnId, const Json::Value&)> send;  // SndCmd
        std::function<bool(int&)> videoLostRatio;           // false: no video receiver
        std::function<void()> refreshAudioLostRatio;
    };

    static std::shared_ptr<CDataTranspondMgr> GetInstance();

    ~CDataTranspondMgr() override;

    // Starts the heartbeat thread; a second call while it runs only logs. Always 0.
    int Init(Links links);
    // Stops and joins the thread. 0.
    int Stop();

    // The relay registry: no relay threads exist in this system, so registration fails and no
    // socket is known.
    int AddSocketConnInfo(int socket, const std::string& usrId, int role);
    bool GetConnInfoBySocket(int socket) const;

    // Heartbeats sent since the publisher registered (tests).
    int SentCount() const { return m_iCount; }

    void run() override;

private:
    std::mutex m_flagMutex;
    bool m_bInited = false;
    std::atomic<bool> m_bRunning{false};
    Links m_links;  // set before the thread starts, cleared after it is joined
    std::atomic<int> m_iCount{0};
};
