// Web process extension: tells the app which frame sent each script message.
//
// WebKitGTK hands the app a script message without its frame.  In every frame,
// before the page's own scripts run, this extension gives each of the app's
// message handlers a postMessage of its own that wraps the page's body in an
// envelope: the frame's main-frame flag, the frame's URL and a secret the app
// handed this process at start, so that a page cannot forge an envelope.
#include <webkit/webkit-web-process-extension.h>

#include <string>

namespace {

std::string secret;
constexpr const char* handlerNames[] = {"portableKivo", "copyCode", "kivoService"};

struct Wrapper {
    WebKitFrame* frame = nullptr;  // weak: cleared when the frame goes
    JSCValue* post = nullptr;      // the handler's own postMessage, bound to it
};

void freeWrapper(gpointer data)
{
    auto* wrapper = static_cast<Wrapper*>(data);
    if (wrapper->frame)
        g_object_remove_weak_pointer(G_OBJECT(wrapper->frame), reinterpret_cast<gpointer*>(&wrapper->frame));
    g_clear_object(&wrapper->post);
    delete wrapper;
}

// Keeps the handlers of one frame's current document (and so the postMessage
// installed on them) alive as long as that document.
struct FrameHandlers {
    JSCValue* handlers[3] = {};
};

void freeFrameHandlers(gpointer data)
{
    auto* kept = static_cast<FrameHandlers*>(data);
    for (auto*& value : kept->handlers)
        g_clear_object(&value);
    delete kept;
}

void define(JSCValue* object, const char* name, JSCValue* value)
{
    jsc_value_object_define_property_data(object, name, JSC_VALUE_PROPERTY_ENUMERABLE, value);
    g_object_unref(value);
}

JSCValue* postMessage(JSCValue* body, gpointer data)
{
    auto* wrapper = static_cast<Wrapper*>(data);
    JSCContext* context = jsc_context_get_current();
    bool main = wrapper->frame && webkit_frame_is_main_frame(wrapper->frame);
    const char* uri = wrapper->frame ? webkit_frame_get_uri(wrapper->frame) : nullptr;

    JSCValue* envelope = jsc_value_new_object(context, nullptr, nullptr);
    define(envelope, "k", jsc_value_new_string(context, secret.c_str()));
    define(envelope, "main", jsc_value_new_boolean(context, main));
    define(envelope, "uri", uri ? jsc_value_new_string(context, uri) : jsc_value_new_null(context));
    jsc_value_object_define_property_data(envelope, "body", JSC_VALUE_PROPERTY_ENUMERABLE, body);

    JSCValue* promise = jsc_value_function_call(wrapper->post, JSC_TYPE_VALUE, envelope, G_TYPE_NONE);
    g_object_unref(envelope);
    if (JSCException* exception = jsc_context_get_exception(context)) {
        g_object_ref(exception);
        jsc_context_clear_exception(context);
        jsc_context_throw_exception(context, exception);
        g_object_unref(exception);
    }
    return promise;
}

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer)
{
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    auto* kept = new FrameHandlers();
    int index = 0;
    for (const char* name : handlerNames) {
        std::string lookup = std::string("(function(){var w=window.webkit;var h=w&&w.messageHandlers&&w.messageHandlers[\"") +
                             name + "\"];return h||null;})()";
        JSCValue* handler = jsc_context_evaluate(context, lookup.c_str(), -1);
        if (!handler || !jsc_value_is_object(handler)) {
            g_clear_object(&handler);
            ++index;
            continue;
        }
        JSCValue* binder = jsc_context_evaluate(context, "(function(h){return h.postMessage.bind(h);})", -1);
        JSCValue* bound = jsc_value_function_call(binder, JSC_TYPE_VALUE, handler, G_TYPE_NONE);
        g_object_unref(binder);

        auto* wrapper = new Wrapper{frame, bound};
        g_object_add_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&wrapper->frame));
        JSCValue* function = jsc_value_new_function(context, "postMessage", G_CALLBACK(postMessage), wrapper,
                                                    freeWrapper, JSC_TYPE_VALUE, 1, JSC_TYPE_VALUE);
        jsc_value_object_define_property_data(handler, "postMessage", JSC_VALUE_PROPERTY_CONFIGURABLE, function);
        g_object_unref(function);
        kept->handlers[index++] = handler;
    }
    jsc_context_clear_exception(context);
    g_object_set_data_full(G_OBJECT(frame), "kivo-handlers", kept, freeFrameHandlers);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(WebKitWebProcessExtension*,
                                                                                          const GVariant* data)
{
    if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING))
        secret = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared),
                     nullptr);
}
