#include "base/page_text.h"

#include "common/hex.h"
#include "common/utf8.h"

#include <algorithm>

namespace kivo {
namespace {

// The code unit of the escape "\uXXXX" at `at`, or -1 when there is none.
long unitAt(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        int digit = ombrel::hexDigitValue(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool isHigh(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> jsonStringText(std::string_view json) {
    if (json.size() < 2 || json.front() != '"') return std::nullopt;
    std::string out;
    out.reserve(json.size() - 2);
    std::size_t i = 1;
    while (true) {
        // Plain bytes up to the next escape or the closing quote.
        std::size_t special = i;
        while (special < json.size() && json[special] != '"' && json[special] != '\\') ++special;
        if (special == json.size()) return std::nullopt;  // no closing quote
        out.append(json.substr(i, special - i));
        i = special;
        if (json[i] == '"') break;
        if (i + 1 >= json.size()) return std::nullopt;
        char kind = json[i + 1];
        if (kind != 'u') {
            static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
            std::size_t which = from.find(kind);
            if (which == std::string_view::npos) return std::nullopt;
            out.push_back(to[which]);
            i += 2;
            continue;
        }
        long unit = unitAt(json, i);
        if (unit < 0) return std::nullopt;
        i += 6;
        if (isHigh(unit)) {
            long next = unitAt(json, i);
            if (isLow(next)) {
                ombrel::appendUtf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)));
                i += 6;
                continue;
            }
            unit = 0xFFFD;  // a high surrogate without its low half
        } else if (isLow(unit)) {
            unit = 0xFFFD;  // a low surrogate without a high one before it
        }
        ombrel::appendUtf8(out, static_cast<char32_t>(unit));
    }
    if (i + 1 != json.size()) return std::nullopt;  // more after the closing quote
    return out;
}

std::string withoutLoneSurrogates(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    std::size_t i = 0;
    while (true) {
        std::size_t slash = json.find('\\', i);
        if (slash == std::string_view::npos) {
            out.append(json.substr(i));
            return out;
        }
        out.append(json.substr(i, slash - i));
        i = slash;
        long unit = unitAt(json, i);
        if (isHigh(unit) && isLow(unitAt(json, i + 6))) {
            out.append(json.substr(i, 12));  // a whole pair
            i += 12;
        } else if (isHigh(unit) || isLow(unit)) {
            out.append("\\ufffd");
            i += 6;
        } else {
            // Any other escape, copied whole so that "\\" never starts one.
            std::size_t length = unit >= 0 ? 6 : std::min<std::size_t>(2, json.size() - i);
            out.append(json.substr(i, length));
            i += length;
        }
    }
}

}  // namespace kivo
