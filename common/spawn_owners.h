// Owners of posix_spawn's file actions and attributes, destroyed with the owner whatever way
// the start goes. An action or attribute that could not be set would start the child without
// it, so the first failure is kept, and spawnProcess does not start the child after one.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

namespace ombrel {

class SpawnFileActions {
public:
    SpawnFileActions() : error_(posix_spawn_file_actions_init(&actions_)), made_(error_ == 0) {}
    ~SpawnFileActions() {
        if (made_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    // The child's descriptor `fd` opened on `path` with `flags`.
    SpawnFileActions& open(int fd, const char* path, int flags) {
        if (made_) keep(posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0));
        return *this;
    }
    // The child's descriptor `to` a copy of this process's `from`.
    SpawnFileActions& dup2(int from, int to) {
        if (made_) keep(posix_spawn_file_actions_adddup2(&actions_, from, to));
        return *this;
    }
    // The child starts in `folder`.
    SpawnFileActions& chdir(const char* folder) {
        if (made_) keep(posix_spawn_file_actions_addchdir_np(&actions_, folder));
        return *this;
    }

    // The first error of setting the actions up, 0 when there was none.
    int error() const { return error_; }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    void keep(int error) {
        if (error_ == 0) error_ = error;
    }

    posix_spawn_file_actions_t actions_;
    int error_;
    bool made_;
};

class SpawnAttributes {
public:
    SpawnAttributes() : error_(posix_spawnattr_init(&attributes_)), made_(error_ == 0) { sigemptyset(&defaults_); }
    ~SpawnAttributes() {
        if (made_) posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // The child starts with `signal` at its default disposition, whatever this process does with it.
    SpawnAttributes& defaultSignal(int signal) {
        sigaddset(&defaults_, signal);
        if (made_) keep(posix_spawnattr_setsigdefault(&attributes_, &defaults_));
        return flag(POSIX_SPAWN_SETSIGDEF);
    }
    // The child starts with no signal blocked.
    SpawnAttributes& unblockAllSignals() {
        sigset_t none;
        sigemptyset(&none);
        if (made_) keep(posix_spawnattr_setsigmask(&attributes_, &none));
        return flag(POSIX_SPAWN_SETSIGMASK);
    }
    // The child starts a session of its own.
    SpawnAttributes& newSession() { return flag(POSIX_SPAWN_SETSID); }

    // The first error of setting the attributes up, 0 when there was none.
    int error() const { return error_; }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    SpawnAttributes& flag(int flag) {
        flags_ = static_cast<short>(flags_ | flag);
        if (made_) keep(posix_spawnattr_setflags(&attributes_, flags_));
        return *this;
    }
    void keep(int error) {
        if (error_ == 0) error_ = error;
    }

    posix_spawnattr_t attributes_;
    sigset_t defaults_;
    short flags_ = 0;
    int error_;
    bool made_;
};

// posix_spawn with `actions` and `attributes` (none when null), or the error of setting
// either up without starting anything. 0 when the child started, else the error code.
inline int spawnProcess(pid_t& pid, const char* program, const SpawnFileActions& actions,
                        const SpawnAttributes* attributes, char* const argv[], char* const envp[]) {
    if (actions.error() != 0) return actions.error();
    if (attributes && attributes->error() != 0) return attributes->error();
    return ::posix_spawn(&pid, program, actions.get(), attributes ? attributes->get() : nullptr, argv, envp);
}

}  // namespace ombrel
