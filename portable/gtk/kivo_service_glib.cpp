// The support service in the window app: its downloads run on worker threads and their
// results come back through the GLib main loop; a staged update that cannot be swapped
// is shown in the file manager.
#include "kivo_service_glib.h"
#include "file_manager.h"
#include "service/kivo_service.h"

#include <glib.h>

#include <thread>

namespace kivo {

namespace {

class GLibTasks final : public KivoTasks {
public:
    void post(std::function<void()> task) override { postToMainLoop(std::move(task)); }

    void background(std::function<void()> work, std::function<void()> done) override {
        std::thread([work = std::move(work), done = std::move(done)]() mutable {
            work();
            postToMainLoop(std::move(done));
        }).detach();
    }

private:
    // g_idle_add may be called from any thread; the task runs on the default main context.
    static void postToMainLoop(std::function<void()> task) {
        g_idle_add_full(
                G_PRIORITY_DEFAULT,
                +[](gpointer data) -> gboolean {
                    (*static_cast<std::function<void()>*>(data))();
                    return G_SOURCE_REMOVE;
                },
                new std::function<void()>(std::move(task)),
                +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
};

}  // namespace

std::unique_ptr<KivoServiceHooks> makeKivoService(bool portable, bool qaMode) {
    auto service = std::make_unique<KivoService>(portable, KivoService::Environment::current(qaMode),
                                                 std::make_shared<GLibTasks>());
    // The app is about to end when it reveals a staged update, so the reveal waits for
    // the file manager's answer; the folder itself is shown, or else opened.
    service->reveal = [](const std::filesystem::path& folder) { revealInFileManager(folder, folder, RevealWait::yes); };
    return service;
}

}  // namespace kivo
