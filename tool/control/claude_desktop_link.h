// Whether a Claude desktop chat record belongs to a Claude Code session.
#pragma once

#include "common/uuid.h"

#include <filesystem>
#include <string>

namespace corvel {

struct ClaudeDesktopLink {
    // Returns when a matching chat record exists under `folder`; throws CommandError when
    // there is none or it cannot tell, and PlatformError when the machine is short of memory or
    // descriptors.
    static void confirm(const std::string& localID, const ombrel::Uuid& thread, const std::filesystem::path& folder);
};

// The Claude desktop app as this tool uses it.
namespace claude_desktop {
inline constexpr const char* webHost = "claude.ai";
// "Claude/claude-code-sessions" in the user's data folder.
std::filesystem::path chatRecordFolder();
}  // namespace claude_desktop

}  // namespace corvel
