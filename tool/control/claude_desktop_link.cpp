// The check that a Claude desktop chat record belongs to a Claude Code session.
#include "control/claude_desktop_link.h"

#include "common/app_support.h"
#include "core/claude_id.h"
#include "core/errors.h"
#include "core/json_files.h"

#include <optional>
#include <system_error>
#include <vector>

namespace corvel {

namespace {

constexpr const char* unknownSession = "Claude 원본 세션을 확인할 수 없어요.";
constexpr const char* noMatch = "원본 채팅과 CLI 기록이 일치하는지 확인할 수 없어요.";

// The part of a chat record the check reads.
struct Entry {
    std::string sessionId;
    ombrel::Uuid cliSessionId;
    std::optional<bool> isArchived;
    std::optional<std::string> permissionMode;
};

// The keys of a chat record that are read; the rest of a record is checked and dropped.
// Built on first use: nothing allocates before main, where running out could not be answered.
const JsonShape& recordShape() {
    static const JsonShape shape{{{"sessionId"}, {"cliSessionId"}, {"isArchived"}, {"permissionMode"}}};
    return shape;
}

// Decodes a chat record strictly: required keys must be present with their type, and an
// optional key that is present (and not null) must have its type too.
std::optional<Entry> decode(const std::string& contents) {
    auto record = parseJsonObject(contents, recordShape());
    if (!record) return std::nullopt;
    auto field = [&](const char* key) -> const nlohmann::json* {
        auto it = record->find(key);
        if (it == record->end() || it->is_null()) return nullptr;
        return &*it;
    };
    Entry entry;
    const auto* sessionId = field("sessionId");
    if (!sessionId || !sessionId->is_string()) return std::nullopt;
    entry.sessionId = sessionId->get<std::string>();
    const auto* cli = field("cliSessionId");
    if (!cli || !cli->is_string()) return std::nullopt;
    auto cliSession = ombrel::Uuid::parse(cli->get_ref<const std::string&>());
    if (!cliSession) return std::nullopt;
    entry.cliSessionId = *cliSession;
    if (const auto* archived = field("isArchived")) {
        if (!archived->is_boolean()) return std::nullopt;
        entry.isArchived = archived->get<bool>();
    }
    if (const auto* mode = field("permissionMode")) {
        if (!mode->is_string()) return std::nullopt;
        entry.permissionMode = mode->get<std::string>();
    }
    return entry;
}

bool hidden(const std::filesystem::path& item) {
    auto name = item.filename().native();
    return !name.empty() && name.front() == '.';
}

// A folder of the walk that could not be opened or read further is passed over, unless the
// machine ran short of memory or descriptors: that would pass a good record over.
void endOnShortage(const std::error_code& ec, const std::filesystem::path& folder) {
    if (PlatformError::isShortage(ec.value())) throw PlatformError::shortage(folder, ec.value(), true);
}

// The first chat record below `folder` named after `localID` that names the same chat and
// `thread` and is not archived. The walk skips hidden items, does not enter hidden folders
// or follow links to folders, and passes over what it cannot read, what is larger than a
// record can be, and what is not JSON.
Entry entry(const std::string& localID, const ombrel::Uuid& thread, const std::filesystem::path& folder) {
    if (!ClaudeID::isDesktopChat(localID)) throw CommandError(unknownSession);

    const std::string recordName = localID + ".json";
    std::error_code ec;
    std::filesystem::directory_iterator top(folder, ec);
    if (ec) {
        endOnShortage(ec, folder);
        throw CommandError(unknownSession);
    }

    std::vector<std::filesystem::directory_iterator> stack;
    stack.push_back(std::move(top));
    while (!stack.empty()) {
        auto& it = stack.back();
        if (it == std::filesystem::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        std::filesystem::directory_entry item = *it;
        it.increment(ec);
        if (ec) {
            endOnShortage(ec, item.path().parent_path());
            it = std::filesystem::directory_iterator();  // an unreadable rest of a folder is passed over
        }
        if (hidden(item.path())) continue;

        if (item.path().filename() == recordName) {
            if (auto contents = readWholeFile(item.path(), maxRecordSize)) {
                if (auto found = decode(*contents);
                    found && found->sessionId == localID && found->cliSessionId == thread && found->isArchived != true)
                    return *found;
            }
        }
        std::error_code typeError;
        if (item.is_directory(typeError) && !item.is_symlink(typeError)) {
            std::filesystem::directory_iterator sub(item.path(), ec);
            if (!ec)
                stack.push_back(std::move(sub));
            else
                endOnShortage(ec, item.path());
        }
    }
    throw CommandError(noMatch);
}

}  // namespace

void ClaudeDesktopLink::confirm(const std::string& localID, const ombrel::Uuid& thread,
                                const std::filesystem::path& folder) {
    entry(localID, thread, folder);
}

namespace claude_desktop {
std::filesystem::path chatRecordFolder() {
    return ombrel::applicationSupportFolder() / "Claude" / "claude-code-sessions";
}
}  // namespace claude_desktop

}  // namespace corvel
