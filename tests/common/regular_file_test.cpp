/*
 * Tests reading a regular file under a size limit and creating a new file without touching what is
 * already there. The reading tests go through one helper that turns a thrown system error into its
 * code, so a table can list either contents or an errno value. Each test works in a temporary
 * folder of its own, apart from the entries under /proc and /dev.
 */
#include "common/regular_file.h"

#include "pipe_unblocker.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

namespace {

namespace fs = std::filesystem;

using TempDir = testsupport::TempFolder;
using testsupport::writeFile;

// The error code readRegularFile threw, or nothing when it returned.
std::optional<int> failure(const fs::path& file, std::uint64_t limit, std::string* contents = nullptr) {
    // The contents are stored only after a successful read, so on failure the caller's string
    // stays as it was. An exception of another type is not caught here and fails the test.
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
    writeFile(dir.path() / "four", "abcd");
    writeFile(dir.path() / "empty", "");
    fs::create_symlink(dir.path() / "four", dir.path() / "link");
    struct Case {
        const char* name;
        fs::path file;
        std::uint64_t limit;
        // An empty optional means refusal, while "" means a successful read of an empty file,
        // which passes even with a limit of 0.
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
    // The text is longer than 16 bytes though the reported size is 0, so the limit has to hold for
    // the bytes actually read and not just for the size asked beforehand.
    EXPECT_EQ(failure("/proc/self/status", 16), EFBIG);
}

TEST(RegularFile, RefusesAtOnceWhatIsNoRegularFileOrTooLarge) {
    TempDir dir;
    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.path() / "zero");
    fs::create_symlink(fifo, dir.path() / "link to fifo");
    // Sparse: a terabyte that takes no room (a smaller one where the file system stops short).
    auto sparse = dir.path() / "sparse";
    writeFile(sparse, "");
    std::error_code resized;
    // The error_code overload keeps a refused size from throwing. The fallback of 2^32 bytes is
    // still far above the 1 MiB limit used below, so EFBIG is expected either way.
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
        // A new guard for each case ties a blocked open to the case that caused it. Opening a pipe
        // for reading normally waits for a writer, which would hang the test.
        testsupport::PipeUnblocker guard({fifo});
        EXPECT_EQ(failure(c.file, 1 << 20), c.code) << c.name;
        EXPECT_FALSE(guard.neededIt()) << c.name << ": the reader waited for a writer";
    }
    // Nothing read is changed.
    EXPECT_TRUE(fs::is_fifo(fifo));
    // The lower of the two possible sizes, so the check holds whichever resize succeeded.
    EXPECT_GE(fs::file_size(sparse), std::uintmax_t(1) << 32);
}

// A new file is made only where nothing is: a file, a folder, a named pipe or a link (even one
// to nowhere) at the name stays as it is, and a link is never written through.
TEST(RegularFile, NewFilesAreMadeOnlyWhereNothingIs) {
    TempDir dir;
    auto target = dir.path() / "target";
    writeFile(target, "theirs");
    fs::create_symlink(target, dir.path() / "link");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");
    // An occupied name is reported by returning false; exceptions are left for other errors, such
    // as the missing folder at the end.
    for (const char* name : {"target", "link", "dangling", "fifo", "folder"})
        EXPECT_FALSE(ombrel::writeNewFile(dir.path() / name, "ours")) << name;
    // Covers both the direct name and the link to it, since writing through either would have
    // replaced "theirs".
    EXPECT_EQ(ombrel::readRegularFile(target, 100), "theirs");
    // Creating a file through the dangling link would have made its target appear.
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

    auto made = dir.path() / "made";
    EXPECT_TRUE(ombrel::writeNewFile(made, std::string(100000, 'k')));
    // The limit equals the file's size, so one extra byte would fail with EFBIG and a short write
    // would fail the comparison.
    EXPECT_EQ(ombrel::readRegularFile(made, 100000), std::string(100000, 'k'));
    // Exact equality: any permission for group or others fails, as does an execute bit.
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(ombrel::writeNewFile(dir.path() / "empty", ""));
    EXPECT_EQ(fs::file_size(dir.path() / "empty"), 0u);

    try {
        ombrel::writeNewFile(dir.path() / "missing" / "file", "x");
        // Reached only if nothing was thrown; without it the test would pass silently in that
        // case.
        ADD_FAILURE() << "a file in a missing folder was made";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find((dir.path() / "missing" / "file").string()), std::string::npos);
    }
}

}  // namespace
