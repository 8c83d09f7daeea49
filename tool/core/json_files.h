// Reading other programs' files and JSON texts outside the transcript's hot path.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// The largest record file of another program that is read (a live session record, a desktop
// chat record). Real ones hold a few hundred bytes; a larger file is passed over like one that
// cannot be read.
inline constexpr std::size_t maxRecordSize = 1 << 20;

// The contents of a regular file (symbolic links followed) of at most `limit` bytes, or
// nullopt when it cannot be opened or read, is no regular file (a folder, a pipe, a device) or
// holds more than `limit` bytes. The size the file system reports is not relied on: the read
// stops after `limit` + 1 bytes, so a sparse or growing file costs no more than that.
// Throws PlatformError when the machine is short of memory or descriptors (that says nothing
// about the file), and std::bad_alloc. The read is ombrel::readRegularFile's; only the
// failures are told differently, since the tool's readers pass over what they cannot read.
std::optional<std::string> readWholeFile(const std::filesystem::path& file, std::size_t limit);

// How deep arrays and objects may nest in any JSON text the tool reads, as in the platform's
// own JSON reader.
inline constexpr int maxJsonNesting = 512;
// The cause a JSON error gives for deeper nesting.
std::string jsonNestingCause();

// The parts of a JSON text that a reader keeps. The rest is checked as strictly and then
// dropped, so that the memory a read takes follows what it keeps, not the size of the text.
struct JsonShape {
    struct Member {
        std::string_view name;
        // The shape of the member's value when it is an object or an array; without one such
        // a value is kept empty. Strings, numbers, booleans and null are kept as they are.
        const JsonShape* shape = nullptr;
    };
    std::vector<Member> members;  // the members of an object that are kept
    bool whole = false;           // keeps the whole value, at any depth

    static const JsonShape& everything();
};

// Reads JSON text the way the platform's reader takes it: UTF-8 (a byte order mark allowed),
// nothing but whitespace after the value, no NUL byte, arrays and objects nested at most
// `maxJsonNesting` levels. Keeps what `shape` names. `checkpoint`, when given, is called every
// few thousand values and once at the end, and may throw to end the read. Throws PlatformError
// naming `file` (when given) and the cause when the text is not such JSON, and std::bad_alloc.
// A top level that is neither an object nor an array is returned; the callers decide.
nlohmann::json readJson(std::string_view text, const JsonShape& shape, const std::filesystem::path& file = {},
                        const std::function<void()>& checkpoint = {});

// The whole value of JSON text whose top level is an object or an array. Throws PlatformError
// naming `file` (when given) and the cause.
nlohmann::json parseJson(std::string_view text, const std::filesystem::path& file = {});

// The same, leniently and keeping what `shape` names: nullopt when the text is not JSON or its
// top level is not an object. Still throws std::bad_alloc: a text that was not read to its end
// has not been found wanting.
std::optional<nlohmann::json> parseJsonObject(std::string_view text, const JsonShape& shape = JsonShape::everything());

}  // namespace corvel
