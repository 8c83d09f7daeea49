#include "regular_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/regular-file-test-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// The error code readRegularFile threw, or nothing when it returned.
std::optional<int> failure(const fs::path& file, std::uint64_t limit, std::string* contents = nullptr) {
    try {
        std::string bytes = ombrel::readRegularFile(file, limit);
        if (contents) *contents = bytes;
        return std::nullopt;
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << "the error names the file";
        return error.code().value();
    }
}

TEST(RegularFile, ReadsRegularFilesUpToTheLimit) {
    TempDir dir;
    write(dir.path() / "four", "abcd");
    write(dir.path() / "empty", "");
    fs::create_symlink(dir.path() / "four", dir.path() / "link");
    struct Case {
        const char* name;
        fs::path file;
        std::uint64_t limit;
        std::optional<std::string> contents;  // nothing: refused with EFBIG
    } cases[] = {
        {"under the limit", dir.path() / "four", 5, "abcd"},
        {"exactly the limit", dir.path() / "four", 4, "abcd"},
        {"one byte over", dir.path() / "four", 3, std::nullopt},
        {"empty", dir.path() / "empty", 0, ""},
        {"a link to a regular file", dir.path() / "link", 4, "abcd"},
    };
    for (const auto& c : cases) {
        std::string contents;
        auto code = failure(c.file, c.limit, &contents);
        if (c.contents) {
            EXPECT_FALSE(code) << c.name;
            EXPECT_EQ(contents, *c.contents) << c.name;
        } else {
            EXPECT_EQ(code, EFBIG) << c.name;
        }
    }
}

TEST(RegularFile, FilesThatSayNoSizeAreReadToTheirEndWithinTheLimit) {
    // Files under /proc report a size of 0 and still hold text.
    std::string status;
    EXPECT_FALSE(failure("/proc/self/status", 1 << 20, &status));
    EXPECT_NE(status.find("Pid:"), std::string::npos);
    EXPECT_EQ(failure("/proc/self/status", 16), EFBIG);
}

// Opens a pipe for writing after a while, so that a reader that waits for a writer gets
// going again and the test fails instead of hanging.
class UnblockLater {
public:
    explicit UnblockLater(fs::path fifo) : fifo_(std::move(fifo)), thread_([this] { run(); }) {}
    ~UnblockLater() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool neededIt() const { return needed_; }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) return;
        int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);  // succeeds only while a reader waits
        if (fd >= 0) {
            needed_ = true;
            ::close(fd);
        }
    }
    fs::path fifo_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool needed_ = false;
    std::thread thread_;
};

TEST(RegularFile, RefusesAtOnceWhatIsNoRegularFileOrTooLarge) {
    TempDir dir;
    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.path() / "zero");
    fs::create_symlink(fifo, dir.path() / "link to fifo");
    // Sparse: a terabyte that takes no room (a smaller one where the file system stops short).
    auto sparse = dir.path() / "sparse";
    write(sparse, "");
    std::error_code resized;
    fs::resize_file(sparse, std::uintmax_t(1) << 40, resized);
    if (resized) fs::resize_file(sparse, std::uintmax_t(1) << 32);
    struct Case {
        const char* name;
        fs::path file;
        int code;
    } cases[] = {
        {"named pipe without a writer", fifo, EINVAL},
        {"link to a named pipe", dir.path() / "link to fifo", EINVAL},
        {"link to /dev/zero", dir.path() / "zero", EINVAL},
        {"/dev/null", "/dev/null", EINVAL},
        {"folder", dir.path(), EISDIR},
        {"sparse file far over the limit", sparse, EFBIG},
        {"missing", dir.path() / "missing", ENOENT},
    };
    for (const auto& c : cases) {
        UnblockLater guard(fifo);
        EXPECT_EQ(failure(c.file, 1 << 20), c.code) << c.name;
        EXPECT_FALSE(guard.neededIt()) << c.name << ": the reader waited for a writer";
    }
    // Nothing read is changed.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_GE(fs::file_size(sparse), std::uintmax_t(1) << 32);
}

}  // namespace
