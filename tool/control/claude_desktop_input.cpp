// Stopping a turn in a Claude desktop chat: open the chat, find its one enabled stop button
// next to the prompt field, make sure the turn still runs, press.
#include "platform/desktop.h"
#include "control/claude_desktop_input.h"
#include "control/desktop_actions_support.h"

#include "common/app_support.h"
#include "control/claude_desktop_link.h"
#include "core/ascii.h"
#include "core/claude_id.h"
#include "core/errors.h"
#include "core/resolved_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string_view>
#include <system_error>

namespace corvel {

namespace {

using namespace desktop_support;

constexpr std::string_view deepLinkPrefix = "claude://code/continue?session=";
constexpr const char* lockFileName = "desktop-input.lock";
constexpr double openWait = 6.0;
constexpr double messagingTimeout = 0.4;
constexpr int attempts = 8;
constexpr double missPause = 0.15;
constexpr int searchCap = 4500;

constexpr std::array<std::string_view, 2> promptLabels{"프롬프트", "prompt"};
constexpr std::array<std::string_view, 6> stopLabels{"중지", "중단",          "응답 중지",
                                                     "stop", "stop response", "stop generation"};

constexpr const char* uncheckedChat = "원본 Claude 채팅을 확인할 수 없어요.";
constexpr const char* notTrusted =
        "실행 중인 키보에 손쉬운 사용 권한이 없어요. 설정에서 이미 켜져 있다면 기존 키보 항목을 제거하고 현재 앱을 "
        "다시 추가해 주세요.";
constexpr const char* lockUnreadable = "원본 전송 상태를 확인할 수 없어요.";
constexpr const char* lockBusy = "다른 키보 창에서 원본 채팅에 전송하고 있어요.";
constexpr const char* notOpened = "원본 Claude 창을 열 수 없어요.";
constexpr const char* noStopButton = "선택한 Claude 채팅에서 활성 중지 버튼을 찾지 못했어요.";
constexpr const char* pressUnconfirmed = "중단 접수를 확인하지 못했어요. 작업 로그를 확인해 주세요.";
constexpr const char* pressed = "Claude 원본 채팅에 중단을 요청했어요.";

template <std::size_t N>
bool labelled(ax::Ax& ax, const ax::Element& element, const std::array<std::string_view, N>& labels) {
    for (const char* name : {"AXTitle", "AXDescription"}) {
        std::string label = lowerASCII(text(ax, element, name));
        if (std::find(labels.begin(), labels.end(), label) != labels.end()) return true;
    }
    return false;
}

// The lock file's descriptor; closing it releases the lock.
class LockFile {
public:
    explicit LockFile(int fd) : fd_(fd) {}
    ~LockFile() { ::close(fd_); }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    int fd_;
};

// What the open's completion hands over from its own thread. Shared with the completion, which
// may come after the wait has given up.
struct Opening {
    std::binary_semaphore done{0};
    std::optional<RunningApp> app;
};

class ChatPage {
public:
    ChatPage(Desktop& desktop, std::string localID, ax::Element application)
        : ax_(desktop.ax), localID_(std::move(localID)), application_(std::move(application)) {}

    // Whether `element` shows this chat: an https page on the Claude web host named after the chat.
    bool matches(const ax::Element& element) {
        auto url = desktop_support::url(ax_, element);
        return url && url->scheme == "https" && url->host == claude_desktop::webHost &&
               url->lastPathComponent() == localID_;
    }

    // Depth first, last child first, at most `searchCap` elements; another chat's web area is
    // never entered, and an accepted element's descendants are not visited.
    template <typename Test>
    std::vector<ax::Element> search(const ax::Element& root, Test test) {
        std::vector<ax::Element> stack{root};
        std::vector<ax::Element> found;
        int examined = 0;
        while (!stack.empty()) {
            ax::Element element = std::move(stack.back());
            stack.pop_back();
            if (examined == searchCap) return found;
            ++examined;
            std::string role = text(ax_, element, "AXRole");
            if (test(element, role)) {
                found.push_back(element);
                continue;
            }
            if (role == "AXWebArea" && !matches(element)) continue;
            for (auto& child : elements(ax_, element, "AXChildren")) stack.push_back(std::move(child));
        }
        return found;
    }

    ax::Element focusedWindow() { return element(ax_, application_, "AXFocusedWindow"); }

    ax::Element webArea() {
        ax::Element window = focusedWindow();
        if (!window) return nullptr;
        auto found = search(window, [this](const ax::Element& e, const std::string& role) {
            return role == "AXWebArea" && matches(e);
        });
        return found.empty() ? nullptr : found.front();
    }

    bool isPromptField(const ax::Element& element, const std::string& role) {
        return role == "AXTextArea" && labelled(ax_, element, promptLabels);
    }

