#include "worker_lines.h"
#include "worker_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace kivo;

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters)
{
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"한글", "한글"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC0\xAF", r + r},                 // overlong
        {"\xED\xA0\x80", r + r + r},         // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\xE2\x82", r},                     // cut short at the end
        {"\xE2\x82" "a", r + "a"},
        {"\xF0\x9F\x98", r},
        {"\x80\x80", r + r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeUtf8Lossy(c.in), c.out);
}

TEST(LineBuffer, LinesSurviveAnySplitOfTheStream)
{
    const std::string stream = "1\tone\n2\t\xED\x95\x9C\tx\r\n\n3\tlast-without-lf";
    const std::vector<std::string> expected{"1\tone", "2\t\xED\x95\x9C\tx\r", ""};
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        LineBuffer buffer;
        std::vector<std::string> lines;
        buffer.append(std::string_view(stream).substr(0, cut), lines);
        buffer.append(std::string_view(stream).substr(cut), lines);
        EXPECT_EQ(lines, expected) << cut;
        EXPECT_EQ(buffer.pending(), std::string("3\tlast-without-lf").size());
    }
}

TEST(LineBuffer, ManyMebibyteLineArrivingInSmallPieces)
{
    LineBuffer buffer;
    std::vector<std::string> lines;
    std::string piece(4096, 'x');
    for (int i = 0; i < 2048; ++i)  // 8 MiB
        buffer.append(piece, lines);
    EXPECT_TRUE(lines.empty());
    buffer.append("\n", lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 8u << 20);
}

namespace {

// Runs a fixture worker (a Python script) and collects what it hands back.
struct Worker {
    std::mutex lock;
    std::condition_variable ready;
    bool woken = false;
    WorkerProcess process{[this] {
        std::lock_guard guard(lock);
        woken = true;
        ready.notify_all();
    }};
    std::vector<WorkerEvent> events;
    std::filesystem::path script;

    explicit Worker(const std::string& source)
    {
        script = std::filesystem::temp_directory_path() /
                 ("kivo-worker-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".py");
        std::ofstream(script) << source;
        process.launch("/usr/bin/python3", {"-ISB", "-X", "utf8", "-u", script.string()},
                       std::filesystem::temp_directory_path());
    }
    ~Worker() { std::filesystem::remove(script); }
    static int& counter()
    {
        static int n = 0;
        return n;
    }
    // Collects events until the output ends (or a time limit for a broken test).
    void untilEnded()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::unique_lock guard(lock);
                ready.wait_for(guard, std::chrono::milliseconds(50), [&] { return woken; });
                woken = false;
            }
            while (process.drain([&](WorkerEvent& e) { events.push_back(e); }, 1000)) {
            }
            if (!events.empty() && events.back().kind != WorkerEvent::line)
                return;
        }
        FAIL() << "the worker's output did not end";
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.kind == WorkerEvent::line)
                out.push_back(e.text);
        return out;
    }
};

}  // namespace

TEST(WorkerProcess, LinesGoBothWaysInOrderAndTheWorkerEndsWithItsInput)
{
    Worker worker(R"(
import sys
for line in sys.stdin:
    i, a, p = line.rstrip("\n").split("\t", 2)
    sys.stdout.write(i + "\t" + a + ":" + p + "\n")
)");
    for (int i = 1; i <= 200; ++i)
        worker.process.write(std::to_string(i) + "\techo\t" + std::string(i, 'p'));
    worker.process.closeInput();
    worker.untilEnded();
    auto lines = worker.lines();
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines[0], "1\techo:p");
    EXPECT_EQ(lines[199], "200\techo:" + std::string(200, 'p'));
    EXPECT_EQ(worker.events.back().kind, WorkerEvent::outputEnded);
}

TEST(WorkerProcess, FloodHugeLineInvalidBytesAndDeathMidLine)
{
    Worker worker(R"(
import sys
out = sys.stdout.buffer
for i in range(100000):
    out.write(b"%d\tflood\n" % i)
out.write(b"big\t" + b"y" * (6 << 20) + b"\n")
out.write(b"bad\t\xff\xfe ok\n")
out.write(b"half-a-line-then-gone")
out.flush()
)");
    worker.untilEnded();
    auto lines = worker.lines();
    ASSERT_EQ(lines.size(), 100002u);
    EXPECT_EQ(lines[99999], "99999\tflood");
    EXPECT_EQ(lines[100000].size(), 4u + (6u << 20));
    EXPECT_EQ(lines[100001], "bad\t\xEF\xBF\xBD\xEF\xBF\xBD ok");
    EXPECT_EQ(worker.events.back().kind, WorkerEvent::outputEnded);
}

TEST(WorkerProcess, WritingToAWorkerThatHasGoneReportsFailure)
{
    std::signal(SIGPIPE, SIG_IGN);  // as the app does: a failed write is reported, not fatal
    Worker worker("import os\nos.close(0)\nimport time\ntime.sleep(0.2)\n");
    worker.untilEnded();  // its output ends when it exits
    for (int i = 0; i < 50; ++i)
        worker.process.write(std::string(65536, 'z'));
    bool failed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!failed && std::chrono::steady_clock::now() < deadline) {
        worker.process.drain([&](WorkerEvent& e) { failed |= e.kind == WorkerEvent::writeFailed; }, 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(worker.process.running());
}

TEST(WorkerProcess, MissingInterpreterFailsToLaunch)
{
    WorkerProcess process([] {});
    EXPECT_THROW(process.launch("/nonexistent/python3.13", {}, "/"), std::system_error);
    EXPECT_FALSE(process.running());
}
