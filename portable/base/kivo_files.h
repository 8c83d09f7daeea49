// The page's files: "ombrel://atelier/<path>" is served from the Kivo folder
// in the app's resources, and every path that leaves the folder is refused.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace kivo {

// URL error codes the web view is failed with.
enum class FileError { badURL = -1000, fileDoesNotExist = -1100 };

// The largest page file served.  Far above any page asset (models included);
// beyond it a file is refused rather than read into memory.
inline constexpr std::size_t pageFileLimit = std::size_t(256) << 20;

struct ServedFile {
    std::string mime;
    bool utf8 = false;  // the text encoding name "utf-8" goes with the response
    // The file's bytes, read whole.  Never a mapping: a page file that shrinks
    // while the web view still reads it would fault the app (SIGBUS).
    std::shared_ptr<const std::string> data;
};

class KivoFiles {
public:
    // `root`: the Kivo folder (resources/"Kivo"), lexically normalized here.
    explicit KivoFiles(std::filesystem::path root);

    std::variant<ServedFile, FileError> serve(std::string_view url) const;

    static const std::map<std::string, std::string>& mimeTable();
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace kivo
