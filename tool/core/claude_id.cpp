#include "claude_id.h"

namespace corvel {

std::string ClaudeID::thread(const ombrel::Uuid& session) { return "claude/" + session.lower(); }

}  // namespace corvel
