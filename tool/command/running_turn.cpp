#include "command/running_turn.h"

#include "core/ascii.h"
#include "control/claude_desktop_link.h"
#include "core/claude_id.h"
#include "core/claude_sessions.h"

namespace corvel {

namespace fs = std::filesystem;

RunningTurn::RunningTurn(fs::path root, const ombrel::Uuid& session, std::string desktopSession,
                         fs::path chatRecordFolder, fs::path transcript, const ombrel::Uuid& turn)
    : root_(std::move(root)),
      thread_(ClaudeID::thread(session)),
      desktopSession_(std::move(desktopSession)),
      session_(session),
      chatRecordFolder_(std::move(chatRecordFolder)),
      tracker_(session),
      transcript_(std::move(transcript)),
      turnID_(thread_ + "/" + turn.lower()) {}

bool RunningTurn::current() {
    // The owner is read afresh: the session must still be hosted by the same desktop chat
    // and not be idle.
    auto owners = ClaudeSessions::owners(root_);
    auto owner = owners.find(thread_);
    if (owner == owners.end()) return false;
    if (!owner->second.desktop) return false;
    if (owner->second.desktopSession != desktopSession_) return false;
    if (owner->second.status == "idle") return false;

    // The desktop chat must really belong to this session.
    ClaudeDesktopLink::confirm(desktopSession_, session_, chatRecordFolder_);

    // Only the lines appended since the previous call are read.
    tracker_.read(transcript_);
    if (tracker_.turns.empty()) return false;
    const KivoTask& last = tracker_.turns.back();
    return last.status == "running" && lowerASCII(last.id) == turnID_;
}

}  // namespace corvel
