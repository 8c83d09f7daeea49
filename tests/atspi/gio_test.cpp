// The desktop-entry workspace without a display: which entry stands for a bundle identifier,
// opening with an entry whose program is missing, and the running processes of an entry.
#include "platform/gio/gio_workspace.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <semaphore>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using corvel::RunningApp;
using corvel::gio::GioWorkspace;

struct DataFolder {
    testsupport::TempFolder temp{"corvel-gio"};
    fs::path root = temp.path();
    DataFolder() {
        fs::create_directories(root / "data/applications");
        // GIO reads these at its first lookup; every test of this program shares one folder.
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
    }
    fs::path entry(const std::string& id, const std::string& exec) const {
        fs::path file = root / "data/applications" / id;
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << exec << "\n";
        return file;
    }
};

DataFolder& folder() {
    static DataFolder shared;
    return shared;
}

TEST(GioWorkspace, BundleIdentifiersFindTheirEntriesInTableOrder) {
    auto code = folder().entry("com.visualstudio.code.desktop", "/bin/true %U");
    GioWorkspace workspace;
    EXPECT_EQ(workspace.applicationLocation("com.microsoft.VSCode"), code);
    EXPECT_EQ(workspace.applicationLocation("com.anthropic.claudefordesktop"), std::nullopt);
    EXPECT_EQ(workspace.applicationLocation("com.example.unknown"), std::nullopt);
    EXPECT_TRUE(workspace.runningApplications("com.example.unknown").empty());
}

TEST(GioWorkspace, OpenWithAMissingProgramReportsNoAppFromAnotherThread) {
    auto entry = folder().entry("broken.desktop", "/nonexistent/program %u");
    GioWorkspace workspace;
    std::binary_semaphore done(0);
    std::optional<RunningApp> reported = RunningApp{};
    std::thread::id caller = std::this_thread::get_id(), reporter;
    workspace.open("claude://code/continue?session=x", entry, true, [&](std::optional<RunningApp> app) {
        reported = app;
        reporter = std::this_thread::get_id();
        done.release();
    });
    ASSERT_TRUE(done.try_acquire_for(std::chrono::seconds(7)));
    EXPECT_FALSE(reported);
    EXPECT_NE(reporter, caller);
}

TEST(GioWorkspace, RunningAppsAreTheLiveProcessesOfTheEntrysProgramOldestFirst) {
    // A program of its own, so that no other process runs it.
    fs::path program = folder().root / "claude-desktop";
    fs::copy_file("/bin/sleep", program);
    auto entry = folder().entry("claude-desktop.desktop", program.string() + " %u");
    auto start = [&] {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    pid_t first = start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid_t second = start();
    pid_t ended = start();
    ::kill(ended, SIGKILL);  // a zombie until reaped below: not running
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    GioWorkspace workspace;
    auto apps = workspace.runningApplications("com.anthropic.claudefordesktop");
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].pid, first);
    EXPECT_EQ(apps[1].pid, second);
    EXPECT_EQ(apps[0].bundleLocation, entry);

    for (pid_t pid : {first, second, ended}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(workspace.runningApplications("com.anthropic.claudefordesktop").empty());
}

// Whoever reads the opener's output sees its end when the opener ends, even while the
// opened app still runs: the app gets none of the opener's standard streams.
TEST(GioWorkspace, TheOpenedAppHoldsNoneOfTheOpenersStreams) {
    // A shell of its own, so that no shell that already runs counts as the app's instance.
    fs::path shell = folder().root / "lingering-sh";
    fs::copy_file("/bin/sh", shell, fs::copy_options::overwrite_existing);
    auto entry = folder().entry("lingering.desktop", shell.string() + " -c \"sleep 5\" lingering %u");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t opener = ::fork();
    if (opener == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        GioWorkspace workspace;
        std::binary_semaphore done(0);
        workspace.open("claude://code/continue?session=x", entry, true, [&](auto) { done.release(); });
        done.try_acquire_for(std::chrono::seconds(7));
        ::_exit(0);
    }
    ::close(out[1]);
    auto started = std::chrono::steady_clock::now();
    char buffer[256];
    while (::read(out[0], buffer, sizeof buffer) > 0) {}
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "the app kept the pipe open";
    ::close(out[0]);
    ::waitpid(opener, nullptr, 0);
}

}  // namespace
