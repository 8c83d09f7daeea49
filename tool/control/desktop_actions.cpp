// Placeholder until the accessibility actions land.
#include "desktop_actions.h"

#include "errors.h"

namespace corvel {

std::string ClaudeDesktopInput::stop(const std::string&, const std::function<bool()>&) {
    throw CommandError("Claude 데스크톱 중지는 아직 이 빌드에 없어요.");
}

bool ClaudeReload::run() { return false; }

}  // namespace corvel
