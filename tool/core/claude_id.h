// Claude Code session identifiers.
#pragma once

#include "common/uuid.h"

#include <string>
#include <string_view>

namespace corvel {

struct ClaudeID {
    // "claude/" followed by the lower-case session UUID.
    static std::string thread(const ombrel::Uuid& session);
    // Whether `id` is a Claude desktop chat id: "local_" followed by a UUID in either case.
    static bool isDesktopChat(std::string_view id);
};

}  // namespace corvel
