// Reaching the default applications through GIO.
#include "file_manager.h"

#include "glib_ptr.h"

#include <gio/gio.h>

namespace kivo {

void openWithDefaultApp(const std::string& uri)
{
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void openFolder(const std::string& path)
{
    auto folder = ombrel::adoptGRef(g_file_new_for_path(path.c_str()));
    ombrel::GUniquePtr<char> uri(g_file_get_uri(folder.get()));
    openWithDefaultApp(uri.get());
}

}  // namespace kivo
