#include "base/kivo_files.h"

#include "base/page_address.h"
#include "base/url.h"

#include "common/regular_file.h"

#include <system_error>

namespace kivo {

const std::map<std::string, std::string>& KivoFiles::mimeTable() {
    static const std::map<std::string, std::string> table{
            {"html", "text/html"}, {"css", "text/css"},          {"js", "text/javascript"},
            {"png", "image/png"},  {"glb", "model/gltf-binary"}, {"gmesh", "application/octet-stream"},
            {"txt", "text/plain"},
    };
    return table;
}

KivoFiles::KivoFiles(std::filesystem::path root) : root_(std::move(root).lexically_normal()) {
    // "a/b/" normalizes to "a/b/"; keep no trailing separator.
    if (root_.has_relative_path() && root_.filename().empty()) root_ = root_.parent_path();
}

std::variant<ServedFile, FileError> KivoFiles::serve(std::string_view url) const {
    auto parts = parseUrl(url);
    if (!parts || !parts->host || *parts->host != pageHost) return FileError::badURL;

    std::string path = percentDecode(parts->path);
    if (path.find('\0') != std::string::npos) return FileError::fileDoesNotExist;
    std::string relative = path == "/" ? "index.html" : (path.empty() ? "" : path.substr(1));

    // The folder's own symbolic links are resolved too, so that a bundle that
    // sits behind a link still serves its files.
    std::error_code error;
    auto realRoot = std::filesystem::canonical(root_, error);
    if (error) return FileError::fileDoesNotExist;
    auto candidate = std::filesystem::canonical(root_.string() + "/" + relative, error);
    if (error) return FileError::fileDoesNotExist;
    std::string prefix = realRoot.string() + "/";
    if (!candidate.string().starts_with(prefix)) return FileError::fileDoesNotExist;

    std::string extension = candidate.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    auto mime = mimeTable().find(extension);
    if (mime == mimeTable().end()) return FileError::fileDoesNotExist;

    // Served on the main thread: a FIFO or a device in the folder is refused
    // at once instead of waited on or read without end.
    std::string bytes;
    try {
        bytes = ombrel::readRegularFile(candidate, pageFileLimit);
    } catch (const std::system_error&) {
        return FileError::fileDoesNotExist;
    }
    return ServedFile{mime->second, mime->second.starts_with("text/"),
                      std::make_shared<const std::string>(std::move(bytes))};
}

}  // namespace kivo
