/*
 * Wrap puts a frame into a new counted core, and Share makes a further view of that same core.
 * Each view hands the core's pixel pointer to its base class, so the pixels are common to them
 * while the metadata is copied once and may then differ.
 */
#include "desktop_capture/SharedDesktopFrame.h"

namespace webrtc {

SharedDesktopFrame::SharedDesktopFrame(Core* core)
    : DesktopFrame(core->frame()->size(), core->frame()->stride(), core->frame()->data(),
                   core->frame()->shared_memory()),
      core_(core) {
    // A new core counts 0: Wrap's view raises it to 1, and a Share to 2.
    core_->AddRef();
}

SharedDesktopFrame::~SharedDesktopFrame() { core_->Release(); }

std::unique_ptr<SharedDesktopFrame> SharedDesktopFrame::Wrap(std::unique_ptr<DesktopFrame> desktop_frame) {
    return std::unique_ptr<SharedDesktopFrame>(new SharedDesktopFrame(new Core(std::move(desktop_frame))));
}

std::unique_ptr<SharedDesktopFrame> SharedDesktopFrame::Share() {
    std::unique_ptr<SharedDesktopFrame> result(new SharedDesktopFrame(core_));
    result->set_dpi(dpi());
    result->set_capture_time_ms(capture_time_ms());
    *result->mutable_updated_region() = updated_region();
    return result;
}

DesktopFrame* SharedDesktopFrame::GetUnderlyingFrame() { return core_->frame(); }

bool SharedDesktopFrame::IsShared() { return !core_->HasOneRef(); }

}  // namespace webrtc
