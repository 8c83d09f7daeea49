// KivoPortable: the window app's entry.
#include "portable_window.h"

#include "common/glib_ptr.h"

#include <csignal>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    // A write to a worker that has gone then fails instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> arguments(argv, argv + argc);
    auto app = ombrel::adoptGRef(gtk_application_new(KIVO_APPLICATION_ID, G_APPLICATION_DEFAULT_FLAGS));
    kivo::PortableWindow* window = nullptr;
    try {
        // Lives until the process ends.
        window = new kivo::PortableWindow(app.get(), arguments);
    } catch (const std::exception& error) {
        std::cerr << "KivoPortable: " << error.what() << '\n';
        return 1;
    }
    g_signal_connect(app.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         static bool launched = false;
                         if (launched) return;
                         launched = true;
                         static_cast<kivo::PortableWindow*>(data)->launch();
                     }),
                     window);
    // The switch "--qa-mode" is read from `arguments`; GApplication sees none.
    return g_application_run(G_APPLICATION(app.get()), 1, argv);
}
