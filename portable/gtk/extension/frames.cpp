// Web process extension: tells the app which frame sent each script message.
//
// WebKitGTK hands the app a script message without its frame.  In every frame,
// before the page's own scripts run, this extension gives each of the app's
// message handlers a postMessage of its own that sends the page's body together
// with the frame's main-frame flag, the frame's URL and a secret the app handed
// this process at start, so that a page cannot forge the frame.
#include "base/frame_report.h"
#include "common/glib_ptr.h"
#include "extension/post_message_js.h"  // kivo::postMessageFactory, from post_message.js

#include <webkit/webkit-web-process-extension.h>

#include <memory>
#include <string>

namespace {

std::string secret;

// The frame's report (frame_report.h), read when a message is sent.
struct FrameReporter {
    WebKitFrame* frame = nullptr;  // weak: cleared when the frame goes
};

void freeReporter(gpointer data) {
    auto* reporter = static_cast<FrameReporter*>(data);
    if (reporter->frame)
        g_object_remove_weak_pointer(G_OBJECT(reporter->frame), reinterpret_cast<gpointer*>(&reporter->frame));
    delete reporter;
}

char* reportFrame(gpointer data) {
    auto* reporter = static_cast<FrameReporter*>(data);
    bool main = reporter->frame && webkit_frame_is_main_frame(reporter->frame);
    const char* uri = reporter->frame ? webkit_frame_get_uri(reporter->frame) : nullptr;
    return g_strdup(kivo::frameReport(main, uri).c_str());
}

// Keeps the handlers of one frame's current document (and so the postMessage
// installed on them) alive as long as that document.
struct FrameHandlers {
    ombrel::GRef<JSCValue> handlers[3];
};

void freeFrameHandlers(gpointer data) { delete static_cast<FrameHandlers*>(data); }

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    auto context = ombrel::adoptGRef(webkit_frame_get_js_context_for_script_world(frame, world));
    auto kept = std::make_unique<FrameHandlers>();
    auto factory = ombrel::adoptGRef(jsc_context_evaluate(context.get(), kivo::postMessageFactory, -1));
    auto secretValue = ombrel::adoptGRef(jsc_value_new_string(context.get(), secret.c_str()));
    int index = 0;
    for (const char* name : kivo::scriptHandlerNames) {
        std::string lookup =
                std::string("(function(){var w=window.webkit;var h=w&&w.messageHandlers&&w.messageHandlers[\"") + name +
                "\"];return h||null;})()";
        auto handler = ombrel::adoptGRef(jsc_context_evaluate(context.get(), lookup.c_str(), -1));
        if (!handler || !jsc_value_is_object(handler.get())) {
            ++index;
            continue;
        }
        auto* reporter = new FrameReporter{frame};
        g_object_add_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&reporter->frame));
        auto report = ombrel::adoptGRef(jsc_value_new_function(context.get(), "frame", G_CALLBACK(reportFrame),
                                                               reporter, freeReporter, G_TYPE_STRING, 0));
        auto post = ombrel::adoptGRef(jsc_value_function_call(factory.get(), JSC_TYPE_VALUE, secretValue.get(),
                                                              JSC_TYPE_VALUE, handler.get(), JSC_TYPE_VALUE,
                                                              report.get(), G_TYPE_NONE));
        jsc_value_object_define_property_data(handler.get(), "postMessage", JSC_VALUE_PROPERTY_CONFIGURABLE,
                                              post.get());
        kept->handlers[index++] = std::move(handler);
    }
    jsc_context_clear_exception(context.get());
    g_object_set_data_full(G_OBJECT(frame), "kivo-handlers", kept.release(), freeFrameHandlers);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(WebKitWebProcessExtension*,
                                                                                       const GVariant* data) {
    if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING))
        secret = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared),
                     nullptr);
}
