/*
 * Runs a child process whose pipes are served by two detached threads, with queues between them
 * and the owner. Lines from WorkerProcess::write pass through the outbox to the writer thread;
 * output passes through the reader thread into the inbox, which WorkerProcess::drain empties. The
 * queues and pipe ends live in a Shared block that the threads co-own, so they can outlast the
 * WorkerProcess. A wake-up is sent only when the inbox stops being empty, so the owner must keep
 * draining while drain returns true.
 */
#include "worker_process.h"

#include "unique_fd.h"

#include "worker_lines.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <utility>
#include <unistd.h>

extern char** environ;

namespace kivo {

using Fd = ombrel::UniqueFd;

// Held by the owner and by both threads through shared_ptr. Separate mutexes guard the callback,
// the inbox and the outbox; the pipe ends have no lock, because each is used by a single thread
// once launch has started it.
struct WorkerProcess::Shared {
    std::mutex wakeLock;  // guards `wake`, which the owner clears when it goes
    std::function<void()> wake;

    void wakeOwner()
    {
        // The lock is held during the call, so the destructor cannot finish clearing `wake` while
        // it runs. For the same reason `wake` must not destroy the WorkerProcess itself.
        std::lock_guard lock(wakeLock);
        if (wake)
            wake();
    }

    std::mutex inboxLock;
    std::deque<WorkerEvent> inbox;

    std::mutex outboxLock;
    // Signals new lines or a close request to the writer, and writerDone to the destructor.
    std::condition_variable outboxReady;
    std::deque<std::string> outbox;
    bool closeRequested = false;
    bool writerDone = false;

    Fd readEnd;   // reader thread's
    Fd writeEnd;  // writer thread's

    void post(WorkerEvent event)
    {
        bool wasEmpty;
        {
            std::lock_guard lock(inboxLock);
            wasEmpty = inbox.empty();
            inbox.push_back(std::move(event));
        }
        // Called after inboxLock is released, so a callback that drains at once does not deadlock.
        if (wasEmpty)
            wakeOwner();
    }

    void postLines(std::vector<std::string>& lines)
    {
        if (lines.empty())
            return;
        bool wasEmpty;
        {
            std::lock_guard lock(inboxLock);
            wasEmpty = inbox.empty();
            // One lock and at most one wake-up cover all the lines of a read.
            for (auto& line : lines)
                inbox.push_back({WorkerEvent::line, std::move(line)});
        }
        lines.clear();
        if (wasEmpty)
            wakeOwner();
    }

    void readLoop()
    {
        LineBuffer buffer;
        std::vector<std::string> lines;
        std::string chunk(1 << 16, '\0');
        while (true) {
            ssize_t got = ::read(readEnd.get(), chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR)
                continue;
            // Zero means that the last write end of the pipe has been closed; a read error ends
            // the loop the same way.
            if (got <= 0)
                break;
            buffer.append(std::string_view(chunk.data(), static_cast<std::size_t>(got)), lines);
            postLines(lines);
        }
        readEnd.reset();
        post({WorkerEvent::outputEnded, {}});  // an unfinished last line is dropped
    }

    void writeLoop()
    {
        bool failed = false;
        std::string batch;
        while (true) {
            batch.clear();
            {
                std::unique_lock lock(outboxLock);
                // A close request alone does not stop the loop: the outbox has to be empty too, so
                // lines queued earlier still go out.
                outboxReady.wait(lock, [&] { return !outbox.empty() || closeRequested; });
                if (outbox.empty())
                    break;  // closing, and everything queued before is written
                // Everything queued so far goes out in one write, in order.
                while (!outbox.empty() && batch.size() < (1u << 20)) {
                    // The size is tested before a line is added, so a batch can pass 1 MiB: at
                    // 1,048,000 bytes a 5,000-byte line still joins and makes 1,053,001 with its
                    // LF.
                    batch += outbox.front();
                    batch.push_back('\n');
                    outbox.pop_front();
                }
            }
            // After a failed write the loop goes on emptying the outbox without writing. That
            // keeps the queue from growing, reports writeFailed only once and still lets
            // closeInput end the thread.
            if (failed)
                continue;
            std::size_t done = 0;
            while (done < batch.size()) {
                ssize_t put = ::write(writeEnd.get(), batch.data() + done, batch.size() - done);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0) {
                    failed = true;
                    post({WorkerEvent::writeFailed, {}});
                    break;
                }
                // A pipe may accept only part of the batch; the next write continues from there.
                done += static_cast<std::size_t>(put);
            }
        }
        // This is what ends the worker's input. It comes before writerDone, so a destructor that
        // sees the flag knows the pipe end is closed.
        writeEnd.reset();
        std::lock_guard lock(outboxLock);
        writerDone = true;
        outboxReady.notify_all();
    }
};

