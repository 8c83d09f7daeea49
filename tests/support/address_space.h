// Runs of a built program under address-space limits: what it answers when memory runs out.
#pragma once

#include "run_program.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Runs `program` with `values` under an address-space limit of `kib` KiB (the shell's
// ulimit -v). The loader's complaints when it cannot map the program go nowhere.
inline ProgramRun runUnderLimit(const std::string& program, const std::vector<std::string>& values, long kib,
                                const std::optional<std::vector<std::string>>& env = std::nullopt) {
    std::vector<std::string> shell{"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\" 2>/dev/null",
                                   program};
    shell.insert(shell.end(), values.begin(), values.end());
    return runProgram("/bin/sh", shell, env);
}

// Runs `run` under rising limits, from `fromKiB` by `stepKiB`, until it answers `expected`.
// Every run that starts must exit with 0 and answer either `expected` or `outOfMemory`, and
// both must be seen: the limits passed through the part of the run where memory ran out.
inline void expectOnlyAnswerOrOutOfMemory(const std::function<ProgramRun(long kib)>& run, const std::string& expected,
                                          const std::string& outOfMemory, long fromKiB = 4'000, long stepKiB = 256) {
    bool sawOutOfMemory = false;
    bool sawExpected = false;
    for (long kib = fromKiB; kib < 1'000'000 && !sawExpected; kib += stepKiB) {
        ProgramRun limited = run(kib);
        if (limited.status == 127 && limited.out.empty()) continue;  // the loader could not map the program
        SCOPED_TRACE("ulimit -v " + std::to_string(kib));
        EXPECT_EQ(limited.status, 0);
        if (limited.out == outOfMemory)
            sawOutOfMemory = true;
        else if (limited.out == expected)
            sawExpected = true;
        else
            ADD_FAILURE() << limited.out;
    }
    EXPECT_TRUE(sawOutOfMemory);
    EXPECT_TRUE(sawExpected);
}

}  // namespace testsupport
