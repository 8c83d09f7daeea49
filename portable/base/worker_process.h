// The worker script as a child process with pipes on its standard input and
// output.  Both of the app's pipe ends are non-blocking and no thread touches
// them: the owner watches them on its main loop, calls read() when the output
// is readable and flush() when the input is writable while writes wait, so the
// main thread never waits for the worker and a line reaches it, and its answer
// the app, without a hop between threads.
// The worker is never signalled or killed; it ends when its input ends.
#pragma once

#include "common/unique_fd.h"
#include "base/worker_lines.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kivo {

class WorkerProcess {
public:
    WorkerProcess() = default;
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Starts `program` with `arguments` (without argv[0]) in `directory`, standard
    // error to /dev/null.  Throws std::system_error when it cannot be started.
    void launch(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                const std::filesystem::path& directory);

    enum class Output {
        waiting,      // nothing more to read for now
        more,         // `budget` bytes were read and more may wait: call again
        ended,        // the output ended or failed; an unfinished last line is dropped
        lineTooLong,  // a line grew beyond workerLineLimit
    };
    // Reads what the output holds now, at most about `budget` bytes, and hands
    // each complete line, decoded, to `line`.  After `ended` or `lineTooLong`
    // the output is closed (outputFd() is -1) and nothing more is read.
    Output read(const std::function<void(std::string&)>& line, std::size_t budget = std::size_t(1) << 20);

    // Queues one line (a LF is added) and writes at once what the pipe takes.
    // Returns false once a write has failed (the worker closed its input or
    // ended); from then on lines are dropped.
    bool write(std::string_view line);
    // Queues one line without writing it: lines queued in one turn of the
    // owner's loop then go out in one write at flush(), which wakes the worker
    // once for all of them.  False once a write has failed.
    bool queue(std::string_view line);
    // Writes what waits, as far as the pipe takes it; call again when the
    // input is writable.  False once a write has failed.
    bool flush();
    bool writesWaiting() const { return sent_ < outbox_.size(); }
    // Closes the worker's input once what waits is written, waiting for the
    // pipe at most `wait` (the app calls it as it ends).
    void closeInput(std::chrono::milliseconds wait = std::chrono::milliseconds(500));

    int outputFd() const { return output_.get(); }
    int inputFd() const { return input_.get(); }
    // Whether the worker process still runs (not yet exited).
    bool running();
    pid_t pid() const { return pid_; }

private:
    ombrel::UniqueFd output_, input_;
    LineBuffer lines_;
    std::string chunk_;
    std::string outbox_;  // bytes not yet taken by the pipe, from sent_ on
    std::size_t sent_ = 0;
    bool failed_ = false;
    pid_t pid_ = -1;
    bool exited_ = false;
};

}  // namespace kivo
