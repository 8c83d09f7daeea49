#include "command/dispatcher.h"

#include "core/ascii.h"
#include "control/claude_desktop_link.h"
#include "core/claude_id.h"
#include "core/claude_sessions.h"
#include "control/claude_desktop_input.h"
#include "control/claude_reload.h"
#include "core/errors.h"
#include "core/json_files.h"
#include "control/kivo_owner.h"
#include "core/resolved_path.h"
#include "command/running_turn.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <new>
#include <system_error>

namespace corvel {

namespace {

namespace fs = std::filesystem;

nlohmann::json claudeReload(const fs::path& root, const ombrel::Uuid& session, const std::string& host, int pid,
                            Desktop& desktop) {
    ClaudeReload reload(root, session.lower(), host, pid);
    return {{"requested", reload.run(desktop)}};
}

nlohmann::json codexOwner(const ombrel::Uuid& thread, const fs::path& root, const std::string& action,
                          const std::string& settings) {
    try {
        // The connection comes first: without the Codex app the answer is "not owned",
        // whatever the action.
        KivoOwnerConnection connection(thread, root);
        if (action == "apply") {
            nlohmann::json value = parseJson(settings);
            if (!value.is_object()) throw KivoOwnerError(KivoOwnerError::Case::notConfirmed);
            KivoOwnerSettings::apply(value, connection);
        } else if (action != "probe") {
            throw staleError();
        }
        return {{"owned", true}};
    } catch (const KivoOwnerError& e) {
        if (e.kind() == KivoOwnerError::Case::notFound) return {{"owned", false}};
        return {{"error", e.errorDescription()}};
    } catch (const std::bad_alloc&) {
        // The library's own text would reach the user: the run answers as the entry does.
        return {{"error", PlatformError::outOfMemory().what()}};
    } catch (const std::exception& e) {
        // The stale error, the JSON reader's error and any other: CommandError and
        // PlatformError describe themselves through what() as well.
        return {{"error", std::string(e.what())}};
    }
}

nlohmann::json codex(const ombrel::Uuid& thread, const fs::path& root, const ombrel::Uuid& turn) {
    KivoOwnerConnection connection(thread, root);
    return connection.interrupt(turn.lower());
}

nlohmann::json claude(const ombrel::Uuid& session, const fs::path& root, const ombrel::Uuid& turn,
                      const std::string& transcriptValue, Desktop& desktop) {
    // The transcript must lie directly in a project folder under the root's "projects" folder
    // and carry the session's name; both sides are compared with their links resolved.
    fs::path transcript = resolvedPath(fs::path(transcriptValue));
    std::string thread = ClaudeID::thread(session);
    if (transcript.parent_path().parent_path().native() != resolvedPath(root / "projects").native()) throw staleError();
    if (lowerASCII(transcript.filename().native()) != session.lower() + ".jsonl") throw staleError();

    // Only a session that the Claude desktop app hosts, with a desktop chat id, can be stopped.
    auto owners = ClaudeSessions::owners(root);
    auto owner = owners.find(thread);
    if (owner == owners.end() || !owner->second.desktop || !owner->second.desktopSession) throw staleError();
    const std::string localID = *owner->second.desktopSession;

    RunningTurn check(root, session, localID, claude_desktop::chatRecordFolder(), transcript, turn);
    if (!check.current()) throw staleError();
    // The stop action asks once more right before it presses.
    std::string message = ClaudeDesktopInput::stop(
            localID, [&check] { return check.current(); }, desktop);
    return {{"message", message}};
}

}  // namespace

std::optional<int> Corvel::processID(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    if (negative || value == 0) return std::nullopt;
    return static_cast<int>(value);
}

nlohmann::json Corvel::run(const std::vector<std::string>& arguments, Desktop& desktop) {
    if (arguments.size() != 6) throw staleError();
    const std::string& command = arguments[1];
    auto session = ombrel::Uuid::parse(arguments[2]);
    if (!session) throw staleError();
    if (arguments[4].empty() || arguments[4].front() != '/') throw staleError();
    const fs::path root(arguments[4]);

    if (command == "claude-reload") {
        auto pid = processID(arguments[5]);
        if (!pid) throw staleError();
        return claudeReload(root, *session, arguments[3], *pid, desktop);
    }
    if (command == "codex-owner") return codexOwner(*session, root, arguments[3], arguments[5]);

    auto turn = ombrel::Uuid::parse(arguments[3]);
    if (!turn) throw staleError();
    if (command == "codex") return codex(*session, root, *turn);
    if (command == "claude") return claude(*session, root, *turn, arguments[5], desktop);
    throw staleError();
}

}  // namespace corvel
