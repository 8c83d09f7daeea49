#include "base/worker_lines.h"
#include "base/worker_process.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace kivo;

TEST(LineBuffer, LinesSurviveAnySplitOfTheStream) {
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

TEST(LineBuffer, ManyMebibyteLineArrivingInSmallPieces) {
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

TEST(LineBuffer, ALineLongerThanTheLimitIsRefusedWithOrWithoutItsLf) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        bool ok;
    } cases[] = {
            {{"12345678\n"}, {"12345678"}, true},
            {{"1234", "5678", "\n"}, {"12345678"}, true},
            {{"12345678"}, {}, true},                       // at the limit, still waiting for its LF
            {{"123456789\n"}, {}, false},                   // complete, but too long
            {{"12345", "6789"}, {}, false},                 // unfinished and already too long
            {{"a\nb\n123456789\nc\n"}, {"a", "b"}, false},  // lines before it still count
            {{"123456789", "\nshort\n"}, {}, false},        // refused for good
    };
    for (const auto& c : cases) {
        LineBuffer buffer(8);
        std::vector<std::string> lines;
        bool ok = true;
        for (const auto& piece : c.pieces) ok = buffer.append(piece, lines);
        EXPECT_EQ(ok, c.ok) << c.pieces[0];
        EXPECT_EQ(lines, c.lines) << c.pieces[0];
        if (!ok) {
            EXPECT_EQ(buffer.pending(), 0u);  // the refused bytes are not kept
        }
    }
}

namespace {

// Runs a fixture worker (a Python script) and collects what it hands back,
// driving the pipes with poll() as the app's main loop does.
struct Worker {
    testsupport::TempFolder folder{"kivo-worker"};  // the script and the worker's working folder
    WorkerProcess process;
    std::vector<std::string> received;
    WorkerProcess::Output last = WorkerProcess::Output::waiting;
    std::size_t readCalls = 0;
    std::filesystem::path script;

    explicit Worker(const std::string& source) {
        script = folder.path() / "worker.py";
        testsupport::writeFile(script, source);
        process.launch("/usr/bin/python3", {"-ISB", "-X", "utf8", "-u", script.string()}, folder.path());
    }
    bool ended() const { return last == WorkerProcess::Output::ended || last == WorkerProcess::Output::lineTooLong; }
    // One turn of the loop: waits up to 50 ms for either pipe, then reads and writes.
    void turn() {
        pollfd fds[2] = {{process.outputFd(), POLLIN, 0},
                         {process.writesWaiting() ? process.inputFd() : -1, POLLOUT, 0}};
        ::poll(fds, 2, 50);
        if (fds[0].revents) {
            ++readCalls;
            last = process.read([&](std::string& line) { received.push_back(std::move(line)); });
        }
        if (fds[1].revents) process.flush();
    }
    // Collects lines until the output ends (or a time limit for a broken test).
    void untilEnded() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            turn();
            if (ended()) return;
        }
        FAIL() << "the worker's output did not end";
    }
    const std::vector<std::string>& lines() const { return received; }
};

}  // namespace

TEST(WorkerProcess, LinesGoBothWaysInOrderAndTheWorkerEndsWithItsInput) {
    Worker worker(R"(
import sys
for line in sys.stdin:
    i, a, p = line.rstrip("\n").split("\t", 2)
    sys.stdout.write(i + "\t" + a + ":" + p + "\n")
)");
    // Far more than the pipe holds: the rest waits and goes out as the worker
    // reads.  Lines written at once and lines queued for a later flush keep
    // their order.
    for (int i = 1; i <= 2000; ++i) {
        std::string line = std::to_string(i) + "\techo\t" + std::string(i, 'p');
        ASSERT_TRUE(i % 3 ? worker.process.write(line) : worker.process.queue(line));
    }
    EXPECT_TRUE(worker.process.writesWaiting());
    while (worker.process.writesWaiting()) worker.turn();
    worker.process.closeInput();
    worker.untilEnded();
    auto lines = worker.lines();
    ASSERT_EQ(lines.size(), 2000u);
    EXPECT_EQ(lines[0], "1\techo:p");
    EXPECT_EQ(lines[199], "200\techo:" + std::string(200, 'p'));
    EXPECT_EQ(lines[1999], "2000\techo:" + std::string(2000, 'p'));
    EXPECT_EQ(worker.last, WorkerProcess::Output::ended);
    EXPECT_EQ(worker.process.outputFd(), -1);
}

TEST(WorkerProcess, FloodHugeLineInvalidBytesAndDeathMidLine) {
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
    EXPECT_EQ(worker.last, WorkerProcess::Output::ended);
}

TEST(WorkerProcess, ALineWithoutEndStopsAtTheLimit) {
    // Lines up to the limit come through; one byte beyond it, with or without
    // a LF ever following, ends the reading instead of growing the app.
    struct Case {
        const char* name;
        std::size_t first;  // bytes of the line before the LF (none: no LF at all)
        bool lf;
        bool taken;
    } cases[] = {
            {"exactly the limit", workerLineLimit, true, true},
            {"one byte more", workerLineLimit + 1, true, false},
            {"endless", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = "import sys\nout = sys.stdout.buffer\nblock = b'y' * 65536\n";
        if (c.lf)
            source += "out.write(b'y' * " + std::to_string(c.first) + " + b'\\n')\nout.write(b'1\\tafter\\n')\n";
        else
            source += "while True:\n    out.write(block)\n";
        source += "out.flush()\n";
        Worker worker(source);
        worker.untilEnded();
        if (c.taken) {
            ASSERT_EQ(worker.lines().size(), 2u);
            EXPECT_EQ(worker.lines()[0].size(), c.first);
            EXPECT_EQ(worker.lines()[1], "1\tafter");
            EXPECT_EQ(worker.last, WorkerProcess::Output::ended);
        } else {
            EXPECT_TRUE(worker.lines().empty());
            EXPECT_EQ(worker.last, WorkerProcess::Output::lineTooLong);
            EXPECT_EQ(worker.process.outputFd(), -1);
        }
    }
}

TEST(WorkerProcess, WritingToAWorkerThatHasGoneReportsFailure) {
    std::signal(SIGPIPE, SIG_IGN);  // as the app does: a failed write is reported, not fatal
    Worker worker("import os\nos.close(0)\nimport time\ntime.sleep(0.2)\n");
    worker.untilEnded();  // its output ends when it exits
    bool failed = false;
    for (int i = 0; i < 50 && !failed; ++i)
        failed = !worker.process.write(std::string(65536, 'z')) || !worker.process.flush();
    EXPECT_TRUE(failed);
    EXPECT_FALSE(worker.process.write("1\tlater\tx"));  // and stays failed
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (worker.process.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(worker.process.running());
}

TEST(WorkerProcess, AWorkerThatDoesNotReadNeverStallsTheWriter) {
    // The app writes on its main thread: with the pipe full, write() returns at
    // once and the lines wait; closing the input waits for the pipe only briefly.
    Worker worker("import sys, time\ntime.sleep(0.5)\nsys.stdin.buffer.read()\n");
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(worker.process.write(std::string(65536, 'w')));
    EXPECT_TRUE(worker.process.writesWaiting());
    worker.process.closeInput(std::chrono::milliseconds(100));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(worker.process.inputFd(), -1);
}

TEST(WorkerProcess, MissingInterpreterFailsToLaunch) {
    WorkerProcess process;
    EXPECT_THROW(process.launch("/nonexistent/python3.13", {}, "/"), std::system_error);
    EXPECT_FALSE(process.running());
}
