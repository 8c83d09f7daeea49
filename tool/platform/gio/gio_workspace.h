// The desktop's apps on Linux: desktop entries (GIO). A table maps each bundle identifier the
// actions ask for to the desktop-entry ids its Linux packages install; an app's location is its
// desktop entry's file, and its running instances are the live processes of the entry's program.
#pragma once

#include "platform/workspace.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvel::gio {

// The desktop-entry ids of each bundle identifier, tried in this order.
const std::map<std::string, std::vector<std::string>>& desktopEntries();

class GioWorkspace final : public Workspace {
public:
    // Whether a process shows a window of its own on the desktop (on the accessibility bus).
    using WindowShown = std::function<bool(int pid)>;
    // Without `shown`, a launched process that runs counts as the app that took the URL when
    // no instance of the app ran before it.
    explicit GioWorkspace(WindowShown shown = {}) : shown_(std::move(shown)) {}

    std::optional<std::filesystem::path> applicationLocation(const std::string& bundleIdentifier) override;
    // `openAndWait` on a thread of its own (on this one when no thread can start).
    void open(const std::string& url, const std::filesystem::path& application, bool activates,
              std::function<void(std::optional<RunningApp>)> completion) override;
    // Launches the entry at `application` with `url` and waits, at most `launchSeconds`, for the
    // app that received it. Apps of a desktop entry are single-instance: a launched process that
    // hands the URL to the running instance and ends with success means that instance has it; a
    // launched process that is the app itself has it once its window shows. None when the launch
    // fails, the launched process fails, or nothing took the URL in time.
    std::optional<RunningApp> openAndWait(const std::string& url, const std::filesystem::path& application);
    std::vector<RunningApp> runningApplications(const std::string& bundleIdentifier) override;

    // How long the completion looks for the started process before it reports none.
    static constexpr double launchSeconds = 6.0;

private:
    WindowShown shown_;
};

// This user's live processes whose executable is `program`, oldest first, leaving out helper processes
// whose parent runs the same program.
std::vector<int> processesOf(const std::filesystem::path& program);

}  // namespace corvel::gio
