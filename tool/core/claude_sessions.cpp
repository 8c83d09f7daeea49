// The live owners of Claude Code sessions, read from the "sessions" folder of the
// configuration root. Claude Code writes one record per running process there.
#include "core/claude_sessions.h"

#include "core/claude_id.h"
#include "core/errors.h"
#include "core/json_files.h"

#include <signal.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace corvel {

namespace {

// The record's "pid" when it is a JSON number whose value is exactly a signed 32-bit integer.
std::optional<int> exactInt32(const nlohmann::json& value) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer: {
            auto v = value.get<std::int64_t>();
            if (v < lo || v > hi) return std::nullopt;
            return static_cast<int>(v);
        }
        case nlohmann::json::value_t::number_unsigned: {
            auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(hi)) return std::nullopt;
            return static_cast<int>(v);
        }
        case nlohmann::json::value_t::number_float: {
            double v = value.get<double>();
            if (!std::isfinite(v) || v != std::trunc(v) || v < lo || v > hi) return std::nullopt;
            return static_cast<int>(v);
        }
        default: return std::nullopt;
    }
}

// The keys of a live record that are read; the rest of a record is checked and dropped.
// Built on first use: nothing allocates before main, where running out could not be answered.
const JsonShape& recordShape() {
    static const JsonShape shape{{{"sessionId"}, {"pid"}, {"status"}, {"entrypoint"}, {"hostSessionId"}}};
    return shape;
}

const std::string* text(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

std::map<std::string, ClaudeSessions::Owner> ClaudeSessions::owners(const std::filesystem::path& root) {
    std::map<std::string, Owner> result;
    const auto folder = root / "sessions";
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& file = it->path();
        if (file.extension() != ".json") continue;
        // A record that cannot be read, is too large or is not JSON is passed over; running
        // short of memory or descriptors ends the run instead, since passing a good record
        // over would turn a live session into none.
        auto contents = readWholeFile(file, maxRecordSize);
        if (!contents) continue;
        auto record = parseJsonObject(*contents, recordShape());
        if (!record) continue;
        const std::string* sessionText = text(*record, "sessionId");
        if (!sessionText) continue;
        auto session = ombrel::Uuid::parse(*sessionText);
        if (!session) continue;
        auto pidValue = record->find("pid");
        if (pidValue == record->end()) continue;
        auto pid = exactInt32(*pidValue);
        if (!pid || *pid <= 0) continue;
        // Only a record whose process still runs names a live owner; a process of another
        // user (EPERM) counts as gone.
        if (::kill(*pid, 0) != 0) continue;

        auto key = ClaudeID::thread(*session);
        if (auto found = result.find(key); found != result.end()) {
            Owner ambiguous;
            ambiguous.status = "ambiguous";
            found->second = std::move(ambiguous);
            continue;
        }
        Owner owner;
        const std::string* status = text(*record, "status");
        owner.status = status ? *status : "open";
        const std::string* entrypoint = text(*record, "entrypoint");
        owner.desktop = entrypoint && *entrypoint == "claude-desktop";
        owner.vscode = entrypoint && *entrypoint == "claude-vscode";
        if (const std::string* host = text(*record, "hostSessionId")) owner.desktopSession = *host;
        owner.pid = *pid;
        result.emplace(std::move(key), std::move(owner));
    }
    if (ec && PlatformError::isShortage(ec.value())) throw PlatformError::shortage(folder, ec.value(), true);
    return result;
}

}  // namespace corvel
