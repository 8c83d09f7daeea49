// The peak resident memory of one run of a program, measured so that the measuring process's
// own memory does not count.
//
// posix_spawn shares the parent's memory until the child's exec, and the kernel carries the
// larger of the two peaks across an exec, so a child spawned by a benchmark that holds large
// inputs reports the benchmark's own peak. The benchmark therefore starts itself afresh in a
// small launcher mode (`--child-peak PROGRAM VALUES...`), which forks the program from a few
// MiB and reports the peak from wait4.
#pragma once

#include "run_program.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace benchsupport {

struct ChildPeak {
    std::string out;    // the program's standard output
    double rssMiB = 0;  // its peak resident memory
    double wallMs = 0;  // its wall time, from fork to exit
};

// Call first in main: in launcher mode it runs the program and ends the process.
inline void childPeakLauncher(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "--child-peak") != 0) return;
    std::fflush(stdout);
    auto started = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[2], argv + 2);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("\n%ld %.3f", usage.ru_maxrss, ms);
    std::exit(0);
}

// Runs `program` with `values` through the launcher (this very executable).
inline ChildPeak childPeak(const std::string& program, const std::vector<std::string>& values,
                           const std::optional<std::vector<std::string>>& env = std::nullopt) {
    std::vector<std::string> launcher{"--child-peak", program};
    launcher.insert(launcher.end(), values.begin(), values.end());
    auto run = testsupport::runProgram("/proc/self/exe", launcher, env);
    ChildPeak peak;
    auto cut = run.out.rfind('\n');
    if (cut == std::string::npos) return peak;
    long kib = 0;
    double ms = 0;
    if (std::sscanf(run.out.c_str() + cut + 1, "%ld %lf", &kib, &ms) == 2) {
        peak.rssMiB = kib / 1024.0;
        peak.wallMs = ms;
    }
    peak.out = run.out.substr(0, cut);
    return peak;
}

}  // namespace benchsupport
