#include "platform/gio/gio_workspace.h"
#include "common/glib_ptr.h"
#include "platform/process_stat.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvel::gio {

namespace {

using ombrel::GRef;
using ombrel::GUniqueOutPtr;
using ombrel::GUniquePtr;

// Strict, unlike the actions' resolvedPath: a program is compared with the one a process runs
// (/proc/<pid>/exe names no link and no missing file), so a path that does not resolve whole
// names no program.
std::optional<std::filesystem::path> canonical(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
}

// The program a process runs, as the kernel names it.
std::optional<std::filesystem::path> executableOf(int pid) {
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) return std::nullopt;
    return target;
}

struct ProcessInfo {
    int pid = 0;
    int parent = 0;
    unsigned long long started = 0;  // clock ticks after boot
    bool live = false;
};

ProcessInfo processInfo(int pid) {
    ProcessInfo info;
    info.pid = pid;
    if (auto stat = processStat(pid)) {
        info.live = stat->live();
        info.parent = stat->parent;
        info.started = stat->started;
    }
    return info;
}

GRef<GDesktopAppInfo> entryAt(const std::filesystem::path& file) {
    return GRef<GDesktopAppInfo>(g_desktop_app_info_new_from_filename(file.c_str()));
}

GRef<GDesktopAppInfo> entryOf(const std::string& bundleIdentifier) {
    auto ids = desktopEntries().find(bundleIdentifier);
    if (ids == desktopEntries().end()) return nullptr;
    for (const auto& id : ids->second)
        if (GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str())) return GRef<GDesktopAppInfo>(info);
    return nullptr;
}

std::optional<std::filesystem::path> fileOf(GDesktopAppInfo* info) {
    const char* file = g_desktop_app_info_get_filename(info);
    if (!file) return std::nullopt;
    return std::filesystem::path(file);
}

std::optional<std::filesystem::path> programOf(GDesktopAppInfo* info) {
    const char* executable = g_app_info_get_executable(G_APP_INFO(info));
    if (!executable || !*executable) return std::nullopt;
    GUniquePtr<gchar> found(g_find_program_in_path(executable));
    if (!found) return std::nullopt;
    return canonical(found.get());
}

void storePid(GDesktopAppInfo*, GPid pid, gpointer cell) { *static_cast<int*>(cell) = pid; }

}  // namespace

const std::map<std::string, std::vector<std::string>>& desktopEntries() {
    static const std::map<std::string, std::vector<std::string>> table = {
            // The Claude desktop app's Linux packages, then an entry named after the identifier.
            {claudeBundleIdentifier,
             {"claude-desktop.desktop", "claude.desktop", "com.anthropic.claudefordesktop.desktop"}},
            // VS Code: the .deb/.rpm package, the Flatpak and the Snap.
            {vscodeBundleIdentifier, {"code.desktop", "com.visualstudio.code.desktop", "code_code.desktop"}},
    };
    return table;
}

std::vector<int> processesOf(const std::filesystem::path& program) {
    std::vector<ProcessInfo> found;
    std::set<int> pids;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        int pid = std::atoi(name.c_str());
        // Only this user's apps, as the desktop session lists them.
        struct stat owner {};
        if (::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != ::getuid()) continue;
        auto executable = executableOf(pid);
        if (!executable || *executable != program) continue;
        ProcessInfo info = processInfo(pid);
        if (!info.live) continue;
        found.push_back(info);
        pids.insert(pid);
    }
    std::vector<ProcessInfo> instances;
    for (const auto& info : found)
        if (!pids.count(info.parent)) instances.push_back(info);  // a helper of a listed instance
    std::sort(instances.begin(), instances.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
        return a.started != b.started ? a.started < b.started : a.pid < b.pid;
    });
    std::vector<int> result;
    for (const auto& info : instances) result.push_back(info.pid);
    return result;
}

std::optional<std::filesystem::path> GioWorkspace::applicationLocation(const std::string& bundleIdentifier) {
    auto info = entryOf(bundleIdentifier);
    if (!info) return std::nullopt;
    return fileOf(info.get());
}

void GioWorkspace::open(const std::string& url, const std::filesystem::path& application, bool activates,
                        std::function<void(std::optional<RunningApp>)> completion) {
    // Entries launched here start their own window in front; there is no separate activation.
    (void)activates;
    auto work = [this, url, application, completion] { completion(openAndWait(url, application)); };
    try {
        std::thread(work).detach();
    } catch (const std::system_error&) {
        work();
    }
}

std::optional<RunningApp> GioWorkspace::openAndWait(const std::string& url, const std::filesystem::path& application) {
    auto info = entryAt(application);
    auto program = info ? programOf(info.get()) : std::nullopt;
    auto location = info ? fileOf(info.get()) : std::nullopt;
    if (!info || !program || !location) return std::nullopt;
    const std::vector<int> before = processesOf(*program);

    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    GRef<GAppLaunchContext> context(g_app_launch_context_new());
    // The app gets none of this process's standard streams: whoever reads Corvel's reply
    // waits for its end, which an app holding the pipe would put off until it quits.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return std::nullopt;
    int launched = 0;
    GUniqueOutPtr<GError> error;
    // The launched process stays this one's child, so that its end and its status can be seen.
    bool started = g_desktop_app_info_launch_uris_as_manager_with_fds(
            info.get(), &uris, context.get(), static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
            nullptr, nullptr, storePid, &launched, null, null, null, error.outPtr());
    ::close(null);
    if (error) started = false;
    if (!started || launched <= 0) return std::nullopt;

    // Without a way to see windows, a process that runs has to do, unless an instance ran
    // before: then the launched one is taken for a launcher until it ends.
    auto shows = [this, &before](int pid) { return shown_ ? shown_(pid) : before.empty(); };
    auto isInstance = [&program](int pid) {
        auto executable = executableOf(pid);
        return executable && *executable == *program && processInfo(pid).live;
    };
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(launchSeconds);
    while (true) {
        if (!ended) {
            int status = 0;
            if (::waitpid(launched, &status, WNOHANG) == launched) {
                // A launcher that could not hand the URL over took it nowhere.
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
                ended = true;
            }
        }
        if (!ended) {
            // Still running: it is the app, which has the URL once its window shows.
            if (shows(launched)) return RunningApp{location, launched};
        } else {
            // It handed the URL over and ended: the instance that ran before took it; else one
            // started meanwhile, once its window shows.
            for (int pid : before)
                if (isInstance(pid)) return RunningApp{location, pid};
            for (int pid : processesOf(*program))
                if (shows(pid)) return RunningApp{location, pid};
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<RunningApp> GioWorkspace::runningApplications(const std::string& bundleIdentifier) {
    std::vector<RunningApp> apps;
    auto ids = desktopEntries().find(bundleIdentifier);
    if (ids == desktopEntries().end()) return apps;
    std::set<int> seen;
    for (const auto& id : ids->second) {
        GRef<GDesktopAppInfo> info(g_desktop_app_info_new(id.c_str()));
        if (!info) continue;
        auto program = programOf(info.get());
        auto location = fileOf(info.get());
        if (!program) continue;
        for (int pid : processesOf(*program))
            if (seen.insert(pid).second) apps.push_back(RunningApp{location, pid});
    }
    return apps;
}

}  // namespace corvel::gio
