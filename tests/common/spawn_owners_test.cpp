// The posix_spawn owners: the actions and attributes a child starts with, and no start at all
// after one of them could not be set.
#include "common/spawn_owners.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace {

// Runs /bin/sh -c `script` with its output on a pipe, in `folder`; the output and exit status.
std::pair<std::string, int> run(const char* script, const char* folder, bool withAttributes) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = -1;
    int error;
    {
        ombrel::SpawnFileActions actions;
        actions.open(STDIN_FILENO, "/dev/null", O_RDONLY).dup2(out[1], STDOUT_FILENO).chdir(folder);
        ombrel::SpawnAttributes attributes;
        attributes.unblockAllSignals().defaultSignal(SIGPIPE).newSession();
        char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
        error = ombrel::spawnProcess(pid, "/bin/sh", actions, withAttributes ? &attributes : nullptr, argv, environ);
    }
    ::close(out[1]);
    EXPECT_EQ(error, 0);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(SpawnOwners, TheChildStartsWithTheActionsAndAttributes) {
    EXPECT_EQ(run("pwd; read x || echo no-input", "/", false), (std::pair<std::string, int>{"/\nno-input\n", 0}));
    // A session of its own: the child's session id (the sixth field of its stat) is its own pid.
    EXPECT_EQ(run("[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && pwd", "/tmp", true),
              (std::pair<std::string, int>{"/tmp\n", 0}));
    EXPECT_EQ(run("[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ]", "/tmp", false).second, 1);
}

TEST(SpawnOwners, NothingStartsAfterAnActionThatCouldNotBeSet) {
    ombrel::SpawnFileActions actions;
    actions.dup2(-1, STDOUT_FILENO).open(STDIN_FILENO, "/dev/null", O_RDONLY);
    EXPECT_EQ(actions.error(), EBADF);
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    EXPECT_EQ(ombrel::spawnProcess(pid, "/bin/true", actions, nullptr, argv, environ), EBADF);
    EXPECT_EQ(pid, -1);
    ombrel::SpawnFileActions fine;
    EXPECT_EQ(ombrel::spawnProcess(pid, "/no/such/program", fine, nullptr, argv, environ), ENOENT);
}

}  // namespace
