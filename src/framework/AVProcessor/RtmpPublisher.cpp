#include "framework/AVProcessor/RtmpPublisher.h"

#include "rtmp/RtmpHelper.h"

namespace {

class CRtmpHelperPublisher final : public IRtmpPublisher {
public:
    CRtmpHelperPublisher(EventCallback callback, void* user) : m_helper(callback, user) {}

    int SetParam(const RtmpParam& param) override { return m_helper.SetParam(param); }
    int StartPushRtmp() override { return m_helper.StartPushRtmp(); }
    bool SendData(std::shared_ptr<CCharBuffer> data) override { return m_helper.SendData(std::move(data)); }
    void Stop() override { m_helper.Stop(); }
    void CloseRTMPSocket() override { m_helper.CloseRTMPSocket(); }

private:
    CRtmpHelper m_helper;
};

}  // namespace

std::shared_ptr<IRtmpPublisher> MakeRtmpPublisher(IRtmpPublisher::EventCallback callback, void* user) {
    return std::make_shared<CRtmpHelperPublisher>(callback, user);
}