WorkerProcess::WorkerProcess(std::function<void()> wake) : shared_(std::make_shared<Shared>())
{
    shared_->wake = std::move(wake);
}

// Clears the callback first, so that no thread calls into an owner that is going away, and only
// then closes the input. If no writer was ever started, the wait simply runs out.
WorkerProcess::~WorkerProcess()
{
    {
        std::lock_guard lock(shared_->wakeLock);
        shared_->wake = nullptr;
    }
    closeInput();
    // Give the writer a moment to hand over what is queued; the threads own
    // their state, so they may outlive this object.
    std::unique_lock lock(shared_->outboxLock);
    shared_->outboxReady.wait_for(lock, std::chrono::milliseconds(500), [&] { return shared_->writerDone; });
}

// Call it at most once per object, since a second call would replace pipe ends that running
// threads use. When it throws, the local descriptors close themselves and the object is unchanged.
void WorkerProcess::launch(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& directory)
{
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    Fd inputRead(input[0]), inputWrite(input[1]);
    if (::pipe2(output, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    // The child's two ends close here when launch returns. If the app kept outputWrite, the reader
    // would never see the end of the output.
    Fd outputRead(output[0]), outputWrite(output[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    struct ActionsGuard {
        posix_spawn_file_actions_t* a;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
    } actionsGuard{&actions};
    // The duplicates on 0 and 1 lose the close-on-exec flag, while the original pipe descriptors
    // disappear at exec.
    posix_spawn_file_actions_adddup2(&actions, inputRead.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

    // The app ignores SIGPIPE; the worker starts with the default disposition.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    struct AttrGuard {
        posix_spawnattr_t* a;
        ~AttrGuard() { posix_spawnattr_destroy(a); }
    } attrGuard{&attributes};
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Filled only once `argv` is complete, because growing that vector could move the strings
    // these pointers refer to.
    std::vector<char*> pointers;
    for (auto& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);

    pid_t pid;
    // posix_spawn returns the error number itself, so errno is not consulted.
    int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, pointers.data(), environ);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "posix_spawn " + program.string());
    pid_ = pid;

    shared_->readEnd = std::move(outputRead);
    shared_->writeEnd = std::move(inputWrite);
    // The threads capture this copy rather than `this`, which may be gone before they finish.
    auto shared = shared_;
    std::thread([shared] { shared->readLoop(); }).detach();
    std::thread([shared] { shared->writeLoop(); }).detach();
}

// After closeInput a line is dropped without notice. Whether the outbox was empty has to be read
// under the same lock as the push, or a wake-up could be missed.
void WorkerProcess::write(std::string line)
{
    bool wasEmpty;
    {
        std::lock_guard lock(shared_->outboxLock);
        if (shared_->closeRequested)
            return;
        wasEmpty = shared_->outbox.empty();
        shared_->outbox.push_back(std::move(line));
    }
    // The writer sleeps only on an empty outbox; lines queued behind one it
    // was already woken for go out in the same batch without another wake-up.
    if (wasEmpty)
        shared_->outboxReady.notify_one();
}

void WorkerProcess::closeInput()
{
    {
        std::lock_guard lock(shared_->outboxLock);
        shared_->closeRequested = true;
    }
    shared_->outboxReady.notify_all();
}

// Also reaps the child once it has exited. The result is remembered, because the system may give a
// reaped process id to another process.
bool WorkerProcess::running()
{
    if (pid_ < 0 || exited_)
        return false;
    int status;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as exited.
    if (got == pid_ || (got < 0 && errno == ECHILD))
        exited_ = true;
    return !exited_;
}

// With 250 events waiting and a limit of 100, two calls return true and the third takes the last
// 50 and returns false, provided nothing new arrives.
bool WorkerProcess::drain(const std::function<void(WorkerEvent&)>& handle, std::size_t limit)
{
    // Up to `limit` events leave the inbox under one lock; the rest wait there
    // for the next call.
    std::vector<WorkerEvent> taken;
    {
        std::lock_guard lock(shared_->inboxLock);
        std::size_t count = std::min(limit, shared_->inbox.size());
        taken.reserve(count);
        for (std::size_t n = 0; n < count; ++n) {
            taken.push_back(std::move(shared_->inbox.front()));
            shared_->inbox.pop_front();
        }
    }
    // No lock is held here, so the reader can go on posting and `handle` may call write. It must
    // not destroy this object, whose state is read again below.
    for (auto& event : taken)
        handle(event);
    std::lock_guard lock(shared_->inboxLock);
    return !shared_->inbox.empty();
}

std::filesystem::path homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no suggestion. The buffer holds the text that pw_dir points
    // to, so it must live until the path is built.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {}, *found = nullptr;
    // A user without an entry gives a return value of 0 with `found` left null, hence both tests.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

}  // namespace kivo
