#include "framework/AVProcessor/RtmpPublisher.h"

#include "common/KIVLog.h"
#include "rtmp/RtmpHelper.h"

namespace {

// The connection reports into this publisher's event route, which its callback shares. A
// connection raises no event after Stop (the sender stops it before dropping it), and one
// delivered on the connection's own thread holds the route for its whole run.
class CRtmpHelperPublisher final : public IRtmpPublisher {
public:
    explicit CRtmpHelperPublisher(std::shared_ptr<Events> events)
        : m_helper([events = std::move(events)](int event) { Deliver(events, event); }) {}

    int SetParam(const RtmpParam& param) override { return m_helper.SetParam(param); }
    int StartPushRtmp() override { return m_helper.StartPushRtmp(); }
    bool SendData(std::shared_ptr<CCharBuffer> data) override { return m_helper.SendData(std::move(data)); }
    void Stop() override { m_helper.Stop(); }
    void CloseRTMPSocket() override { m_helper.CloseRTMPSocket(); }

private:
    static void Deliver(const std::shared_ptr<Events>& events, int event) {
        if (!events || !(*events)(event)) KIV_LOG(1, "CAudioSender event:%d of a stopped sender dropped", event);
    }

    CRtmpHelper m_helper;
};

}  // namespace

std::shared_ptr<IRtmpPublisher> MakeRtmpPublisher(std::shared_ptr<IRtmpPublisher::Events> events) {
    return std::make_shared<CRtmpHelperPublisher>(std::move(events));
}
