// Runs the built Corvel as a child process and collects its reply.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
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
    std::vector<std::string> args{CORVEL_PATH};
    args.insert(args.end(), values.begin(), values.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, CORVEL_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    Outcome result;
    if (closedOutput) ::close(out[0]);
    else {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) result.reply.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

}  // namespace testfix
