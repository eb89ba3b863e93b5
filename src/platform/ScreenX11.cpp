#include "platform/Screen.h"

namespace kivsim {

std::shared_ptr<ScreenBackEnd> MakeX11ScreenBackEnd(const std::string&) { return nullptr; }

}  // namespace kivsim
