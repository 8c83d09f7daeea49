// Runs the built Corvel as a child process and collects its reply.
#pragma once

#include "run_program.h"

#include <filesystem>
#include <string>
#include <vector>

namespace testfix {

struct Outcome {
    std::string reply;
    int status = -1;  // exit status, or -1 when the process did not exit normally
};

// Runs Corvel with the five (or however many) values, HOME and XDG_CONFIG_HOME set as given.
inline Outcome corvel(const std::vector<std::string>& values, const std::filesystem::path& home = "/nonexistent",
                      const std::filesystem::path& config = "/nonexistent/config", bool closedOutput = false) {
    auto run = testsupport::runProgram(
            CORVEL_PATH, values,
            std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string(),
                                     "PATH=/usr/bin:/bin"},
            closedOutput);
    return {run.out, run.status};
}

}  // namespace testfix
