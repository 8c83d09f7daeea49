/*
 * Starts the worker on two pipes and moves lines through them without blocking, apart from the
 * bounded wait in closeInput(). Output passes through chunk_ into lines_, which hands whole lines
 * to the caller. write() goes straight to the pipe while nothing waits; what the pipe does not
 * take collects in outbox_, with sent_ marking how far it is written, and flush() continues from
 * there. Until launch() has set the pipe ends, read() reports ended and lines are dropped. A
 * failed write sets failed_ for good; a closed input alone does not count as failure.
 */
#include "base/worker_process.h"

#include "common/spawn_owners.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <system_error>
#include <utility>
#include <unistd.h>

extern char** environ;

namespace kivo {

using Fd = ombrel::UniqueFd;

void WorkerProcess::launch(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& directory) {
    int input[2], output[2];
    // O_CLOEXEC keeps the app's ends out of the worker: holding a copy of its own input's write
    // end, it would never see that input end. The dup2 copies on 0 and 1 do not carry the flag and
    // stay open.
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    Fd inputRead(input[0]), inputWrite(input[1]);
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    Fd outputRead(output[0]), outputWrite(output[1]);

    ombrel::SpawnFileActions actions;
    actions.dup2(inputRead.get(), 0).dup2(outputWrite.get(), 1).open(2, "/dev/null", O_WRONLY).chdir(directory.c_str());

    // The app ignores SIGPIPE; the worker starts with the default disposition.
    ombrel::SpawnAttributes attributes;
    attributes.defaultSignal(SIGPIPE);

    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // These point into argv, which must not change until the spawn returns.
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);

    pid_t pid;
    int error = ombrel::spawnProcess(pid, program.c_str(), actions, &attributes, pointers.data(), environ);
    if (error != 0) throw std::system_error(error, std::generic_category(), "posix_spawn " + program.string());
    pid_ = pid;

    // The app's ends never block: the main loop watches them.
    ::fcntl(outputRead.get(), F_SETFL, ::fcntl(outputRead.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(inputWrite.get(), F_SETFL, ::fcntl(inputWrite.get(), F_GETFL) | O_NONBLOCK);
    // Kept only once the worker has started. The worker's ends held here close on return, so that
    // the output can end when the worker's copies are gone.
    output_ = std::move(outputRead);
    input_ = std::move(inputWrite);
    chunk_.resize(std::size_t(1) << 16);
}

WorkerProcess::Output WorkerProcess::read(const std::function<void(std::string&)>& line, std::size_t budget) {
    if (!output_) return Output::ended;
    std::size_t taken = 0;
    while (true) {
        ssize_t got = ::read(output_.get(), chunk_.data(), chunk_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Output::waiting;
        if (got <= 0) {
            output_.reset();
            return Output::ended;
        }
        if (!lines_.append(std::string_view(chunk_.data(), static_cast<std::size_t>(got)), line)) {
            output_.reset();  // the worker sees its output closed
            return Output::lineTooLong;
        }
        taken += static_cast<std::size_t>(got);
        // A short read took everything the pipe held; the watch tells when
        // more arrives, without another call that would only say so.
        if (static_cast<std::size_t>(got) < chunk_.size()) return Output::waiting;
        // With 64 KiB chunks, the default budget of 1 MiB is reached after 16 full reads, and the
        // main loop gets its turn.
        if (taken >= budget) return Output::more;
    }
}

bool WorkerProcess::write(std::string_view line) {
    if (failed_ || !input_) return !failed_;
    if (writesWaiting()) return queue(line);  // earlier lines still wait; this one goes after them
    char lf = '\n';
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&lf, 1}};
    std::size_t total = line.size() + 1, done = 0;
    while (true) {
        ssize_t put = ::writev(input_.get(), parts, 2);
        if (put < 0 && errno == EINTR) continue;
        // A full pipe counts as nothing taken, so the whole line goes to the outbox.
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            put = 0;
        else if (put < 0) {
            failed_ = true;
            return false;
        }
        done = static_cast<std::size_t>(put);
        break;
    }
    if (done < total) {  // the rest waits for the pipe
        // For "hello" and its LF, 2 bytes taken leave "llo" and the LF; 5 taken leave an empty
        // rest and the LF alone.
        outbox_.assign(line.substr(done));
        outbox_.push_back('\n');
        sent_ = 0;
    }
    return true;
}

bool WorkerProcess::queue(std::string_view line) {
    if (failed_ || !input_) return !failed_;
    outbox_.append(line);
    outbox_.push_back('\n');
    return true;
}

bool WorkerProcess::flush() {
    if (failed_ || !input_) return !failed_;
    while (writesWaiting()) {
        ssize_t put = ::write(input_.get(), outbox_.data() + sent_, outbox_.size() - sent_);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (put < 0) {
            failed_ = true;
            outbox_.clear();
            sent_ = 0;
            return false;
        }
        sent_ += static_cast<std::size_t>(put);
    }
    if (!writesWaiting()) {
        outbox_.clear();
        sent_ = 0;
    } else if (sent_ > (std::size_t(1) << 20) && sent_ > outbox_.size() / 2) {
        // Erasing moves the unsent bytes to the front, so it waits until over 1 MiB and over half
        // is written: fewer bytes move than are dropped.
        outbox_.erase(0, sent_);
        sent_ = 0;
    }
    return true;
}

void WorkerProcess::closeInput(std::chrono::milliseconds wait) {
    if (!input_) return;
    auto deadline = std::chrono::steady_clock::now() + wait;
    // The result of poll is not needed: the next flush() finds out what the pipe takes, and the
    // deadline bounds the loop. What still waits after it is dropped.
    while (flush() && writesWaiting()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{input_.get(), POLLOUT, 0};
        ::poll(&ready, 1, static_cast<int>(left.count()));
    }
    input_.reset();
    outbox_.clear();
    sent_ = 0;
}

bool WorkerProcess::running() {
    if (pid_ < 0 || exited_) return false;
    int status;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    // A reaped pid may be given to another process, so exited_ stops later waits on it. ECHILD
    // means there is no such child left to wait for.
    if (got == pid_ || (got < 0 && errno == ECHILD)) exited_ = true;
    return !exited_;
}

}  // namespace kivo
