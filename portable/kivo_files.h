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

// A file's bytes, memory-mapped when possible; unmapped when the last owner goes.
class FileData {
public:
    static std::shared_ptr<FileData> read(const std::filesystem::path& path);  // null on failure
    ~FileData();
    FileData(const FileData&) = delete;
    FileData& operator=(const FileData&) = delete;
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    FileData() = default;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::string copy_;
};

struct ServedFile {
    std::string mime;
    bool utf8 = false;  // the text encoding name "utf-8" goes with the response
    std::shared_ptr<FileData> data;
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
