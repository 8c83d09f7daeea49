// The live owners of Claude Code sessions, from the session records under the configuration root.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace corvel {

struct ClaudeSessions {
    struct Owner {
        std::string status;    // "open" when the record has none, "ambiguous" when two records name the session
        bool desktop = false;  // owned by the Claude desktop app
        std::optional<std::string> desktopSession;  // the desktop chat id ("local_" + UUID)
        bool vscode = false;
        int pid = 0;
    };
    // Live owners of all sessions under the Claude Code configuration root, keyed by
    // ClaudeID::thread. Records that cannot be read, are larger than maxRecordSize or are not
    // JSON are passed over; throws only when the machine is short of memory or descriptors.
    static std::map<std::string, Owner> owners(const std::filesystem::path& root);
};

}  // namespace corvel
