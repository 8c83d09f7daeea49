#include "core/json_files.h"

#include "core/errors.h"
#include "common/regular_file.h"

#include <utility>

namespace corvel {

namespace {

using nlohmann::json;

// The cause of a parse failure in the reader's words, from the parser's own report.
std::string parseCause(const std::string& what, std::optional<std::size_t> byte, std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "내용이 비어 있어요.";
    if (what.find("UTF-8") != std::string::npos) return "올바른 UTF-8 텍스트가 아니에요.";
    if (what.find("number overflow") != std::string::npos) return "숫자가 너무 커요.";
    if (byte) return std::to_string(*byte) + "번째 바이트 근처에서 JSON 문법이 맞지 않아요.";
    return "JSON 문법이 맞지 않아요.";
}

const JsonShape keepNothing{};

// The parser's events, turned into the parts of the value that the shape keeps. nlohmann's
// own parser keeps its nesting in a bit stack, so nothing here recurses either; a level that
// is not kept costs one entry of `levels_` and nothing else.
class KeepingReader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    KeepingReader(const JsonShape& shape, const std::function<void()>& checkpoint)
        : rootShape_(shape), checkpoint_(checkpoint) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(number_integer_t value) { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) { return scalar(value); }
    bool string(string_t& value) { return scalar(std::move(value)); }
    bool binary(binary_t&) { return false; }  // JSON text has none

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        Level& level = levels_.back();
        next_ = {};
        if (!level.value) return true;
        if (level.shape->whole) {
            next_ = {&(*level.value)[name], &JsonShape::everything()};
            return true;
        }
        for (const auto& member : level.shape->members)
            if (member.name == name) {
                next_ = {&(*level.value)[name], member.shape ? member.shape : &keepNothing};
                break;
            }
        return true;
    }

    bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& e) {
        what_ = e.what();
        if (dynamic_cast<const nlohmann::detail::parse_error*>(&e)) byte_ = byte;
        return false;
    }

    json& root() { return root_; }
    bool tooDeep() const { return tooDeep_; }
    const std::string& what() const { return what_; }
    std::optional<std::size_t> byte() const { return byte_; }
    void finish() {
        if (checkpoint_) checkpoint_();
    }

private:
    struct Slot {
        json* value = nullptr;  // where the next value goes; null when it is dropped
        const JsonShape* shape = nullptr;
    };
    struct Level {
        json* value;  // the open array or object, null when it is dropped
        const JsonShape* shape;
    };

    // Where the value that starts now goes: the root, the member just named, or the next
    // element of an array that is kept whole.
    Slot slot() {
        if (levels_.empty()) return {&root_, &rootShape_};
        Level& level = levels_.back();
        if (!level.value->is_array()) return std::exchange(next_, {});
        if (!level.shape->whole) return {};
        level.value->push_back(nullptr);
        return {&level.value->back(), &JsonShape::everything()};
    }

    template <typename Value>
    bool scalar(Value&& value) {
        tick();
        Slot at = levels_.empty() || levels_.back().value ? slot() : Slot{};
        if (at.value) *at.value = std::forward<Value>(value);
        return true;
    }

    bool open(json::value_t kind) {
        tick();
        if (levels_.size() >= static_cast<std::size_t>(maxJsonNesting)) {
            tooDeep_ = true;
            return false;
        }
        Slot at = levels_.empty() || levels_.back().value ? slot() : Slot{};
        if (at.value) *at.value = json(kind);
        levels_.push_back({at.value, at.shape});
        return true;
    }

    bool close() {
        levels_.pop_back();
        return true;
    }

    void tick() {
        if (checkpoint_ && ++events_ % 4096 == 0) checkpoint_();
    }

    const JsonShape& rootShape_;
    const std::function<void()>& checkpoint_;
    json root_;
    std::vector<Level> levels_;
    Slot next_;
    std::size_t events_ = 0;
    bool tooDeep_ = false;
    std::string what_;
    std::optional<std::size_t> byte_;
};

}  // namespace

std::string jsonNestingCause() {
    return "배열과 객체가 " + std::to_string(maxJsonNesting) + "단계보다 깊이 겹쳐 있어요.";
}

const JsonShape& JsonShape::everything() {
    static const JsonShape shape{{}, true};
    return shape;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file, std::size_t limit) {
    std::string contents;
    int error = ombrel::tryReadRegularFile(file, limit, contents);
    if (error == 0) return contents;
    // A shortage says nothing about the file: passing it over would pass a good record over.
    if (PlatformError::isShortage(error)) throw PlatformError::shortage(file, error);
    return std::nullopt;
}

json readJson(std::string_view text, const JsonShape& shape, const std::filesystem::path& file,
              const std::function<void()>& checkpoint) {
    // nlohmann's lexer takes a NUL byte for the end of its input, so it would accept a text
    // with bytes after one; a NUL is never part of JSON text, inside strings or out.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        throw PlatformError::jsonParse(parseCause("", nul + 1, text), file);
    KeepingReader reader(shape, checkpoint);
    if (!json::sax_parse(text.begin(), text.end(), &reader)) {
        if (reader.tooDeep()) throw PlatformError::jsonParse(jsonNestingCause(), file);
        throw PlatformError::jsonParse(parseCause(reader.what(), reader.byte(), text), file);
    }
    reader.finish();
    return std::move(reader.root());
}

json parseJson(std::string_view text, const std::filesystem::path& file) {
    json value = readJson(text, JsonShape::everything(), file);
    if (!value.is_object() && !value.is_array())
        throw PlatformError::jsonParse("맨 위 값이 객체나 배열이 아니에요.", file);
    return value;
}

std::optional<json> parseJsonObject(std::string_view text, const JsonShape& shape) {
    try {
        json value = readJson(text, shape);
        if (value.is_object()) return value;
    } catch (const PlatformError&) {}
    return std::nullopt;
}

}  // namespace corvel
