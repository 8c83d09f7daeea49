// The desktop's apps on Linux: desktop entries (GIO). A table maps each bundle identifier the
// actions ask for to the desktop-entry ids its Linux packages install; an app's location is its
// desktop entry's file, and its running instances are the live processes of the entry's program.
#pragma once

#include "workspace.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvel::gio {

// The desktop-entry ids of each bundle identifier, tried in this order.
const std::map<std::string, std::vector<std::string>>& desktopEntries();

class GioWorkspace final : public Workspace {
public:
    std::optional<std::filesystem::path> applicationLocation(const std::string& bundleIdentifier) override;
    // Launches the entry at `application` with `url`. When the app already runs, the running
    // instance is the one that receives the URL (apps of a desktop entry are single-instance);
    // otherwise the newly started process of the entry's program is.
    void open(const std::string& url, const std::filesystem::path& application, bool activates,
              std::function<void(std::optional<RunningApp>)> completion) override;
    std::vector<RunningApp> runningApplications(const std::string& bundleIdentifier) override;

    // How long the completion looks for the started process before it reports none.
    static constexpr double launchSeconds = 6.0;
};

// This user's live processes whose executable is `program`, oldest first, leaving out helper processes
// whose parent runs the same program.
std::vector<int> processesOf(const std::filesystem::path& program);

// The canonical path of the program a desktop entry runs; none when it cannot be found.
std::optional<std::filesystem::path> entryProgram(const std::filesystem::path& entryFile);

}  // namespace corvel::gio
