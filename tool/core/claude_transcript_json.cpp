/*
 * Streams a text through one SAX handler, so no tree of values is built. The handler's callbacks
 * return true to go on and false to stop the parse, and that outcome is the first answer of both
 * checks. Each check needs a new handler, because depth and flags are not reset between parses.
 */
#include "core/claude_transcript_json.h"

#include <nlohmann/json.hpp>

namespace corvel::json_text {

namespace {

// Reads a text without building it: counts the nesting and notes the shape of the top-level
// object's "context" member.
class Shape final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool topObject = false;
    bool contextObject = false;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    // Integers too large for 64 bits arrive here as floats, so they are accepted.
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        // Deeper keys leave the mark alone: {"a":{"context":{}}} does not count.
        if (depth_ == 1) atContext_ = name == "context";
        return true;
    }
    // Returning false turns a syntax error into a false result instead of an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A value of the top-level object's "context" key begins.
    void member(bool object) {
        // Overwrites the earlier answer: {"context":{},"context":1} ends as false.
        if (depth_ == 1 && atContext_) contextObject = object;
        atContext_ = false;
    }
    bool scalar() {
        member(false);
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0) topObject = object;
        // Must run before the increment, while depth_ is still that of the enclosing container.
        member(object);
        // The 512th open level passes; the 513th stops the parse.
        return ++depth_ <= maxDepth;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool atContext_ = false;
};

bool read(std::string_view text, Shape& shape) { return nlohmann::json::sax_parse(text.begin(), text.end(), &shape); }

}  // namespace

bool accepts(std::string_view text) {
    Shape shape;
    return read(text, shape);
}

bool holdsContextObject(std::string_view text) {
    Shape shape;
    // The flags may be set before a later error, so the parse must succeed too.
    return read(text, shape) && shape.topObject && shape.contextObject;
}

}  // namespace corvel::json_text
