// The start cost of Corvel: a stale run (it ends at the command-line check, as every run that
// never reaches the desktop does before its own work) beside /bin/true, the floor of starting
// any program, and beside an empty program linked to the shared libraries Corvel needs (the
// floor of those libraries). The three alternate, so that all see the same load; each round
// reports the medians of each and of the pairwise ratios, in real time and in the child's CPU
// time.
#include "median.h"
#include "run_program.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using benchsupport::median;

struct Timed {
    double wallMicroseconds;
    double cpuMicroseconds;
    std::string out;
};

Timed timed(const std::string& program, const std::vector<std::string>& values) {
    auto start = std::chrono::steady_clock::now();
    auto run = testsupport::runProgram(program, values);
    auto wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return {wall, run.cpuMicroseconds(), run.out};
}

void StaleRunBesideTrue(benchmark::State& state) {
    std::vector<double> floorWall, libsWall, corvelWall, ratioWall, libsRatioWall, floorCpu, libsCpu, corvelCpu;
    for (auto _ : state) {
        Timed floor = timed("/bin/true", {});
        Timed libs = timed(FLOOR_PATH, {});
        // A value short: the run answers the stale error at its first check.
        Timed corvel = timed(CORVEL_PATH, {"claude", "x", "x", "/tmp"});
        if (corvel.out.find("\"error\"") == std::string::npos) {
            state.SkipWithError(("unexpected reply: " + corvel.out).c_str());
            break;
        }
        floorWall.push_back(floor.wallMicroseconds);
        libsWall.push_back(libs.wallMicroseconds);
        corvelWall.push_back(corvel.wallMicroseconds);
        ratioWall.push_back(corvel.wallMicroseconds / floor.wallMicroseconds);
        libsRatioWall.push_back(libs.wallMicroseconds / floor.wallMicroseconds);
        floorCpu.push_back(floor.cpuMicroseconds);
        libsCpu.push_back(libs.cpuMicroseconds);
        corvelCpu.push_back(corvel.cpuMicroseconds);
    }
    state.counters["true_us"] = median(floorWall);
    state.counters["libs_us"] = median(libsWall);
    state.counters["corvel_us"] = median(corvelWall);
    state.counters["corvel_per_true"] = median(ratioWall);
    state.counters["libs_per_true"] = median(libsRatioWall);
    state.counters["true_cpu_us"] = median(floorCpu);
    state.counters["libs_cpu_us"] = median(libsCpu);
    state.counters["corvel_cpu_us"] = median(corvelCpu);
}

}  // namespace

BENCHMARK(StaleRunBesideTrue)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
