#include "core/errors.h"
#include "core/lines.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using corvel::Lines;
namespace fs = std::filesystem;

// Collects what one or more reads hand over.
struct Recorder {
    Lines lines;
    int resets = 0;
    std::vector<std::string> got;
    std::vector<std::size_t> pageOffsets;  // where in its page each line handed over lies

    void read(const fs::path& file) {
        lines.read(
                file, [&] { ++resets; }, [&](std::string_view line) { take(line); });
    }
    void read(const fs::path& file, std::uint64_t size, corvel::FileTime modified, std::optional<std::uint64_t> inode) {
        lines.read(
                file, size, modified, inode, [&] { ++resets; }, [&](std::string_view line) { take(line); });
    }
    void take(std::string_view line) {
        EXPECT_FALSE(line.empty());
        EXPECT_TRUE(lines.padded(line));
        got.emplace_back(line);
        pageOffsets.push_back(reinterpret_cast<std::uintptr_t>(line.data()) % 4096);
    }
    void clear() {
        resets = 0;
        got.clear();
        pageOffsets.clear();
    }
};

// Collects what reads that may split the bytes over threads hand over: the lines of the
// calling thread's runs and of the merged stretches, in the order they come.
struct Collector : Lines::Consumer {
    struct Stretch final : Lines::Sink {
        std::vector<std::string> got;
        void lines(std::string_view run) override { cut(run, got); }
    };

    Lines reader;
    int resets = 0;
    int threaded = 0;  // reads that kept what their workers found
    std::vector<std::string> got;
    std::size_t before = 0;

    explicit Collector(Lines::Split split = {}) { reader.split = split; }
    void read(const fs::path& file) { reader.read(file, *this); }

    static void cut(std::string_view run, std::vector<std::string>& out) {
        EXPECT_TRUE(run.ends_with('\n'));
        while (!run.empty()) {
            std::size_t lf = run.find('\n');
            if (lf > 0) out.emplace_back(run.substr(0, lf));
            run.remove_prefix(lf + 1);
        }
    }
    void reset() override { ++resets; }
    void lines(std::string_view run) override { cut(run, got); }
    void begin(unsigned workers) override {
        EXPECT_GE(workers, 2u);
        before = got.size();
    }
    std::unique_ptr<Lines::Sink> stretch(unsigned) override { return std::make_unique<Stretch>(); }
    void merge(Lines::Sink& stretch) override {
        auto& lines = static_cast<Stretch&>(stretch).got;
        got.insert(got.end(), lines.begin(), lines.end());
    }
    void end(bool kept) noexcept override {
        if (kept)
            ++threaded;
        else
            got.resize(before);
    }
};

