// Guards a test that must not wait on a named pipe: if the code under test is still stuck
// opening one of the pipes after a while, the guard opens it for writing, so that the code
// goes on (seeing an empty pipe) and the test fails on its checks instead of hanging.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class PipeUnblocker {
public:
    explicit PipeUnblocker(std::vector<std::filesystem::path> pipes,
                           std::chrono::milliseconds patience = std::chrono::seconds(10))
        : pipes_(std::move(pipes)), patience_(patience), thread_([this] { run(); }) {}
    ~PipeUnblocker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    PipeUnblocker(const PipeUnblocker&) = delete;
    PipeUnblocker& operator=(const PipeUnblocker&) = delete;

    // Whether someone was found waiting on a pipe.
    bool neededIt() {
        std::lock_guard<std::mutex> lock(mutex_);
        return needed_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, patience_, [this] { return done_; })) {
            for (const auto& pipe : pipes_) {
                // Succeeds only while a reader waits on the pipe.
                int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    needed_ = true;
                    ::close(fd);
                }
            }
        }
    }

    std::vector<std::filesystem::path> pipes_;
    std::chrono::milliseconds patience_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool needed_ = false;
    std::thread thread_;
};

}  // namespace testsupport
