/*
 * Builds thread ids from session UUIDs and recognises desktop chat ids by their prefix and a
 * parseable UUID.
 */
#include "core/claude_id.h"

namespace corvel {

std::string ClaudeID::thread(const ombrel::Uuid& session) { return "claude/" + session.lower(); }

bool ClaudeID::isDesktopChat(std::string_view id) {
    constexpr std::string_view prefix = "local_";
    return id.starts_with(prefix) && ombrel::Uuid::parse(id.substr(prefix.size())).has_value();
}

}  // namespace corvel