void setModified(const fs::path& file, long seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

struct RestartCase {
    const char* name;
    std::string before;
    std::function<void(const fs::path&)> change;
    int resets;
    std::vector<std::string> lines;  // handed over by the read after the change
};

TEST(Lines, Restarts) {
    const RestartCase cases[] = {
            {"unchanged", "a\nb\n", [](const fs::path&) {}, 0, {}},
            {"appended", "a\nb\n", [](const fs::path& f) { test::appendFile(f, "c\nd\n"); }, 0, {"c", "d"}},
            {"head rewritten in place, then appended",
             "a\nb\n",
             [](const fs::path& f) {
                 std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
                 io.write("X\nY\n", 4);
                 io.close();
                 test::appendFile(f, "c\n");
             },
             0,
             {"c"}},
            {"shrunk below what was read", "a\nb\n", [](const fs::path& f) { fs::resize_file(f, 2); }, 1, {"a"}},
            {"same size, new modification date",
             "a\nb\n",
             [](const fs::path& f) {
                 test::writeFile(f, "c\nd\n");
                 setModified(f, 1'000'000);
             },
             1,
             {"c", "d"}},
            {"replaced by a longer file",
             "a\nb\n",
             [](const fs::path& f) {
                 auto other = f.string() + ".new";
                 test::writeFile(other, "x\ny\nz\n");
                 fs::rename(other, f);
             },
             1,
             {"x", "y", "z"}},
            {"unfinished last line completed",
             "a\nb",
             [](const fs::path& f) { test::appendFile(f, "c\nd"); },
             0,
             {"bc"}},
            {"unfinished last line cut", "a\nbcd", [](const fs::path& f) { fs::resize_file(f, 3); }, 1, {"a"}},
    };
    for (const auto& c : cases) {
        test::TempFolder folder;
        auto file = folder.path() / "t.jsonl";
        test::writeFile(file, c.before);
        setModified(file, 2'000'000);
        Recorder r;
        r.read(file);
        EXPECT_EQ(r.resets, 1) << c.name;
        r.clear();
        c.change(file);
        r.read(file);
        EXPECT_EQ(r.resets, c.resets) << c.name;
        EXPECT_EQ(r.got, c.lines) << c.name;
    }
}

TEST(Lines, ReturnsTheModificationDate) {
    test::TempFolder folder;
    auto file = folder.path() / "t.jsonl";
    test::writeFile(file, "a\n");
    setModified(file, 1'234'567);
    Recorder r;
    corvel::FileTime date = r.lines.read(
            file, [] {}, [](std::string_view) {});
    EXPECT_EQ(date, std::int64_t{1'234'567} * 1'000'000'000);
}

// The attributes as the caller gives them decide; the file is not opened when nothing was added.
TEST(Lines, SuppliedAttributes) {
    test::TempFolder folder;
    auto file = folder.path() / "t.jsonl";
    test::writeFile(file, "a\nb\nc\n");

    Recorder r;
    r.read(file, 4, 10, std::nullopt);  // no file number on either side: the same file
    EXPECT_EQ(r.resets, 0);
    EXPECT_EQ(r.got, (std::vector<std::string>{"a", "b"}));

    r.clear();
    auto gone = folder.path() / "gone.jsonl";
    EXPECT_NO_THROW(r.read(gone, 4, 10, std::nullopt));  // nothing new: never opened
    EXPECT_EQ(r.resets, 0);
    EXPECT_TRUE(r.got.empty());

    r.read(file, 4, 11, std::nullopt);  // same length, new date
    EXPECT_EQ(r.resets, 1);
    EXPECT_EQ(r.got, (std::vector<std::string>{"a", "b"}));

    r.clear();
    r.read(file, 6, 12, std::nullopt);  // longer: the date is not compared
    EXPECT_EQ(r.resets, 0);
    EXPECT_EQ(r.got, (std::vector<std::string>{"c"}));

    r.clear();
    r.read(file, 6, 12, 7);  // a file number where there was none
    EXPECT_EQ(r.resets, 1);
    EXPECT_EQ(r.got, (std::vector<std::string>{"a", "b", "c"}));

    r.clear();
    r.read(file, 6, 12, std::nullopt);  // and none where there was one
    EXPECT_EQ(r.resets, 1);
    EXPECT_EQ(r.lines.offset(), 6u);
}

TEST(Lines, Splitting) {
    test::TempFolder folder;
    auto file = folder.path() / "t.jsonl";
    test::writeFile(file, "a\r\n\n\nb\n\r\n\nc");
    Recorder r;
    r.read(file);
    EXPECT_EQ(r.got, (std::vector<std::string>{"a\r", "b", "\r"}));
}

std::string imageLine(std::size_t length) {
    std::string head = R"({"type":"user","message":{"content":[{"type":"image","source":{"type":"base64","data":")";
    std::string tail = R"("}}]}})";
    return head + std::string(length - head.size() - tail.size(), 'A') + tail;
}

struct LimitCase {
    const char* name;
    std::string line;
    bool handed;
};

