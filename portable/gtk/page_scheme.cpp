// The page's own URL scheme: every request for a page file is answered from
// the bundle's page folder (KivoFiles), or with the error the page expects.
#include "portable_window.h"

#include "common/glib_ptr.h"

namespace kivo {

// Looks up the request's URI in files_ and finishes the request once, either with an error or with
// a stream over the file's bytes. The data pointer is the window given when the scheme was
// registered.
void PortableWindow::serveFile(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<PortableWindow*>(data);
    auto result = self->files_->serve(webkit_uri_scheme_request_get_uri(request));
    if (auto* error = std::get_if<FileError>(&result)) {
        // The FileError's numeric value is passed on as the error code.
        ombrel::GUniquePtr<GError> failure(
                g_error_new_literal(g_quark_from_static_string("NSURLErrorDomain"), static_cast<int>(*error),
                                    *error == FileError::badURL ? "bad URL" : "file does not exist"));
        webkit_uri_scheme_request_finish_error(request, failure.get());
        return;
    }
    auto& file = std::get<ServedFile>(result);
    // The bytes are not copied: this extra shared_ptr keeps the string alive until the last
    // reference to the GBytes is gone, which may be after this method returns.
    auto* keep = new std::shared_ptr<const std::string>(file.data);
    ombrel::GUniquePtr<GBytes> bytes(g_bytes_new_with_free_func(
            file.data->data(), file.data->size(),
            [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep));
    auto stream = ombrel::adoptGRef(g_memory_input_stream_new_from_bytes(bytes.get()));
    bytes.reset();
    auto response =
            ombrel::adoptGRef(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file.data->size())));
    stream.reset();
    // With utf8 set, "text/html" becomes "text/html; charset=utf-8"; otherwise the type is sent as
    // it is.
    std::string type = file.utf8 ? file.mime + "; charset=utf-8" : file.mime;
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace kivo
