// corvel-desktop: the desktop helper that Corvel starts beside itself the first time a run
// reaches the desktop. It answers Corvel's requests on descriptor 3 with AT-SPI for the
// accessibility layer and GIO desktop entries for the apps, and ends when Corvel closes it.
#include "platform/atspi/atspi_ax.h"
#include "platform/remote/desktop_server.h"
#include "platform/gio/gio_workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

int main() {
    // Corvel may end first; a write to it then fails instead of ending the helper by signal.
    ::signal(SIGPIPE, SIG_IGN);
    constexpr int channel = 3;
    if (::fcntl(channel, F_GETFD) < 0) return 2;
    ::fcntl(channel, F_SETFD, FD_CLOEXEC);  // apps started from here never hold it
    static corvel::atspi::AtspiAx ax;
    // A launched app has taken the link once its window is on the accessibility bus; without
    // the bus there is nothing to look at, and a running process has to do.
    static corvel::gio::GioWorkspace workspace([](int pid) { return !ax.isProcessTrusted() || ax.showsWindow(pid); });
    corvel::remote::serveDesktop(channel, ax, workspace,
                                 [](const std::string& url, const std::filesystem::path& app, bool) {
                                     return workspace.openAndWait(url, app);
                                 });
    // GLib's threads may still run: end without tearing anything down.
    ::_exit(0);
}
