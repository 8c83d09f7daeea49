// What the user's machine may put where the app reads a file: a FIFO, a link
// to /dev/zero, a file far too large, a file that shrinks while it is served.
// Each gets an answer at once; none stalls or grows the app.
#include "base/kivo_files.h"
#include "base/window_size.h"

#include "common/regular_file.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace kivo;
namespace fs = std::filesystem;

namespace {

struct SpecialFiles : ::testing::Test {
    testsupport::TempFolder folder{"kivo-special"};
    fs::path base = folder.path();
    fs::path kivo = base / "Resources" / "Kivo";
    fs::path config = base / "config";

    void SetUp() override {
        fs::create_directories(kivo);
        fs::create_directories(config);
        std::ofstream(kivo / "index.html") << "<p>index</p>";
    }

    // What can sit at a path: a FIFO nobody writes to, a link to /dev/zero,
    // a sparse regular file far beyond any limit.
    enum class Kind { fifo, devZero, huge };
    void make(Kind kind, const fs::path& path) {
        switch (kind) {
            case Kind::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case Kind::devZero: fs::create_symlink("/dev/zero", path); break;
            case Kind::huge:
                std::ofstream(path).close();
                fs::resize_file(path, std::uintmax_t(64) << 30);
                break;
        }
    }

    // Runs `call` and fails when it does not return within a few seconds.  A
    // reader stuck on a FIFO is set free by opening and closing its other end.
    template <class F>
    auto quickly(const fs::path& path, F call) {
        auto running = std::async(std::launch::async, call);
        if (running.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
            ADD_FAILURE() << "reading " << path << " waited on the file";
            int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        return running.get();
    }

    // What the reader makes of a path: its bytes, or the error it threw.
    struct Read {
        std::string bytes;
        int error = 0;
    };
    static Read read(const fs::path& path, std::uint64_t limit) {
        try {
            return {ombrel::readRegularFile(path, limit)};
        } catch (const std::system_error& e) {
            return {{}, e.code().value()};
        }
    }
};

}  // namespace

TEST_F(SpecialFiles, ReaderRefusesAtOnceWhatIsNoRegularFileOrTooLarge) {
    struct Case {
        Kind kind;
        int error;
    } cases[] = {{Kind::fifo, EINVAL}, {Kind::devZero, EINVAL}, {Kind::huge, EFBIG}};
    for (const auto& c : cases) {
        auto path = base / ("file-" + std::to_string(int(c.kind)));
        make(c.kind, path);
        auto got = quickly(path, [&] { return read(path, 1 << 20); });
        EXPECT_EQ(got.error, c.error) << path;
        EXPECT_TRUE(got.bytes.empty()) << path;
    }
    EXPECT_EQ(read(base, 1 << 20).error, EISDIR);  // a folder
    EXPECT_EQ(read(base / "missing", 1 << 20).error, ENOENT);

    // Up to the limit is read whole; one byte more is refused.
    std::ofstream(base / "exact") << std::string(4096, 'e');
    auto exact = read(base / "exact", 4096);
    EXPECT_EQ(exact.error, 0);
    EXPECT_EQ(exact.bytes, std::string(4096, 'e'));
    EXPECT_EQ(read(base / "exact", 4095).error, EFBIG);
    std::ofstream(base / "empty").close();
    EXPECT_EQ(read(base / "empty", 0).error, 0);
}

TEST_F(SpecialFiles, StoredWindowSizeAndPageFilesSkipSpecialFiles) {
    auto sizeFile = config / "OmbrelPortable.window.json";
    KivoFiles files(kivo);
    for (Kind kind : {Kind::fifo, Kind::devZero, Kind::huge}) {
        SCOPED_TRACE(int(kind));
        make(kind, sizeFile);
        EXPECT_EQ(quickly(sizeFile, [&] { return loadWindowSize(config, "OmbrelPortable"); }), std::nullopt);
        fs::remove(sizeFile);

        auto page = kivo / "special.txt";
        make(kind, page);
        auto served = quickly(page, [&] { return files.serve("ombrel://atelier/special.txt"); });
        ASSERT_TRUE(std::holds_alternative<FileError>(served));
        EXPECT_EQ(std::get<FileError>(served), FileError::fileDoesNotExist);
        fs::remove(page);
    }
    // The size is written over whatever stands in the way, without waiting on it.
    ASSERT_EQ(::mkfifo((config / ("OmbrelPortable.window.json.tmp" + std::to_string(::getpid()))).c_str(), 0600), 0);
    make(Kind::fifo, sizeFile);
    quickly(sizeFile, [&] {
        saveWindowSize(config, "OmbrelPortable", {900, 700});
        return 0;
    });
    EXPECT_EQ(loadWindowSize(config, "OmbrelPortable"), (Size{900, 700}));
}

TEST_F(SpecialFiles, PageFileThatShrinksWhileServedKeepsItsBytes) {
    // The web view reads a response after the handler returns; the bytes must
    // not be a mapping of the file, or touching them after a truncation faults.
    std::string contents(4 << 20, 'g');
    std::ofstream(kivo / "model.glb", std::ios::binary) << contents;
    KivoFiles files(kivo);
    auto served = files.serve("ombrel://atelier/model.glb");
    ASSERT_TRUE(std::holds_alternative<ServedFile>(served));
    fs::resize_file(kivo / "model.glb", 0);
    const auto& data = *std::get<ServedFile>(served).data;
    EXPECT_EQ(data.size(), contents.size());
    EXPECT_EQ(data, contents);

    // Once shrunk, the next request is served what the file now holds.
    auto again = files.serve("ombrel://atelier/model.glb");
    ASSERT_TRUE(std::holds_alternative<ServedFile>(again));
    EXPECT_TRUE(std::get<ServedFile>(again).data->empty());
}
