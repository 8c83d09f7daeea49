// The bridge's own share of a page request: a line to the echo worker and its
// answer back through WorkerProcess, without the web view, its pipes driven
// with poll() as the app's main loop drives them.
#include "base/worker_lines.h"
#include "base/worker_process.h"

#include <benchmark/benchmark.h>

#include <poll.h>

namespace {

struct Echo {
    kivo::WorkerProcess process;
    Echo() {
        process.launch("/usr/bin/python3",
                       {"-ISB", "-X", "utf8", "-u", "-c",
                        "import sys\nfor l in sys.stdin:\n    i, a, p = l.rstrip('\\n').split('\\t', 2)\n"
                        "    sys.stdout.write(i + '\\t' + p + '\\n')\n    sys.stdout.flush()\n"},
                       "/");
    }
    // Waits until `count` answers have arrived.
    void await(std::size_t count) {
        std::size_t got = 0;
        while (got < count) {
            pollfd fds[2] = {{process.outputFd(), POLLIN, 0},
                             {process.writesWaiting() ? process.inputFd() : -1, POLLOUT, 0}};
            ::poll(fds, 2, -1);
            if (fds[1].revents) process.flush();
            if (fds[0].revents && process.read([&](std::string&) { ++got; }) >= kivo::WorkerProcess::Output::ended)
                return;
        }
    }
};

void WorkerRoundTrip(benchmark::State& state) {
    Echo echo;
    int id = 1;
    for (auto _ : state) {
        echo.process.write(std::to_string(id++) + "\techo\tping");
        echo.await(1);
    }
}
BENCHMARK(WorkerRoundTrip)->UseRealTime();

void WorkerHundredInFlight(benchmark::State& state) {
    Echo echo;
    int id = 1;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) echo.process.write(std::to_string(id++) + "\techo\tpayload");
        echo.await(100);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(WorkerHundredInFlight)->UseRealTime();

void LineSplitting(benchmark::State& state) {
    std::string chunk;
    for (int i = 0; i < 1000; ++i) chunk += std::to_string(i) + "\t{\"answer\":\"한글과 ascii\"}\n";
    for (auto _ : state) {
        kivo::LineBuffer buffer;
        std::vector<std::string> lines;
        buffer.append(chunk, lines);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(LineSplitting);

}  // namespace

BENCHMARK_MAIN();
