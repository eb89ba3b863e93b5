// Interface base of the reference-counted modules.
#pragma once

#include <cstdint>

namespace webrtc {

class RefCountedModule {
public:
    virtual int32_t AddRef() { return 1; }
    virtual int32_t Release() { return 1; }

protected:
    virtual ~RefCountedModule() = default;
};

}  // namespace webrtc
