// Adds a reference count to a module class: AddRef and Release, and deletion at 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace webrtc {

template <class T>
class RefCountImpl : public T {
public:
    template <class... Args>
    explicit RefCountImpl(Args&&... args) : T(std::forward<Args>(args)...) {}

    int32_t AddRef() override { return m_count.fetch_add(1) + 1; }
    int32_t Release() override {
        int32_t left = m_count.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    ~RefCountImpl() override = default;

private:
    std::atomic<int32_t> m_count{0};
};

}  // namespace webrtc
