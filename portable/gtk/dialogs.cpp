// The window's dialogs: the folder chooser, the refused quit and the failure
// that ends the app.
#include "portable_window.h"

#include "common/glib_ptr.h"

namespace kivo {

void PortableWindow::chooseFolder(const std::string& id, const std::string& action, const std::string& prompt) {
    auto chooser = ombrel::adoptGRef(gtk_file_chooser_native_new(
            nullptr, window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, prompt.c_str(), nullptr));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser.get()), FALSE);
    // The strings are copies because the parameters are references that may be gone by the time
    // the user answers; self must outlive the dialog.
    struct Pending {
        PortableWindow* self;
        std::string id, action;
    };
    g_signal_connect_data(
            chooser.get(), "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer user) {
                auto shown = ombrel::adoptGRef(dialog);  // the reference chooseFolder handed over, dropped last
                auto* pending = static_cast<Pending*>(user);
                std::optional<std::string> path;
                if (response == GTK_RESPONSE_ACCEPT) {
                    auto file = ombrel::adoptGRef(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
                    if (file) {
                        ombrel::GUniquePtr<char> chosen(g_file_get_path(file.get()));
                        if (chosen) path = chosen.get();
                    }
                }
                // Runs for every response, so a cancel is reported too: path stays empty then, and
                // also when the chosen folder has no local path.
                pending->self->bridge_.folderChosen(pending->id, pending->action, path);
            }),
            new Pending{this, id, action}, [](gpointer user, GClosure*) { delete static_cast<Pending*>(user); },
            GConnectFlags(0));
    // The dialog lives until it answers: its response handler takes this reference over.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser.release()));
}

void PortableWindow::showQuitRefused() {
    GtkWidget* dialog =
            gtk_message_dialog_new(window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                   GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", "키보에서 진행 중인 작업이 있어요.");
    gtk_message_dialog_format_secondary_text(
            GTK_MESSAGE_DIALOG(dialog), "%s",
            "작업을 마치거나 중단한 뒤 종료해 주세요. 설치나 로그인 중이라면 완료될 때까지 기다려 주세요.");
    // The handler gets the dialog as its first argument, which is all gtk_window_destroy needs.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_window_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

void PortableWindow::showFailure(std::function<void()> dismissed) {
    GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               "작업실을 열 수 없어요.");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             "포터블 ZIP 전체를 새 폴더에 풀고 앱을 다시 열어 주세요.");
    // Ties the dialog to the application directly, so that it belongs to app_ even without a main
    // window as its parent.
    gtk_window_set_application(GTK_WINDOW(dialog), app_);
    auto* callback = new std::function<void()>(std::move(dismissed));
    g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, int, gpointer user) {
                auto* run = static_cast<std::function<void()>*>(user);
                // Destroying the dialog can drop the connection and delete the stored function, so
                // the call is made on a copy.
                auto copy = *run;
                gtk_window_destroy(GTK_WINDOW(d));
                copy();
            }),
            callback, [](gpointer user, GClosure*) { delete static_cast<std::function<void()>*>(user); },
            GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace kivo
