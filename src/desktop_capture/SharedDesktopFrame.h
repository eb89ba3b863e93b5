// One picture shared between the capturer (which keeps it for change detection) and its
// consumer: each SharedDesktopFrame holds one counted reference to a core that owns the frame;
// the picture goes when the last reference does. Updated region, resolution and capture time are
// each copy's own.
#pragma once

#include <memory>

#include "common/Atomic32.h"
#include "desktop_capture/DesktopFrame.h"

namespace webrtc {

class SharedDesktopFrame : public DesktopFrame {
public:
    ~SharedDesktopFrame() override;

    static std::unique_ptr<SharedDesktopFrame> Wrap(std::unique_ptr<DesktopFrame> desktop_frame);
    // Another reference to the same picture, with copies of this one's region, resolution and
    // capture time.
    std::unique_ptr<SharedDesktopFrame> Share();
    // The frame the core owns (the capturer selects its bitmap through it).
    DesktopFrame* GetUnderlyingFrame();
    // Whether another SharedDesktopFrame refers to the same picture.
    bool IsShared();

private:
    class Core {
    public:
        explicit Core(std::unique_ptr<DesktopFrame> frame) : frame_(std::move(frame)) {}
        virtual void AddRef() { ref_count_.Increment(); }
        virtual void Release() {
            if (ref_count_.Decrement() == 0) delete this;
        }
        virtual ~Core() = default;
        bool HasOneRef() const { return ref_count_.Value() == 1; }
        DesktopFrame* frame() { return frame_.get(); }

    private:
        Atomic32 ref_count_{0};
        std::unique_ptr<DesktopFrame> frame_;
    };

    explicit SharedDesktopFrame(Core* core);

    Core* const core_;
};

}  // namespace webrtc
