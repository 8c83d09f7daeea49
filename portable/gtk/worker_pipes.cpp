// The worker's pipes on the GLib main loop: its output read as it comes, its
// input written in one batch per turn of the loop, and a failed write turned
// into the bridge's failure path.
#include "portable_window.h"

#include "common/app_support.h"

#include <glib-unix.h>

namespace kivo {

void PortableWindow::connect() {
    worker_.launch(resources_ / "runtime/bin/python3.13",
                   {"-ISB", "-X", "utf8", "-u", (resources_ / "kivo.py").string()}, ombrel::homeFolder());
    watchWorker();
}

void PortableWindow::watchWorker() {
    outputWatch_ = g_unix_fd_add(worker_.outputFd(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), workerOutput, this);
}

gboolean PortableWindow::workerOutput(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<PortableWindow*>(data);
    auto state = self->worker_.read([self](std::string& line) { self->bridge_.receive(line); });
    if (state == WorkerProcess::Output::waiting || state == WorkerProcess::Output::more)
        return G_SOURCE_CONTINUE;  // with more waiting, the watch fires again at once
    // The output ended, or a line without end: the worker cannot be talked to.
    self->outputWatch_ = 0;
    self->bridge_.fail();
    return G_SOURCE_REMOVE;
}

// Many page requests can arrive in one turn of the main loop.  The first line
// of a turn goes to the worker at once, so that a lone request waits for
// nothing; the lines after it are queued and go out together in one write at
// the end of the turn, which wakes the worker once for all of them.
void PortableWindow::writeLine(std::string line) {
    if (flushSource_ == 0 && inputWatch_ == 0) {
        if (!worker_.write(line)) return postFailure();
        flushSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, flushWorker, this, nullptr);
        return;
    }
    if (!worker_.queue(line)) return postFailure();
}

gboolean PortableWindow::flushWorker(gpointer data) {
    auto* self = static_cast<PortableWindow*>(data);
    self->flushSource_ = 0;
    if (!self->worker_.flush()) {
        self->postFailure();
    } else if (self->worker_.writesWaiting()) {
        // The pipe is full: the rest goes when the worker has read some.
        self->inputWatch_ =
                g_unix_fd_add(self->worker_.inputFd(), GIOCondition(G_IO_OUT | G_IO_HUP | G_IO_ERR), workerInput, self);
    }
    return G_SOURCE_REMOVE;
}

gboolean PortableWindow::workerInput(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<PortableWindow*>(data);
    bool ok = self->worker_.flush();
    if (ok && self->worker_.writesWaiting()) return G_SOURCE_CONTINUE;
    self->inputWatch_ = 0;
    if (!ok) self->postFailure();
    return G_SOURCE_REMOVE;
}

// A failed write runs the failure path from the main loop, not from inside
// the caller that wrote (a page request still being handled).
void PortableWindow::postFailure() {
    if (failurePosted_) return;
    failurePosted_ = true;
    g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                static_cast<PortableWindow*>(data)->bridge_.fail();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
}

void PortableWindow::closeWorkerInput() {
    for (guint* source : {&inputWatch_, &flushSource_}) {
        if (*source != 0) g_source_remove(*source);
        *source = 0;
    }
    worker_.closeInput();
}

}  // namespace kivo
