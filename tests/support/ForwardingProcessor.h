// A processor for the encoder's place in a capture chain: it hands every pushed buffer to a
// function the test gives, on the capture's thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "common/KIVDataBuffer.h"
#include "framework/Processor.h"

namespace kivtest {

class ForwardingProcessor : public CProcessor {
public:
    explicit ForwardingProcessor(std::function<void(const std::shared_ptr<CKIVDataBuffer>&)> push)
        : m_push(std::move(push)) {}
    int Init(AVParam*) override { return 0; }
    int UnInit() override { return 0; }
    void AddSink(std::shared_ptr<CSink>) override {}
    void RemoveSink(int) override {}
    void ClearSinks() override {}
    int PushData(std::shared_ptr<CKIVDataBuffer> data) override {
        m_push(data);
        return 0;
    }

private:
    std::function<void(const std::shared_ptr<CKIVDataBuffer>&)> m_push;
};

}  // namespace kivtest
