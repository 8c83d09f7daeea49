/*
 * Serialises a JSON value by walking it recursively, with every level appending to the one string
 * that writeJson owns. Object keys and string values both go through appendJsonString, so they are
 * checked and escaped alike. A value that cannot be written throws from whatever depth it is found
 * at, and the text built so far is dropped with it.
 */
#include "common/json_writer.h"

#include "common/utf8.h"

#include <cmath>
#include <cstdio>

namespace ombrel {

void appendJsonString(std::string& out, std::string_view text) {
    // Checked before the opening quote, so a bad string leaves out unchanged.
    if (!isValidUtf8(text)) throw JsonWriteError("JSON으로 쓸 수 없는 문자열이에요: 올바른 UTF-8이 아니에요.");
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

namespace {

void write(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null: out += "null"; break;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case T::number_float: {
            double d = v.get<double>();
            // JSON has no form for NaN or infinity, and dump() would write them as null.
            if (!std::isfinite(d)) throw JsonWriteError("JSON으로 쓸 수 없는 숫자예요.");
            out += nlohmann::json(d).dump();
            break;
        }
        case T::string: appendJsonString(out, v.get_ref<const std::string&>()); break;
        case T::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                write(out, e);
            }
            out.push_back(']');
            break;
        }
        case T::object: {
            out.push_back('{');
            bool first = true;
            // Members follow the order nlohmann::json keeps them in, sorted by key and not as
            // inserted.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                appendJsonString(out, it.key());
                out.push_back(':');
                write(out, it.value());
            }
            out.push_back('}');
            break;
        }
        case T::binary:
        // A parse that fails with exceptions turned off gives a discarded value.
        case T::discarded: throw JsonWriteError("JSON으로 쓸 수 없는 값이에요.");
    }
}

}  // namespace

std::string writeJson(const nlohmann::json& value) {
    std::string out;
    write(out, value);
    return out;
}

}  // namespace ombrel
