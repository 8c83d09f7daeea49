// The desktop as Corvel sees it: the real accessibility and app backends run in a helper
// program beside Corvel ("corvel-desktop"), started the first time a run reaches the desktop.
// Runs that never get there (the Codex commands, every "claude" that ends at its checks) load
// none of the desktop's libraries; and whatever the desktop's libraries do when threads or
// memory run out (GLib aborts), only the helper ends, while Corvel still answers.
//
// Every call that cannot reach the helper (it could not start, it ended, it did not answer in
// time) throws PlatformError with a Korean text; from then on every call does.
#pragma once

#include "platform/ax.h"
#include "platform/workspace.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvel::remote {

// A started helper: the socket to it and, when it is a process, its pid.
struct Helper {
    int fd = -1;
    pid_t pid = -1;
};
// Starts the helper; throws PlatformError when it cannot.
using HelperStarter = std::function<Helper()>;

// Starts `program` with one end of a socket pair as its descriptor 3, its standard streams
// on /dev/null.
Helper startHelperProgram(const std::filesystem::path& program);
// The file `name` in the folder of the running program, its links resolved.
std::filesystem::path besideThisProgram(const std::string& name);

class RemoteDesktop final : public ax::Ax, public Workspace {
public:
    struct Limits {
        // How long one request may take before the helper counts as hung. The helper bounds
        // each of its own calls far below that; this is the backstop.
        double callSeconds = 30.0;
        // An open waits longer than the stop action does, so that the action's own wait decides.
        double openSeconds = 7.0;
    };

    explicit RemoteDesktop(HelperStarter start) : RemoteDesktop(std::move(start), Limits{}) {}
    RemoteDesktop(HelperStarter start, Limits limits);
    ~RemoteDesktop() override;
    RemoteDesktop(const RemoteDesktop&) = delete;
    RemoteDesktop& operator=(const RemoteDesktop&) = delete;

    bool isProcessTrusted() override;
    ax::Element application(int pid) override;
    ax::Error setMessagingTimeout(const ax::Element& element, double seconds) override;
    ax::Copied copyAttributeValue(const ax::Element& element, const std::string& attribute) override;
    ax::Error setAttributeValue(const ax::Element& element, const std::string& attribute,
                                const ax::Value& value) override;
    ax::Error performAction(const ax::Element& element, const std::string& action) override;
    std::optional<int> pid(const ax::Element& element) override;
    bool equal(const ax::Element& a, const ax::Element& b) override;

    std::optional<std::filesystem::path> applicationLocation(const std::string& bundleIdentifier) override;
    // The helper opens the URL and waits for the app that received it; the answer is handed to
    // `completion` on a thread of its own (on this one when no thread can start).
    void open(const std::string& url, const std::filesystem::path& application, bool activates,
              std::function<void(std::optional<RunningApp>)> completion) override;
    std::vector<RunningApp> runningApplications(const std::string& bundleIdentifier) override;

    struct Channel;

private:
    std::shared_ptr<Channel> channel_;
    Limits limits_;
};

}  // namespace corvel::remote
