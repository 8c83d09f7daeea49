// The worker script as a child process: started with pipes on its standard
// input and output, its output read line by line on a thread of its own and its
// input written in order on another, so the main thread never waits for it.
// The worker is never signalled or killed; it ends when its input ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kivo {

// What the reader and the writer hand to the main thread, in order.
struct WorkerEvent {
    enum Kind { line, outputEnded, writeFailed } kind = line;
    std::string text;
};

class WorkerProcess {
public:
    // `wake` is called from the worker threads whenever events are waiting and
    // none were before; it must arrange for drain() to run on the main thread.
    explicit WorkerProcess(std::function<void()> wake);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Starts `program` with `arguments` (without argv[0]) in `directory`, standard
    // error to /dev/null.  Throws std::system_error when it cannot be started.
    void launch(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                const std::filesystem::path& directory);

    // Queues one line (a LF is added); returns at once.
    void write(std::string line);
    // Closes the worker's input once the lines queued before have been written.
    void closeInput();
    // Whether the worker process still runs (not yet exited).
    bool running();

    // Hands up to `limit` waiting events to `handle`, on the main thread; returns
    // true when more are waiting.
    bool drain(const std::function<void(WorkerEvent&)>& handle, std::size_t limit);

    pid_t pid() const { return pid_; }

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// The current user's home folder: $HOME when absolute, else the user database.
std::filesystem::path homeFolder();

}  // namespace kivo
