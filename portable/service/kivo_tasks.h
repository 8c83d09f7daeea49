// How the service gives work to other threads and gets results back on the main thread.
// The window app binds this to the GLib main loop; tests use a loop of their own.
#pragma once

#include <functional>

namespace kivo {

class KivoTasks {
public:
    virtual ~KivoTasks() = default;
    // Runs `task` on the main thread soon, after the caller has returned.
    virtual void post(std::function<void()> task) = 0;
    // Runs `work` on a worker thread, then `done` on the main thread.
    virtual void background(std::function<void()> work, std::function<void()> done) = 0;
};

}  // namespace kivo
