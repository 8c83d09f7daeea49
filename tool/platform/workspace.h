// The desktop's apps: where an app is installed, opening a URL with it, and its running
// processes. A backend implements `Workspace`.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

// The apps the desktop actions drive, by bundle identifier; each backend finds them its own
// way (the desktop-entry backend keeps a table of their entries).
inline constexpr const char* claudeBundleIdentifier = "com.anthropic.claudefordesktop";
inline constexpr const char* vscodeBundleIdentifier = "com.microsoft.VSCode";

struct RunningApp {
    std::optional<std::filesystem::path> bundleLocation;  // where the running app was started from
    int pid = 0;
};

class Workspace {
public:
    virtual ~Workspace() = default;

    // Where the app with this bundle identifier is installed; none when the desktop has no such app.
    virtual std::optional<std::filesystem::path> applicationLocation(const std::string& bundleIdentifier) = 0;

    // Opens `url` with the app installed at `application`, bringing it to the front when
    // `activates` is set. Returns at once; `completion` runs once, later, on another thread, with the
    // running app that received the URL (none when there is none). It may run after the caller
    // stopped waiting for it, so it must own what it touches.
    virtual void open(const std::string& url, const std::filesystem::path& application, bool activates,
                      std::function<void(std::optional<RunningApp>)> completion) = 0;

    // The running apps with this bundle identifier, in the order the desktop lists them.
    virtual std::vector<RunningApp> runningApplications(const std::string& bundleIdentifier) = 0;
};

}  // namespace corvel
