// The window app's shell: one GtkApplication with one window holding one
// WebKitWebView, bound to the platform-free rules of the bridge, the page
// files and the code clipboard.
//
// Its members are defined by concern: portable_window.cpp (launch, the web
// view, the window, the end), worker_pipes.cpp (the worker's pipes),
// script_messages.cpp (the page's message handlers), page_scheme.cpp (the page
// files), navigation_policy.cpp, menus.cpp and dialogs.cpp.
#pragma once

#include "common/glib_ptr.h"
#include "base/kivo_files.h"
#include "base/kivo_service_hooks.h"
#include "base/page_address.h"
#include "base/window_size.h"
#include "base/worker_bridge.h"
#include "base/worker_process.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kivo {

class PortableWindow final : public BridgeHost {
public:
    PortableWindow(GtkApplication* app, std::vector<std::string> arguments);

    // The launch sequence: worker first, then web view, window and menus, then the page.
    void launch();
    // Every way out (menu, window close, the service's restart hook) comes here.
    void terminate() { bridge_.requestTerminate(); }

    // BridgeHost
    void writeLine(std::string line) override;
    bool workerRunning() override { return worker_.running(); }
    void chooseFolder(const std::string& id, const std::string& action, const std::string& prompt) override;
    void showQuitRefused() override;
    void showFailure(std::function<void()> dismissed) override;
    void closeWorkerInput() override;
    void quitNow() override;

private:
    void connect();
    void buildWebView();
    void buildWindow();
    void buildMenus();
    bool qaMode() const;

    void watchWorker();
    void postFailure();
    static gboolean workerOutput(gint fd, GIOCondition condition, gpointer self);
    static gboolean workerInput(gint fd, GIOCondition condition, gpointer self);
    static gboolean flushWorker(gpointer self);
    static void serveFile(WebKitURISchemeRequest* request, gpointer self);
    static gboolean portableKivoMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self);
    static gboolean copyCodeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
    static gboolean kivoServiceMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self);
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
    static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean closeRequest(GtkWindow*, gpointer self);

    // Splits a script message into the frame the extension reported and the page's body.
    struct Message {
        MessageFrame frame;
        std::optional<std::string> text;  // a text body
        JSCValue* body = nullptr;         // any other body, borrowed from the message
        std::optional<std::string> bodyText() const;
    };
    Message unwrap(JSCValue* value) const;

    GtkApplication* app_;
    std::vector<std::string> arguments_;
    std::filesystem::path resources_;
    std::unique_ptr<KivoServiceHooks> service_;
    std::string index_ = indexPage;
    WorkerProcess worker_;
    guint outputWatch_ = 0;  // the worker's output on the main loop
    guint inputWatch_ = 0;   // the worker's input, while lines wait for the pipe
    guint flushSource_ = 0;  // writes this turn's lines to the worker
    bool failurePosted_ = false;
    WorkerBridge bridge_;
    std::unique_ptr<KivoFiles> files_;
    std::string secret_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* web_ = nullptr;
    ombrel::GRef<GMenu> menu_;  // the menu bar's model
    Size content_;              // the web view's size the window was made for
    Size chrome_;               // what the window adds around the web view (the menu bar)
};

}  // namespace kivo
