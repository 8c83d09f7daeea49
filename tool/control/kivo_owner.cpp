// The message half of the Codex owner connection: the handshake, the request/response
// match, and the two commands sent to the thread's owner.
#include "control/kivo_owner.h"

#include "core/errors.h"
#include "core/json_files.h"

#include <string>
#include <utility>
#include <vector>

namespace corvel {

namespace {

using Case = KivoOwnerError::Case;
using nlohmann::json;

// The member `key` when it is a string, else nothing.
const std::string* stringAt(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

const json* objectAt(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return nullptr;
    return &*it;
}

const bool* booleanAt(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return nullptr;
    return &it->get_ref<const bool&>();
}

// Whether arrays and objects nest deeper than `limit` levels. Walked without recursion:
// the value may be nested far deeper than a call stack allows.
bool nestedDeeperThan(const json& value, int limit) {
    std::vector<std::pair<const json*, int>> pending{{&value, 1}};
    while (!pending.empty()) {
        auto [at, depth] = pending.back();
        pending.pop_back();
        if (!at->is_structured()) continue;
        if (depth > limit) return true;
        for (const json& child : *at)
            if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

}  // namespace

std::string KivoOwnerError::errorDescription() const {
    switch (case_) {
        case Case::notFound: return "채팅은 찾았어요. Codex에서 선택한 설정을 확인할 수 없어 명령을 입력란에 남겼어요.";
        case Case::notConfirmed: return "Codex에서 설정 적용을 확인하지 못해 명령을 보류했어요.";
        case Case::declined: return "원래 앱에서 설정 변경을 받아들이지 않아 명령을 보류했어요.";
    }
    return {};
}

const char* KivoOwnerError::what() const noexcept {
    switch (case_) {
        case Case::notFound: return "notFound";
        case Case::notConfirmed: return "notConfirmed";
        case Case::declined: return "declined";
    }
    return "";
}

KivoOwnerConnection::KivoOwnerConnection(const ombrel::Uuid& thread, const std::filesystem::path& root)
    : KivoOwnerConnection(thread, root, requestLimit) {}

KivoOwnerConnection::KivoOwnerConnection(const ombrel::Uuid& thread, const std::filesystem::path& root,
                                         Clock::duration limit)
    : conversation_(thread.lower()), limit_(limit) {
    // fd_ owns the socket from here on, so a failed handshake still closes it.
    fd_ = connectSocket(root);
    handshake();
}

KivoOwnerConnection::KivoOwnerConnection(KivoOwnerFd adopted, const ombrel::Uuid& thread, Clock::duration limit)
    : fd_(std::move(adopted)), conversation_(thread.lower()), limit_(limit) {}

KivoOwnerConnection::~KivoOwnerConnection() = default;

void KivoOwnerConnection::handshake() {
    // Register as a client of the app; it gives us our client id.
    json registered = request("initialize", 0, {{"clientType", "ombrel-kivodesk"}});
    const json* result = objectAt(registered, "result");
    const std::string* id = result ? stringAt(*result, "clientId") : nullptr;
    if (!id) throw unavailable_;
    client_ = *id;

    // Ask which client of the app owns the thread; whoever answers is the owner.
    json found = request("thread-owner-discovery", 1, {{"hostId", "local"}, {"conversationId", conversation_}});
    const std::string* owner = stringAt(found, "handledByClientId");
    if (!owner || owner->empty()) throw unavailable_;
    owner_ = *owner;
}

json KivoOwnerConnection::request(const std::string& method, int version, const json& params,
                                  const std::optional<std::string>& target) {
    // Every request gets its own full time.
    deadline_ = Clock::now() + limit_;
    std::string id = ombrel::Uuid::random().upper();

    json message = {{"type", "request"},  {"sourceClientId", client_}, {"requestId", id},
                    {"version", version}, {"method", method},          {"params", params}};
    if (target) message["targetClientId"] = *target;
    writePacket(message);

    // Everything but our own response is dropped; the deadline bounds the wait.
    json response;
    for (;;) {
        response = nextPacket();
        const std::string* type = stringAt(response, "type");
        const std::string* answered = stringAt(response, "requestId");
        if (type && *type == "response" && answered && *answered == id) break;
    }

    const std::string* resultType = stringAt(response, "resultType");
    if (resultType && *resultType == "error") {
        const std::string* code = stringAt(response, "error");
        if (code && (*code == "no-client-found" || *code == "client-not-found")) throw KivoOwnerError(Case::notFound);
        throw KivoOwnerError(Case::declined);
    }

    const std::string* answeredMethod = stringAt(response, "method");
    const std::string* handledBy = stringAt(response, "handledByClientId");
    bool accepted = answeredMethod && *answeredMethod == method && resultType && *resultType == "success" &&
                    (!target || (handledBy && *handledBy == *target));
    if (!accepted) throw unavailable_;
    return response;
}

json KivoOwnerConnection::interrupt(const std::string& turn) {
    json response =
            request("thread-follower-interrupt-turn", 4,
                    {{"conversationId", conversation_}, {"expectedTurnId", turn}, {"mode", "user-stop"}}, owner_);
    const json* result = objectAt(response, "result");
    const bool* ok = result ? booleanAt(*result, "ok") : nullptr;
    const std::string* interrupted = result ? stringAt(*result, "interruptedTurnId") : nullptr;
    if (!ok || !*ok || !interrupted || *interrupted != turn)
        throw CommandError("선택한 실행의 중단을 확인하지 못했어요. 원래 대화를 확인해 주세요.");

    // The turn stopped; a goal that was running with it may still need the user's eye.
    if (stringAt(*result, "goalPauseError"))
        return {{"message", "현재 작업을 중단했어요. 원래 대화에서 목표의 일시 정지도 확인해 주세요."},
                {"checkGoal", true}};
    return {{"message", "Codex가 작업 중단을 확인했어요."}};
}

void KivoOwnerSettings::apply(const json& settings, KivoOwnerConnection& connection) {
    // The app's JSON reader would refuse such settings, and copying or writing them would
    // overflow the stack.
    if (nestedDeeperThan(settings, maxJsonNesting)) throw PlatformError::jsonParse(jsonNestingCause());
    json response = connection.request("thread-follower-update-thread-settings", 2,
                                       {{"conversationId", connection.conversation_}, {"threadSettings", settings}},
                                       connection.owner_);
    const json* result = objectAt(response, "result");
    const bool* applied = result ? booleanAt(*result, "applied") : nullptr;
    if (!applied) throw KivoOwnerError(Case::notConfirmed);
    if (!*applied) throw KivoOwnerError(Case::declined);
}

}  // namespace corvel
