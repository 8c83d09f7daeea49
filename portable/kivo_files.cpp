/*
 * Turns a page URL into a file's bytes, MIME type and text flag, or into one of two error codes.
 * serve() narrows step by step: the URL must name the host "atelier", the decoded path must
 * resolve to something below the root, the extension must be in the MIME table, and only then are
 * the bytes loaded through FileData::read(). A malformed URL or another host gives badURL; the
 * later refusals give fileDoesNotExist, the same answer as for a missing file.
 */
#include "kivo_files.h"

#include "url.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace kivo {

std::shared_ptr<FileData> FileData::read(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Asked of the open descriptor, so the answer holds for the very file that is read. A folder
    // can be opened read-only too and is turned away here.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    std::shared_ptr<FileData> file(new FileData());
    if (info.st_size > 0) {
        // The mapping stays valid after closer shuts the descriptor; only the destructor ends it.
        void* map = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            file->data_ = static_cast<const char*>(map);
            file->size_ = static_cast<std::size_t>(info.st_size);
            file->mapped_ = true;
            return file;
        }
    }
    // Not mappable (or empty): read it whole.
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        if (got == 0)
            break;
        file->copy_.append(buffer, static_cast<std::size_t>(got));
    }
    // Set only once copy_ has stopped growing, since an append may move its buffer.
    file->data_ = file->copy_.data();
    file->size_ = file->copy_.size();
    return file;
}

FileData::~FileData()
{
    if (mapped_)
        ::munmap(const_cast<char*>(data_), size_);
}

const std::map<std::string, std::string>& KivoFiles::mimeTable()
{
    static const std::map<std::string, std::string> table{
        {"html", "text/html"},         {"css", "text/css"},
        {"js", "text/javascript"},     {"png", "image/png"},
        {"glb", "model/gltf-binary"},  {"gmesh", "application/octet-stream"},
        {"txt", "text/plain"},
    };
    return table;
}

KivoFiles::KivoFiles(std::filesystem::path root) : root_(std::move(root).lexically_normal())
{
    // "a/b/" normalizes to "a/b/"; keep no trailing separator.
    if (root_.has_relative_path() && root_.filename().empty())
        root_ = root_.parent_path();
}

std::variant<ServedFile, FileError> KivoFiles::serve(std::string_view url) const
{
    auto parts = parseUrl(url);
    if (!parts || !parts->host || *parts->host != "atelier")
        return FileError::badURL;

    std::string path = percentDecode(parts->path);
    if (path.find('\0') != std::string::npos)
        return FileError::fileDoesNotExist;
    // "/" becomes "index.html" and "/a/b.js" becomes "a/b.js". An empty path resolves to the root
    // folder itself, which then fails the prefix test.
    std::string relative = path == "/" ? "index.html" : (path.empty() ? "" : path.substr(1));

    // The folder's own symbolic links are resolved too, so that a bundle that
    // sits behind a link still serves its files.
    std::error_code error;
    auto realRoot = std::filesystem::canonical(root_, error);
    if (error)
        return FileError::fileDoesNotExist;
    auto candidate = std::filesystem::canonical(root_.string() + "/" + relative, error);
    if (error)
        return FileError::fileDoesNotExist;
    // Compared after ".." and links are resolved. The closing slash keeps a sibling such as
    // "Kivo2" from passing as part of "Kivo".
    std::string prefix = realRoot.string() + "/";
    if (!candidate.string().starts_with(prefix))
        return FileError::fileDoesNotExist;

    // The lookup is case-sensitive: "a.png" is served, "a.PNG" and a name without an extension are
    // not.
    std::string extension = candidate.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    auto mime = mimeTable().find(extension);
    if (mime == mimeTable().end())
        return FileError::fileDoesNotExist;

    auto data = FileData::read(candidate);
    if (!data)
        return FileError::fileDoesNotExist;
    return ServedFile{mime->second, mime->second.starts_with("text/"), std::move(data)};
}

}  // namespace kivo