TEST(Lines, LineLimits) {
    const std::size_t limit = Lines::lineLimit, imageLimit = Lines::imageLineLimit;
    std::string late = std::string(limit, 'x') + R"("base64","image")";
    const LimitCase cases[] = {
            {"at the line limit", std::string(limit, 'x'), true},
            {"one byte over", std::string(limit + 1, 'x'), false},
            {"image line at its limit", imageLine(imageLimit), true},
            {"image line one byte over", imageLine(imageLimit + 1), false},
            {"image line of a desktop prompt",
             R"({"type":"user_message","url":"data:image/png;base64,)" + std::string(limit, 'Q') + R"("})", true},
            {"desktop prompt marker with a data URL only",
             R"({"type":"UserMessage","data:image)" + std::string(limit, 'Q'), true},
            {"data URL without a prompt marker", R"({"type":"x","url":"data:image)" + std::string(limit, 'Q') + R"("})",
             false},
            {"only one of the quoted markers", R"({"type":"image","data":")" + std::string(limit, 'Q') + R"("})",
             false},
            {"markers only beyond the bytes collected", late, false},
            {"markers without their quotes", R"({"t":"base64 image)" + std::string(limit, 'Q') + R"("})", false},
    };
    for (const auto& c : cases) {
        test::TempFolder folder;
        auto file = folder.path() / "t.jsonl";
        test::writeFile(file, "first\n" + c.line + "\nnext\n");
        Recorder r;
        r.read(file);
        std::vector<std::string> expected = {"first"};
        if (c.handed) expected.push_back(c.line);
        expected.push_back("next");
        ASSERT_EQ(r.got.size(), expected.size()) << c.name;
        EXPECT_TRUE(r.got == expected) << c.name;
    }
}

