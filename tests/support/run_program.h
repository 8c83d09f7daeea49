// Runs a built program as a child process and collects what it writes to standard output.
#pragma once

#include "common/spawn_owners.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

struct ProgramRun {
    std::string out;
    int status = -1;  // exit status, or -1 when the process did not exit normally
    rusage usage{};   // the child's resource use (CPU times)

    double cpuMicroseconds() const {
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    }
};

// Runs `program` with `values` after its path. Standard input is /dev/null; standard output
// is read to its end, or closed at once when `closedOutput`. The environment is `env` when
// given, otherwise this process's own.
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& values,
                             const std::optional<std::vector<std::string>>& env = std::nullopt,
                             bool closedOutput = false) {
    std::vector<std::string> args{program};
    args.insert(args.end(), values.begin(), values.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env.value_or(std::vector<std::string>{});
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = -1;
    int rc;
    {
        ombrel::SpawnFileActions actions;
        actions.open(STDIN_FILENO, "/dev/null", O_RDONLY).dup2(out[1], STDOUT_FILENO);
        rc = ombrel::spawnProcess(pid, program.c_str(), actions, nullptr, argv.data(), env ? envp.data() : environ);
    }
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + program);
    }
    ProgramRun run;
    if (!closedOutput) {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0)
                run.out.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::wait4(pid, &status, 0, &run.usage);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace testsupport
