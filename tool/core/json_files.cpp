#include "json_files.h"

#include "errors.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvel {

namespace {

// The cause of a parse failure in the reader's words, from the parser's own exception.
std::string parseCause(const nlohmann::json::exception& e, std::string_view text) {
    std::string what = e.what();
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "내용이 비어 있어요.";
    if (what.find("UTF-8") != std::string::npos) return "올바른 UTF-8 텍스트가 아니에요.";
    if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e))
        return std::to_string(pe->byte) + "번째 바이트 근처에서 JSON 문법이 맞지 않아요.";
    if (what.find("number overflow") != std::string::npos) return "숫자가 너무 커요.";
    return "JSON 문법이 맞지 않아요.";
}

}  // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    // Non-blocking, so that a named pipe in place of a record cannot stall the run; only
    // regular files are read (a device would never end).
    ombrel::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string contents;
    if (st.st_size > 0) contents.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    return contents;
}

nlohmann::json parseJson(std::string_view text, const std::filesystem::path& file) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw PlatformError::jsonParse(parseCause(e, text), file);
    }
    if (!value.is_object() && !value.is_array())
        throw PlatformError::jsonParse("맨 위 값이 객체나 배열이 아니에요.", file);
    return value;
}

std::optional<nlohmann::json> parseJsonObject(std::string_view text) {
    try {
        auto value = nlohmann::json::parse(text.begin(), text.end());
        if (value.is_object()) return value;
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

}  // namespace corvel
