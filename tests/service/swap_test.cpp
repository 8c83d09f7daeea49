// The swap script run for real by /bin/sh on a folder of the test's own, with a stand-in
// process for the app that has quit.
#include "test_support.h"

#include "update/kivo_config.h"
#include "update/kivo_update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace kivotest {
namespace {

pid_t spawn(const std::vector<std::string>& arguments) {
    std::vector<std::string> copies(arguments);
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("spawn failed");
    return pid;
}

int exitStatus(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process id that runs no process: a child that has ended and been waited for.
pid_t endedProcess() {
    pid_t pid = spawn({"/bin/true"});
    exitStatus(pid);
    return pid;
}

// A process that has ended but that no one has waited for yet: a zombie, which "kill -0"
// still finds.
pid_t zombieProcess() {
    pid_t pid = spawn({"/bin/true"});
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // ended, not reaped
    return pid;
}

// The swap script with `count` waits for the app in place of 150.
std::string withWaits(int count) {
    std::string script = kivo::swapScript();
    auto at = script.find("seq 150");
    if (at == std::string::npos) throw std::runtime_error("the script's wait loop is not where it was");
    return script.replace(at, 7, "seq " + std::to_string(count));
}

class SwapTest : public ::testing::Test {
protected:
    TempDir dir;
    // Spaces, quotes and a dollar sign: every path must reach the tools as one argument.
    fs::path apps() const { return dir.path() / "My Apps $HOME 'it' \"q\""; }
    fs::path bundle() const { return apps() / "KivoPortable.app"; }
    fs::path staging() const { return apps() / ".kivo-update-00000000-0000-0000-0000-000000000000"; }
    fs::path started() const { return dir.path() / "started"; }

    void SetUp() override {
        writeBundle(bundle(), "studio.ombrel.kivoportable", 10, marker("old"));
        writeBundle(staging() / "New.app", "studio.ombrel.kivoportable", 11, marker("new"));
    }
    std::string marker(const std::string& which) const {
        return "echo " + which + " >> '" + started().string() + "'\n";
    }

    pid_t startSwap(pid_t app, const std::string& script = kivo::swapScript()) {
        return spawn(
                {"/bin/sh", "-c", script, "kivo-update", std::to_string(app), bundle().string(), staging().string()});
    }
    static std::int64_t buildOf(const fs::path& app) { return kivo::KivoConfig::read(kivo::releaseFileOf(app)).build; }
    std::string startedApps() const { return fs::exists(started()) ? readFile(started()) : ""; }
};

TEST_F(SwapTest, WaitsForTheAppToEndThenSwapsAndOpensTheNewApp) {
    pid_t app = spawn({"/bin/sleep", "2"});
    pid_t swap = startSwap(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The app still runs: nothing has moved.
    EXPECT_EQ(buildOf(bundle()), 10);
    EXPECT_TRUE(fs::exists(staging() / "New.app"));
    EXPECT_FALSE(fs::exists(staging() / "Previous.app"));
    EXPECT_EQ(exitStatus(app), 0);  // the app has quit (and is gone once waited for)

    EXPECT_EQ(exitStatus(swap), 0);
    EXPECT_EQ(buildOf(bundle()), 11);
    EXPECT_EQ(buildOf(staging() / "Previous.app"), 10);
    EXPECT_FALSE(fs::exists(staging() / "New.app"));
    EXPECT_EQ(startedApps(), "new\n");
}

TEST_F(SwapTest, ANewAppThatWillNotOpenIsParkedAndTheOldOneComesBack) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
    } cases[] = {
            {"no executable", [&] { fs::remove(staging() / "New.app/Contents/MacOS/KivoPortable"); }},
            {"executable fails at once",
             [&] {
                 writeFile(staging() / "New.app/Contents/MacOS/KivoPortable",
                           "#!/bin/sh\n" + marker("new") + "exit 3\n");
             }},
            {"executable not executable",
             [&] {
                 fs::permissions(staging() / "New.app/Contents/MacOS/KivoPortable",
                                 fs::perms::owner_read | fs::perms::owner_write);
             }},
    };
    for (auto& c : cases) {
        SetUp();
        fs::remove_all(staging() / "Failed.app");
        fs::remove(started());
        c.breakIt();
        EXPECT_EQ(exitStatus(startSwap(endedProcess())), 0) << c.name;
        EXPECT_EQ(buildOf(bundle()), 10) << c.name;
        EXPECT_EQ(buildOf(staging() / "Failed.app"), 11) << c.name;
        EXPECT_FALSE(fs::exists(staging() / "Previous.app")) << c.name;
        EXPECT_FALSE(fs::exists(staging() / "New.app")) << c.name;
        EXPECT_EQ(startedApps().substr(startedApps().find("old")), "old\n") << c.name;
    }
}

TEST_F(SwapTest, WithoutANewAppTheOldOneIsPutBackAndOpened) {
    fs::remove_all(staging() / "New.app");
    EXPECT_EQ(exitStatus(startSwap(endedProcess())), 0);
    EXPECT_EQ(buildOf(bundle()), 10);
    EXPECT_TRUE(fs::is_empty(staging()));
    EXPECT_EQ(startedApps(), "old\n");
}

TEST_F(SwapTest, AnAppThatDoesNotEndIsLeftAloneAndNothingMoves) {
    pid_t app = spawn({"/bin/sleep", "30"});
    EXPECT_EQ(exitStatus(startSwap(app, withWaits(3))), 1);
    ::kill(app, SIGTERM);
    exitStatus(app);
    EXPECT_EQ(buildOf(bundle()), 10);
    EXPECT_EQ(buildOf(staging() / "New.app"), 11);
    EXPECT_FALSE(fs::exists(staging() / "Previous.app"));
    EXPECT_EQ(startedApps(), "");
}

TEST_F(SwapTest, AnAppThatHasEndedButIsNotYetReapedCountsAsEnded) {
    pid_t app = zombieProcess();
    // Three waits: a script that took the zombie for a running app would give up at once.
    EXPECT_EQ(exitStatus(startSwap(app, withWaits(3))), 0);
    exitStatus(app);
    EXPECT_EQ(buildOf(bundle()), 11);
    EXPECT_EQ(buildOf(staging() / "Previous.app"), 10);
    EXPECT_EQ(startedApps(), "new\n");
}

TEST_F(SwapTest, AnAppBundleThatCannotBeMovedStopsTheSwap) {
    fs::rename(bundle(), apps() / "Elsewhere.app");
    EXPECT_EQ(exitStatus(startSwap(endedProcess())), 1);
    EXPECT_EQ(buildOf(staging() / "New.app"), 11);
    EXPECT_FALSE(fs::exists(bundle()));
    EXPECT_EQ(startedApps(), "");
}

}  // namespace
}  // namespace kivotest
