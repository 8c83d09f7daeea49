// The kernel's facts of a process as the desktop backends read them: this process, a child
// that has ended but is not yet waited for, and a pid that names no process.
#include "platform/process_stat.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace corvel {
namespace {

TEST(ProcessStat, ThisProcessAnEndedChildAndNone) {
    auto self = processStat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->live());
    EXPECT_EQ(self->parent, ::getppid());
    EXPECT_GT(self->started, 0u);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    std::optional<ProcessStat> ended;
    for (int i = 0; i < 200 && !(ended && ended->state == 'Z'); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ended = processStat(child);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, 'Z');
    EXPECT_FALSE(ended->live());
    EXPECT_EQ(ended->parent, ::getpid());
    EXPECT_GE(ended->started, self->started);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(processStat(child));

    EXPECT_FALSE(processStat(2147483647));  // above every pid the kernel hands out
}

}  // namespace
}  // namespace corvel
