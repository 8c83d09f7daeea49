// What the kernel says of a process in /proc/<pid>/stat: both desktop backends follow
// processes by it (an app's instances and their age, a web view's process up to its app).
#pragma once

#include <optional>

namespace corvel {

struct ProcessStat {
    char state = 0;  // 'R', 'S', 'D', ...; 'Z' ended but not yet waited for, 'X' dead
    int parent = 0;
    unsigned long long started = 0;  // clock ticks after boot
    bool live() const { return state != 'Z' && state != 'X'; }
};

// None when the process is gone or its line does not read.
std::optional<ProcessStat> processStat(int pid);

}  // namespace corvel
