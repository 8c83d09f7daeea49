// Running "/reload-plugins" in an idle Claude Code chat, in VS Code or the Claude desktop app,
// through its command menu: press the menu button, type into the filter field, press the entry.
#include "platform/desktop.h"
#include "control/claude_reload.h"
#include "control/desktop_actions_support.h"

#include "control/claude_desktop_link.h"
#include "core/ascii.h"
#include "core/claude_id.h"
#include "core/claude_sessions.h"
#include "common/uuid.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <system_error>

namespace corvel {

namespace {

using namespace desktop_support;

constexpr double messagingTimeout = 0.25;
constexpr int attempts = 9;
constexpr double attemptPause = 0.1;
constexpr int searchCap = 4096;
constexpr int ancestorLimit = 8;
constexpr const char* typedText = "reload-plugins";
constexpr const char* entryLabel = "/reload-plugins";
constexpr const char* entryHelp = "activate pending plugin changes";

using Words = std::span<const std::string_view>;
constexpr std::string_view menuButtonRoles[]{"axbutton"};
constexpr std::string_view menuButtonLabels[]{"show command menu (/)", "show command menu", "slash commands",
                                              "명령 메뉴 표시 (/)"};
constexpr std::string_view filterRoles[]{"axcombobox", "axtextfield"};
constexpr std::string_view filterLabels[]{"filter commands\u2026", "filter commands...", "명령 필터링\u2026"};
constexpr std::string_view listRoles[]{"axlist", "axlistbox"};
constexpr std::string_view listLabels[]{"commands", "명령"};
constexpr std::string_view entryRoles[]{"axstatictext", "axbutton", "axrow", "axgroup", "axlistboxoption"};
constexpr std::string_view entryLabels[]{"/reload-plugins"};
constexpr Words noWords{};

bool contains(Words words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

class Reload {
public:
    Reload(Desktop& desktop, const std::filesystem::path& root, const std::string& session, const std::string& host,
           int pid)
        : desktop_(desktop), ax_(desktop.ax), root_(root), host_(host), pid_(pid), editor_(host == "vscode") {
        if (auto uuid = ombrel::Uuid::parse(session)) {
            session_ = *uuid;
            id_ = uuid->lower();
        }
    }

    bool run() {
        // Trust first: an untrusted tool reads no marker.
        if (!ax_.isProcessTrusted() || !idle()) return false;
        // Exactly one web area, across every window of every instance, may show the chat.
        if (!findChat()) return false;
        // The menu opens only while that chat still shows this idle session.
        if (!openCommandMenu()) return false;
        // The menu comes up over a few moments: filter it, then press the entry it shows.
        return pressReloadEntry();
    }

private:
    // Whether filling the filter field went on (`typed` this time, `ready` from before) or
    // found the field with someone else's text.
    enum class Filter { typed, ready, refused };

    bool findChat() {
        const char* bundle = editor_ ? vscodeBundleIdentifier : claudeBundleIdentifier;
        std::vector<ax::Element> chats;
        for (const RunningApp& app : desktop_.workspace.runningApplications(bundle)) {
            ax::Element application = ax_.application(app.pid);
            ax_.setMessagingTimeout(application, messagingTimeout);
            ax_.setAttributeValue(application, "AXManualAccessibility", true);
            for (const ax::Element& window : elements(ax_, application, "AXWindows")) {
                auto found = find(window, noWords, noWords, true);
                chats.insert(chats.end(), found.begin(), found.end());
            }
        }
        if (chats.size() != 1) return false;
        chat_ = chats.front();
        return true;
    }

    bool openCommandMenu() {
        auto buttons = find(chat_, menuButtonRoles, menuButtonLabels);
        if (buttons.size() != 1) return false;
        if (!matches(chat_) || !idle()) return false;
        return ax_.performAction(buttons.front(), "AXPress") == ax::Error::success;
    }

    bool pressReloadEntry() {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            desktop_.sleep(attemptPause);
            if (!matches(chat_) || !idle()) return false;

            auto fields = find(chat_, filterRoles, filterLabels);
            if (fields.size() != 1) continue;
            Filter filter = fillFilter(fields.front());
            if (filter == Filter::refused) return false;
            if (filter == Filter::typed) continue;

            ax::Element entry = reloadEntry();
            if (!entry) continue;
            if (!matches(chat_) || !idle()) continue;
            return ax_.performAction(entry, "AXPress") == ax::Error::success;
        }
        return false;
    }

    // Type once, and only into an empty field; never clear what someone else wrote.
    Filter fillFilter(const ax::Element& field) {
        if (!typed_ && lowerText(field, "AXValue") != typedText) {
            if (!lowerText(field, "AXValue").empty()) return Filter::refused;
            if (ax_.setAttributeValue(field, "AXValue", std::string(typedText)) != ax::Error::success)
                return Filter::refused;
            typed_ = true;
            return Filter::typed;
        }
        if (lowerText(field, "AXValue") != typedText) return Filter::refused;
        return Filter::ready;
    }

    // The one reload entry of the one command list, or nothing yet.
    ax::Element reloadEntry() {
        auto lists = find(chat_, listRoles, listLabels);
        if (lists.size() != 1) return nullptr;
        auto entries = find(lists.front(), entryRoles, entryLabels);
        if (entries.empty())
            if (ax::Element focused = focusedCommand(lists.front())) entries.push_back(focused);
        return entries.size() == 1 ? entries.front() : nullptr;
    }

    std::string lowerText(const ax::Element& element, const char* name) { return lowerASCII(text(ax_, element, name)); }

    // Whether anything (a file, a folder, ...) is there, links followed.
    static bool exists(const std::filesystem::path& path) {
        std::error_code error;
        return std::filesystem::exists(path, error);
    }

    // The markers, the live owner, its status and its host, read afresh at every call.
    bool idle() {
        if (id_.empty()) return false;
        const auto marker = (root_ / "ombrel-portable-prompts" / id_).string();
        if (!exists(marker + ".pick") || exists(marker + ".claimed")) return false;
        const auto owners = ClaudeSessions::owners(root_);
        const auto owner = owners.find(ClaudeID::thread(*session_));
        if (owner == owners.end()) return false;
        if (owner->second.pid <= 0 || owner->second.pid != pid_) return false;
        if (owner->second.status != "idle") return false;
        if (editor_) return owner->second.vscode;
        return owner->second.desktop && owner->second.desktopSession == host_ && ClaudeID::isDesktopChat(host_);
    }

    // Whether a web area shows this session's chat.
    bool matches(const ax::Element& web) {
        auto url = desktop_support::url(ax_, web);
        if (!url) return false;
        if (!editor_)
            return url->scheme == "https" && url->host == claude_desktop::webHost && url->lastPathComponent() == host_;
        if (url->scheme != "vscode-webview") return false;
        auto items = url->queryItems();
        if (!items || items->empty()) return false;
        auto valuesOf = [&](std::string_view name) {
            std::vector<std::optional<std::string>> values;
            for (const auto& item : *items)
                if (item.name == name)
                    values.push_back(item.value ? std::optional(lowerASCII(*item.value)) : std::nullopt);
            return values;
        };
        auto extension = valuesOf("extensionId");
        auto session = valuesOf("session");
        return extension.size() == 1 && extension.front() == "anthropic.claude-code" && session.size() == 1 &&
               session.front() == id_;
    }

    // Depth first, last child first; a search that takes `searchCap` elements finds nothing.
    std::vector<ax::Element> find(const ax::Element& root, Words roles, Words names, bool documents = false) {
        std::vector<ax::Element> stack{root};
        std::vector<ax::Element> found;
        for (int taken = 0; taken < searchCap; ++taken) {
            if (stack.empty()) return found;
            ax::Element element = std::move(stack.back());
            stack.pop_back();
            std::string role = lowerText(element, "AXRole");
            if (role == "axwebarea" && !ax_.equal(element, root)) {
                if (!documents) continue;
                if (matches(element)) {
                    found.push_back(element);
                    continue;
                }
                if (!editor_) continue;
            } else if (contains(roles, role) && (names.size() == 0 || labelled(element, names))) {
                found.push_back(element);
                continue;
            }
            for (auto& child : elements(ax_, element, "AXChildren")) stack.push_back(std::move(child));
        }
        return {};
    }

    bool labelled(const ax::Element& element, Words names) {
        for (const char* attribute : {"AXTitle", "AXDescription", "AXPlaceholderValue", "AXValue"})
            if (contains(names, lowerText(element, attribute))) return true;
        return false;
    }

    // The reload entry when the list shows it only as the app's focused element.
    ax::Element focusedCommand(const ax::Element& list) {
        auto pid = ax_.pid(list);
        if (!pid) return nullptr;
        ax::Element focused = element(ax_, ax_.application(*pid), "AXFocusedUIElement");
        if (!focused) return nullptr;
        if (lowerText(focused, "AXValue") != entryLabel) return nullptr;
        if (lowerText(focused, "AXHelp").find(entryHelp) == std::string::npos) return nullptr;
        ax::Element current = focused;
        for (int step = 0; step < ancestorLimit; ++step) {
            current = element(ax_, current, "AXParent");
            if (!current) return nullptr;
            if (ax_.equal(current, list)) return focused;
        }
        return nullptr;
    }

    Desktop& desktop_;
    ax::Ax& ax_;
    std::filesystem::path root_;
    std::optional<ombrel::Uuid> session_;
    std::string id_;
    std::string host_;
    int pid_;
    bool editor_;
    ax::Element chat_;
    bool typed_ = false;
};

}  // namespace

bool ClaudeReload::run(Desktop& desktop) {
    try {
        return Reload(desktop, root_, session_, host_, pid_).run();
    } catch (...) {
        // Every obstacle, even an unexpected one, is a reload that did not happen.
        return false;
    }
}

}  // namespace corvel
