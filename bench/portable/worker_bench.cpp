// The bridge's own share of a page request: a line to the echo worker and its
// answer back through WorkerProcess, without the web view.
#include "worker_lines.h"
#include "worker_process.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

namespace {

struct Echo {
    std::mutex lock;
    std::condition_variable woken;
    bool pending = false;
    kivo::WorkerProcess process{[this] {
        std::lock_guard guard(lock);
        pending = true;
        woken.notify_one();
    }};
    Echo()
    {
        process.launch("/usr/bin/python3",
                       {"-ISB", "-X", "utf8", "-u", "-c",
                        "import sys\nfor l in sys.stdin:\n    i, a, p = l.rstrip('\\n').split('\\t', 2)\n"
                        "    sys.stdout.write(i + '\\t' + p + '\\n')\n    sys.stdout.flush()\n"},
                       "/");
    }
    // Waits until `count` answers have arrived.
    void await(std::size_t count)
    {
        std::size_t got = 0;
        while (got < count) {
            {
                std::unique_lock guard(lock);
                woken.wait(guard, [&] { return pending; });
                pending = false;
            }
            while (process.drain([&](kivo::WorkerEvent&) { ++got; }, 4096)) {
            }
        }
    }
};

void WorkerRoundTrip(benchmark::State& state)
{
    Echo echo;
    int id = 1;
    for (auto _ : state) {
        echo.process.write(std::to_string(id++) + "\techo\tping");
        echo.await(1);
    }
}
BENCHMARK(WorkerRoundTrip)->UseRealTime();

void WorkerHundredInFlight(benchmark::State& state)
{
    Echo echo;
    int id = 1;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i)
            echo.process.write(std::to_string(id++) + "\techo\tpayload");
        echo.await(100);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(WorkerHundredInFlight)->UseRealTime();

void LineSplitting(benchmark::State& state)
{
    std::string chunk;
    for (int i = 0; i < 1000; ++i)
        chunk += std::to_string(i) + "\t{\"answer\":\"한글과 ascii\"}\n";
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
