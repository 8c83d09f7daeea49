// The page's three script message handlers ("portableKivo" to the worker,
// "copyCode" to the clipboard, "kivoService" to the support service): each
// message is split into the frame the extension reported and the page's body,
// and answered through the message's reply.
#include "portable_window.h"

#include "base/code_clipboard.h"
#include "display_clipboard.h"
#include "base/page_text.h"

namespace ombrel {

// A script message's reply is a boxed type of WebKit's, not a GObject.
template <>
struct GPtrDeleter<WebKitScriptMessageReply> {
    void operator()(WebKitScriptMessageReply* reply) const {
        if (reply) webkit_script_message_reply_unref(reply);
    }
};

}  // namespace ombrel

namespace kivo {

namespace {

// The page's reply for one script message; answers at most once.
PageReply replyTo(WebKitScriptMessageReply* reply, JSCValue* value) {
    // The reply and the context its answer is made in, held together.
    struct Held {
        ombrel::GRef<JSCContext> context;
        ombrel::GUniquePtr<WebKitScriptMessageReply> reply;
    };
    auto held = std::make_shared<Held>(
            Held{ombrel::adoptGRef(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))),
                 ombrel::GUniquePtr<WebKitScriptMessageReply>(webkit_script_message_reply_ref(reply))});
    return [held](std::optional<nlohmann::json> result, std::optional<std::string> error) {
        if (error) {
            webkit_script_message_reply_return_error_message(held->reply.get(), error->c_str());
            return;
        }
        JSCContext* context = held->context.get();
        ombrel::GRef<JSCValue> answer;
        if (result && result->is_string()) {
            // The web view copies the text into a string of its own here.
            const auto& text = result->get_ref<const std::string&>();
            ombrel::GUniquePtr<GBytes> bytes(g_bytes_new_static(text.data(), text.size()));
            answer = ombrel::adoptGRef(jsc_value_new_string_from_bytes(context, bytes.get()));
        } else if (result && result->is_boolean()) {
            answer = ombrel::adoptGRef(jsc_value_new_boolean(context, result->get<bool>()));
        } else if (result) {
            std::string json = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            answer = ombrel::adoptGRef(jsc_value_new_from_json(context, json.c_str()));
        } else {
            answer = ombrel::adoptGRef(jsc_value_new_undefined(context));
        }
        webkit_script_message_reply_return_value(held->reply.get(), answer.get());
    };
}

// A page string, whole: through its JSON text, so that a lone surrogate
// becomes U+FFFD instead of ending the text there (page_text.h).
std::optional<std::string> stringOf(JSCValue* value) {
    if (!value || !jsc_value_is_string(value)) return std::nullopt;
    ombrel::GUniquePtr<char> json(jsc_value_to_json(value, 0));
    if (!json) return std::nullopt;
    return jsonStringText(json.get());
}

}  // namespace

PortableWindow::Message PortableWindow::unwrap(JSCValue* value) const {
    Message message;
    message.body = value;
    if (jsc_value_is_string(value)) {
        // A text body: the secret, the frame report and the body in a row.
        auto text = stringOf(value);
        auto reported = text ? readReportedText(*text, secret_) : std::nullopt;
        if (!reported) return message;  // not from the extension: the frame is unknown
        message.frame = std::move(reported->frame);
        message.text = std::move(reported->body);
        message.body = nullptr;
        return message;
    }
    if (!jsc_value_is_object(value) || jsc_value_is_array(value)) return message;
    auto secret = ombrel::adoptGRef(jsc_value_object_get_property(value, "k"));
    auto report = ombrel::adoptGRef(jsc_value_object_get_property(value, "f"));
    auto frame = readReportedFields(stringOf(secret.get()), stringOf(report.get()), secret_);
    if (!frame) return message;
    message.frame = std::move(*frame);
    message.body = jsc_value_object_get_property(value, "body");
    // The body stays owned by the message for as long as the handler runs.
    g_object_set_data_full(G_OBJECT(value), "kivo-body", message.body, g_object_unref);
    return message;
}

std::optional<std::string> PortableWindow::Message::bodyText() const {
    if (text) return text;
    return body ? stringOf(body) : std::nullopt;
}

gboolean PortableWindow::portableKivoMessage(WebKitUserContentManager*, JSCValue* value,
                                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<PortableWindow*>(data);
    Message message = self->unwrap(value);
    self->bridge_.request(message.frame, message.bodyText(), replyTo(reply, value));
    return TRUE;
}

gboolean PortableWindow::copyCodeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data) {
    auto* self = static_cast<PortableWindow*>(data);
    Message message = self->unwrap(value);
    DisplayClipboard general;
    auto answer = replyTo(reply, value);
    if (auto error = copyCode(message.frame, message.bodyText(), self->qaMode(), general))
        answer(std::nullopt, *error);
    else
        answer(nlohmann::json(true), std::nullopt);
    return TRUE;
}

gboolean PortableWindow::kivoServiceMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                            gpointer data) {
    auto* self = static_cast<PortableWindow*>(data);
    Message message = self->unwrap(value);
    nlohmann::json body;
    if (message.text) {
        body = *message.text;
    } else if (message.body && !jsc_value_is_undefined(message.body)) {
        ombrel::GUniquePtr<char> json(jsc_value_to_json(message.body, 0));
        if (json) body = nlohmann::json::parse(withoutLoneSurrogates(json.get()), nullptr, false);
        if (body.is_discarded()) body = nullptr;
    }
    self->service_->receive(message.frame, body, replyTo(reply, value));
    return TRUE;
}

}  // namespace kivo
