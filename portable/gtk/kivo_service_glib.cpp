// The support service in the window app: its downloads run on worker threads and their
// results come back through the GLib main loop; a staged update that cannot be swapped
// is shown in the file manager.
#include "base/kivo_service_hooks.h"
#include "service/kivo_service.h"

#include "glib_ptr.h"

#include <gio/gio.h>
#include <glib.h>

#include <thread>

namespace kivo {

namespace {

class GLibTasks final : public KivoTasks {
public:
    void post(std::function<void()> task) override { postToMainLoop(std::move(task)); }

    void background(std::function<void()> work, std::function<void()> done) override
    {
        std::thread([work = std::move(work), done = std::move(done)]() mutable {
            work();
            postToMainLoop(std::move(done));
        }).detach();
    }

private:
    // g_idle_add may be called from any thread; the task runs on the default main context.
    static void postToMainLoop(std::function<void()> task)
    {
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

// Selects the folder in the file manager, or opens it where no file manager answers. The
// app is about to end, so this waits for the answer.
void revealFolder(const std::filesystem::path& folder)
{
    auto file = ombrel::adoptGRef(g_file_new_for_path(folder.c_str()));
    ombrel::GUniquePtr<char> uri(g_file_get_uri(file.get()));
    const char* uris[] = {uri.get(), nullptr};
    if (auto bus = ombrel::adoptGRef(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        if (reply) {
            g_variant_unref(reply);
            return;
        }
    }
    g_app_info_launch_default_for_uri(uri.get(), nullptr, nullptr);
}

}  // namespace

std::unique_ptr<KivoServiceHooks> makeKivoService(bool portable, bool qaMode)
{
    auto service = std::make_unique<KivoService>(portable, KivoService::Environment::current(qaMode),
                                                 std::make_shared<GLibTasks>());
    service->reveal = revealFolder;
    return service;
}

}  // namespace kivo
