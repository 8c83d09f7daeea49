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

// Runs Corvel with the five (or however many) values, HOME and XDG_CONFIG_HOME set as given,
// and, when `addressSpaceKiB` is given, under that address-space limit (the shell's ulimit -v;
// the loader's complaints when it cannot map the program go nowhere).
inline Outcome corvel(const std::vector<std::string>& values, const std::filesystem::path& home = "/nonexistent",
                      const std::filesystem::path& config = "/nonexistent/config", bool closedOutput = false,
                      long addressSpaceKiB = 0) {
    std::string program = CORVEL_PATH;
    std::vector<std::string> arguments = values;
    if (addressSpaceKiB > 0) {
        arguments.insert(arguments.begin(), {"-c", "ulimit -v " + std::to_string(addressSpaceKiB) + " && exec \"$0\" \"$@\" 2>/dev/null",
                                             program});
        program = "/bin/sh";
    }
    auto run = testsupport::runProgram(
        program, arguments,
        std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string(), "PATH=/usr/bin:/bin"},
        closedOutput);
    return {run.out, run.status};
}

}  // namespace testfix