    bool isStopButton(const ax::Element& element, const std::string& role) {
        if (role != "AXButton") return false;
        auto enabled = attribute(ax_, element, "AXEnabled");
        if (enabled && std::holds_alternative<bool>(*enabled) && !std::get<bool>(*enabled)) return false;
        return labelled(ax_, element, stopLabels);
    }

    // The one enabled stop button in the group around the chat's one prompt field, or nothing.
    ax::Element stopButton(const ax::Element& web) {
        auto fields =
                search(web, [&](const ax::Element& e, const std::string& role) { return isPromptField(e, role); });
        if (fields.size() != 1) return nullptr;
        ax::Element parent = element(ax_, fields.front(), "AXParent");
        if (!parent) return nullptr;
        ax::Element group = element(ax_, parent, "AXParent");
        if (!group) return nullptr;
        auto buttons =
                search(group, [&](const ax::Element& e, const std::string& role) { return isStopButton(e, role); });
        return buttons.size() == 1 ? buttons.front() : nullptr;
    }

private:
    ax::Ax& ax_;
    std::string localID_;
    ax::Element application_;
};

// The chat's deep link, from a checked desktop chat id.
std::string chatLink(const std::string& localID) {
    if (!ClaudeID::isDesktopChat(localID)) throw CommandError(uncheckedChat);
    std::string deepLink = std::string(deepLinkPrefix) + localID;
    if (!parseUrl(deepLink)) throw CommandError(uncheckedChat);
    return deepLink;
}

std::filesystem::path installedApp(Desktop& desktop) {
    auto appLocation = desktop.workspace.applicationLocation(claudeBundleIdentifier);
    if (!appLocation) throw CommandError(uncheckedChat);
    return *appLocation;
}

// A non-blocking lock on a file of our folder, held until the returned owner goes.
LockFile lockStopAction() {
    const auto folder = ombrel::applicationSupportFolder() / ombrel::productFolderName;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw PlatformError::folderCreate(folder, error.value());
    const auto lockPath = folder / lockFileName;
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw CommandError(lockUnreadable);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        throw CommandError(lockBusy);
    }
    return LockFile(fd);
}

// Opens the chat and waits for the app that took it, which must be the installed one.
RunningApp openChat(Desktop& desktop, const std::string& deepLink, const std::filesystem::path& appLocation) {
    auto opening = std::make_shared<Opening>();
    desktop.workspace.open(deepLink, appLocation, true, [opening](std::optional<RunningApp> app) {
        opening->app = std::move(app);
        opening->done.release();
    });
    if (!opening->done.try_acquire_for(std::chrono::duration<double>(openWait))) throw CommandError(notOpened);
    const std::optional<RunningApp> opened = opening->app;
    if (!opened || !opened->bundleLocation) throw CommandError(notOpened);
    if (resolvedPath(*opened->bundleLocation) != resolvedPath(appLocation)) throw CommandError(notOpened);
    return *opened;
}

// The app's element, answering quickly, with its full tree exposed.
ax::Element exposedApplication(Desktop& desktop, int pid) {
    ax::Element application = desktop.ax.application(pid);
    desktop.ax.setMessagingTimeout(application, messagingTimeout);
    desktop.ax.setAttributeValue(application, "AXManualAccessibility", true);
    return application;
}

// Looks for the stop button a few times while the page settles; asks once more and presses.
std::string pressStop(Desktop& desktop, ChatPage& page, const std::function<bool()>& stillRunning) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        ax::Element web = page.webArea();
        if (!web) break;
        if (ax::Element button = page.stopButton(web)) {
            // The turn may have ended, or the window moved on, since the button was found.
            if (!stillRunning()) throw staleError();
            ax::Element again = page.webArea();
            if (!again || !desktop.ax.equal(again, web)) throw staleError();
            if (desktop.ax.performAction(button, "AXPress") != ax::Error::success) throw CommandError(pressUnconfirmed);
            return pressed;
        }
        desktop.sleep(missPause);
    }
    throw CommandError(noStopButton);
}

}  // namespace

std::string ClaudeDesktopInput::stop(const std::string& localID, const std::function<bool()>& stillRunning,
                                     Desktop& desktop) {
    // The chat must be a desktop chat id, its link a URL, and the app installed.
    const std::string deepLink = chatLink(localID);
    const std::filesystem::path appLocation = installedApp(desktop);
    // Without accessibility nothing else is touched.
    if (!desktop.ax.isProcessTrusted()) throw CommandError(notTrusted);
    // One stop action at a time drives the app.
    LockFile lock = lockStopAction();
    // The link may land in another app that claims it; only the installed one is driven.
    const RunningApp opened = openChat(desktop, deepLink, appLocation);
    ChatPage page(desktop, localID, exposedApplication(desktop, opened.pid));
    // The turn is asked about once more right before the press.
    return pressStop(desktop, page, stillRunning);
}

}  // namespace corvel