TEST(Lines, LongLinesAcrossCalls) {
    test::TempFolder folder;
    auto file = folder.path() / "t.jsonl";

    // Over the limit, its line feed only in a later call: the rest is skipped there too.
    test::writeFile(file, "a\n" + std::string(Lines::lineLimit + 10, 'x'));
    Recorder r;
    r.read(file);
    EXPECT_EQ(r.got, (std::vector<std::string>{"a"}));
    test::appendFile(file, std::string(300'000, 'y'));
    r.read(file);
    test::appendFile(file, "yyy\nb\n");
    r.read(file);
    EXPECT_EQ(r.got, (std::vector<std::string>{"a", "b"}));

    // An image line that arrives over several calls is handed over once, whole.
    r.clear();
    std::string image = imageLine(10'000'000);
    test::appendFile(file, image.substr(0, 5'000'000));
    r.read(file);
    test::appendFile(file, image.substr(5'000'000));
    r.read(file);
    EXPECT_TRUE(r.got.empty());
    test::appendFile(file, "\nc\n");
    r.read(file);
    ASSERT_EQ(r.got.size(), 2u);
    EXPECT_TRUE(r.got[0] == image);
    EXPECT_EQ(r.got[1], "c");
}

// Lines of every size from empty to several buffers long, so that lines start and end on
// both sides of every chunk edge and the buffer moves and grows; read at once and in steps.
TEST(Lines, ManyChunks) {
    std::mt19937 random(7);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 300; ++i) sizes.push_back(random() % 3 == 0 ? random() % 300'000 : random() % 2'000);
    for (std::size_t big : {1'100'000u, 2'600'000u, 262'143u, 262'144u, 262'145u}) sizes.push_back(big);
    for (int i = 0; i < 50; ++i) sizes.push_back(random() % 100);
    std::string content;
    std::vector<std::string> expected;
    std::vector<std::size_t> pageOffsets;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string line(sizes[i], static_cast<char>('a' + i % 26));
        if (!line.empty()) line[0] = static_cast<char>('A' + i % 26);  // tells neighbours apart
        if (!line.empty()) pageOffsets.push_back(content.size() % 4096);
        content += line + "\n";
        if (!line.empty()) expected.push_back(line);
    }

    test::TempFolder folder;
    auto file = folder.path() / "t.jsonl";
    test::writeFile(file, content);
    Recorder whole;
    whole.read(file);
    EXPECT_TRUE(whole.got == expected);
    // Every byte lies where its file offset would in a page, so every read went to a
    // destination aligned like the page cache's pages.
    EXPECT_TRUE(whole.pageOffsets == pageOffsets);

    test::writeFile(file, "");
    Recorder steps;
    for (std::size_t at = 0, step = 1; at < content.size(); at += step, step = (step * 7 + 12'345) % 700'000 + 1) {
        test::appendFile(file, std::string_view(content).substr(at, step));
        steps.read(file);
    }
    EXPECT_EQ(steps.resets, 1);
    EXPECT_EQ(steps.got.size(), expected.size());
    EXPECT_TRUE(steps.got == expected);
    EXPECT_TRUE(steps.pageOffsets == pageOffsets);
}

TEST(Lines, FileErrors) {
    test::TempFolder folder;
    auto file = folder.path() / "missing.jsonl";
    Recorder r;
    try {
        r.read(file);
        FAIL() << "no error for a missing file";
    } catch (const corvel::PlatformError& e) {
        EXPECT_NE(e.errorDescription().find(file.string()), std::string::npos) << e.errorDescription();
    }
    EXPECT_EQ(r.resets, 0);
    // Nothing was taken from the failed call: the first real read still starts with a reset.
    test::writeFile(file, "a\n");
    r.read(file);
    EXPECT_EQ(r.resets, 1);
    EXPECT_EQ(r.got, (std::vector<std::string>{"a"}));

    // A folder has attributes but cannot be read as a file.
    Recorder folderReader;
    auto inner = folder.path() / "inner";
    fs::create_directory(inner);
    try {
        folderReader.read(inner, 100, 1, 5);
        FAIL() << "no error for a folder";
    } catch (const corvel::PlatformError& e) {
        EXPECT_NE(e.errorDescription().find(inner.string()), std::string::npos) << e.errorDescription();
    }
    EXPECT_EQ(folderReader.resets, 1);
    EXPECT_EQ(folderReader.lines.offset(), 0u);
}

TEST(Lines, MarkerTest) {
    struct Case {
        std::string bytes;
        bool expected;
    } cases[] = {
            {R"("base64" "image")", true},
            {R"("image","base64")", true},
            {R"("base64")", false},
            {R"(data:image "user_message")", true},
            {R"("UserMessage" data:image)", true},
            {R"(data:image user_message)", false},
            {R"("Base64" "image")", false},
            {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Lines::carriesImage(c.bytes), c.expected) << c.bytes;
}

// Reads split over threads hand over what a read on the calling thread does, in the same
// order: lines on both sides of every stretch edge, lines longer than a stretch, lines over
// their limit, image lines, reads that begin and end inside a line, with stretches from one
// byte long to several chunks and from two to eight workers.
TEST(Lines, ThreadedReadsMatch) {
    std::mt19937 random(11);
    const std::size_t limit = Lines::lineLimit;
    std::string content;
    std::size_t over = 0, image = 0;  // where the long lines begin
    for (int i = 0; i < 600; ++i) {
        std::size_t length = random() % 4 == 0 ? random() % 400'000 : random() % 300;
        std::string line(length, static_cast<char>('a' + i % 26));
        if (!line.empty()) line[0] = static_cast<char>('A' + i % 26);
        if (random() % 10 == 0) line += '\r';
        content += line + "\n";
        if (i == 200) over = content.size();
        if (i == 200) content += std::string(limit + 1, 'x') + "\n";  // over the limit
        if (i == 300) image = content.size();
        if (i == 300) content += imageLine(limit + 300'000) + "\n";  // an image line
        if (i == 400) content += std::string(limit, 'y') + "\n";     // at the limit
    }
    content += "an unfinished last line";

    test::TempFolder folder;
    auto file = folder.path() / "t.jsonl";
    test::writeFile(file, content);
    Recorder alone;
    alone.read(file);

    // `chunks`: the read begins on the calling thread and goes to threads after that many
    // chunks (the first, then the probe): at a line's start or inside it, inside the line over
    // its limit before and after the limit, inside the image line before and after the marker
    // test; 0: on threads at once.
    struct Case {
        unsigned threads;
        std::size_t stretch;
        std::size_t chunks = 0;
    };
    const std::size_t chunk = Lines::chunkSize;
    const Case cases[] = {{2, 1 << 20},
                          {8, 262'144},
                          {3, 100'003},
                          {5, 4096},
                          {4, Lines::lineLimit},
                          {2, 4'000'000},
                          {8, 1 << 21, 2},
                          {3, 100'003, 5},
                          {6, 4096, 17},
                          {4, 1 << 20, over / chunk + 3},
                          {5, 1 << 20, over / chunk + 18},
                          {3, 100'003, image / chunk + 5},
                          {2, Lines::lineLimit, image / chunk + 18}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, stretches of " + std::to_string(c.stretch) + ", after " +
                     std::to_string(c.chunks) + " chunks");
        Lines::Split split{c.threads, c.stretch, 0};
        if (c.chunks > 0) {
            split.least = std::numeric_limits<std::uint64_t>::max();
            split.probe = static_cast<unsigned>(c.chunks - 1);
            split.budget = {};
        }
        Collector whole(split);
        whole.read(file);
        EXPECT_EQ(whole.threaded, 1);
        EXPECT_EQ(whole.resets, 1);
        EXPECT_TRUE(whole.got == alone.got);

        // Grown in uneven steps, each read beginning where the one before ended, mostly inside a line.
        test::writeFile(file, "");
        Collector steps(split);
        Recorder stepsAlone;
        std::size_t longest = 0;
        for (std::size_t at = 0, step = 3'000'001; at < content.size(); at += step, step = step * 7 % 5'000'011 + 1) {
            test::appendFile(file, std::string_view(content).substr(at, step));
            steps.read(file);
            stepsAlone.read(file);
            ASSERT_TRUE(steps.got == stepsAlone.got) << "after " << at + step << " bytes";
            longest = std::max(longest, std::min(step, content.size() - at));
        }
        EXPECT_TRUE(steps.got == alone.got);
        if (longest > (c.chunks + 1) * chunk) {
            EXPECT_GE(steps.threaded, 1);
        }
        test::writeFile(file, content);
    }

    // One byte a stretch on a small file: every stretch edge falls inside a line or on its LF.
    test::writeFile(file, "ab\n\ncd\r\n\n\nefg\nh");
    Collector tiny({8, 1, 0});
    tiny.read(file);
    EXPECT_EQ(tiny.threaded, 1);
    EXPECT_EQ(tiny.got, (std::vector<std::string>{"ab", "cd\r", "efg"}));
    test::appendFile(file, "ij\nk\n");
    tiny.read(file);
    EXPECT_EQ(tiny.got, (std::vector<std::string>{"ab", "cd\r", "efg", "hij", "k"}));
}

// A threaded read that runs out of memory on the way (when it begins, in a worker or while
// merging) gives its stretches up, and the same bytes are read on the calling thread: also when
// the read went to threads part-way, where the calling thread reads on from where it was.
TEST(Lines, ThreadedReadGivesUpForWantOfMemory) {
    struct Starved final : Collector {
        enum class Where { begin, stretch, merge } where;
        int stretches = 0, merges = 0;
        Starved(Where where, Lines::Split split) : Collector(split), where(where) {}
        void begin(unsigned workers) override {
            Collector::begin(workers);  // notes where the lines of the calling thread end
            if (where == Where::begin) throw std::bad_alloc();
        }
        std::unique_ptr<Lines::Sink> stretch(unsigned worker) override {
            if (where == Where::stretch && ++stretches == 7) throw std::bad_alloc();
            return Collector::stretch(worker);
        }
        void merge(Lines::Sink& stretch) override {
            if (where == Where::merge && ++merges == 5) throw std::bad_alloc();
            Collector::merge(stretch);
        }
    };
    Lines::Split partWay{4, 1000, std::numeric_limits<std::uint64_t>::max(), 1, {}};
    for (auto [split, longest] : {std::pair{Lines::Split{4, 1000, 0}, 300}, std::pair{partWay, 3000}}) {
        std::string content;
        std::vector<std::string> expected;
        for (int i = 0; i < 500; ++i) {
            expected.push_back(std::string(1 + i * 7 % longest, static_cast<char>('a' + i % 26)));
            content += expected.back() + "\n";
        }
        test::TempFolder folder;
        auto file = folder.path() / "t.jsonl";
        test::writeFile(file, content + "unfinished");
        for (auto where : {Starved::Where::begin, Starved::Where::stretch, Starved::Where::merge}) {
            Starved c(where, split);
            c.read(file);
            EXPECT_EQ(c.threaded, 0);
            EXPECT_TRUE(c.got == expected);
            test::appendFile(file, "\n");
            c.read(file);
            EXPECT_EQ(c.got.back(), "unfinished");
            test::writeFile(file, content + "unfinished");
        }
    }
}

// A sparse file: a hole in a line under its limit reads as zeros, and a terabyte hole makes its
// line over the limit and is passed over unread, whatever the split over threads.
TEST(Lines, SparseFile) {
    test::TempFolder folder;
    auto file = folder.path() / "t.jsonl";
    auto writeAt = [&](std::uint64_t offset, std::string_view bytes) {
        std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(static_cast<std::streamoff>(offset));
        io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    test::writeFile(file, "first\nab");
    writeAt(65536, "cd\nx");
    std::error_code error;
    fs::resize_file(file, std::uint64_t{1} << 40, error);
    struct stat attributes {};
    if (error || ::stat(file.c_str(), &attributes) != 0 || attributes.st_blocks > 1024) {
        fs::remove(file);
        GTEST_SKIP() << "this file system keeps no holes";
    }
    writeAt(std::uint64_t{1} << 40, "\nlast\n");
    Collector c({8, 1 << 21, 0});
    c.read(file);
    EXPECT_EQ(c.threaded, 0);
    ASSERT_EQ(c.got.size(), 3u);
    EXPECT_EQ(c.got[0], "first");
    EXPECT_EQ(c.got[1], "ab" + std::string(65536 - 8, '\0') + "cd");
    EXPECT_EQ(c.got[2], "last");
}

// The image marker test sees the bytes collected before the chunk in which the line went over
// the limit; chunks follow one another from where the read began, also on several threads.
TEST(Lines, ThreadedMarkerWindow) {
    const std::size_t limit = Lines::lineLimit, chunk = Lines::chunkSize;
    // The first read ends 1000 bytes into a line that began at offset 10, so its chunks start at
    // 1010 + k * chunk; the chunk holding the line's byte past the limit starts at `edge`.
    const std::size_t lineStart = 10, readStart = 1010;
    const std::size_t over = lineStart + limit;
    const std::size_t edge = readStart + (over - readStart) / chunk * chunk;
    for (std::size_t markersAt : {edge - lineStart - 20, edge - lineStart - 10, edge - lineStart}) {
        std::string line = std::string(markersAt, 'q') + R"("base64","image")";
        line += std::string(limit + 5000 - line.size(), 'q');
        std::string content = std::string(lineStart - 1, 'p') + "\n" + line + "\nafter\n";
        bool handed = markersAt + 16 <= edge - lineStart;
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::to_string(markersAt) + " " + std::to_string(threads));
            test::TempFolder folder;
            auto file = folder.path() / "t.jsonl";
            test::writeFile(file, content.substr(0, readStart));
            Collector c({threads, 300'000, 0});
            c.read(file);
            test::appendFile(file, content.substr(readStart));
            c.read(file);
            std::vector<std::string> expected = {std::string(lineStart - 1, 'p')};
            if (handed) expected.push_back(line);
            expected.push_back("after");
            EXPECT_TRUE(c.got == expected);
            EXPECT_EQ(c.threaded, threads > 1 ? 1 : 0);
        }
    }
}

}  // namespace
