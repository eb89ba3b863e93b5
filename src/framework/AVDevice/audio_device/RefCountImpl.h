// Adds a reference count to a module class: AddRef and Release, and deletion at 0.
#pragma once

#include <cstdint>
#include <utility>

#include "common/Atomic32.h"

namespace webrtc {

template <class T>
class RefCountImpl : public T {
public:
    template <class... Args>
    explicit RefCountImpl(Args&&... args) : T(std::forward<Args>(args)...) {}

    int32_t AddRef() override { return m_count.Increment(); }
    int32_t Release() override {
        int32_t left = m_count.Decrement();
        if (left == 0) delete this;
        return left;
    }

protected:
    ~RefCountImpl() override = default;

private:
    Atomic32 m_count{0};
};

}  // namespace webrtc
