#include "core/claude_transcript_scan.h"

#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvel::scan {

namespace {

// The quotes and backslashes among the 64 bytes at `s`, one bit per byte.
struct Specials {
    std::uint64_t quotes, backslashes;
};

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline std::uint64_t bits(__m256i v) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

__attribute__((target("avx2"))) inline Specials specialsAvx2(const char* s) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    return {bits(_mm256_cmpeq_epi8(low, quote)) | bits(_mm256_cmpeq_epi8(high, quote)) << 32,
            bits(_mm256_cmpeq_epi8(low, backslash)) | bits(_mm256_cmpeq_epi8(high, backslash)) << 32};
}

Specials specialsSse2(const char* s) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    Specials out{0, 0};
    for (int i = 0; i < 4; ++i) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * i));
        auto bits = [](__m128i v) {
            return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(v)));
        };
        out.quotes |= bits(_mm_cmpeq_epi8(block, quote)) << (16 * i);
        out.backslashes |= bits(_mm_cmpeq_epi8(block, backslash)) << (16 * i);
    }
    return out;
}
#else
Specials specialsPlain(const char* s) {
    Specials out{0, 0};
    for (int i = 0; i < 64; ++i) {
        out.quotes |= static_cast<std::uint64_t>(s[i] == '"') << i;
        out.backslashes |= static_cast<std::uint64_t>(s[i] == '\\') << i;
    }
    return out;
}
#endif

// The bytes of a 64-byte block escaped by a backslash, from the block's backslashes and
// whether its first byte is escaped (`carry`, updated for the next block). A run of
// backslashes escapes every second byte after its start; the runs that start on odd
// positions are told apart from those on even positions by one addition.
inline std::uint64_t escapedBytes(std::uint64_t backslash, std::uint64_t& carry) {
    constexpr std::uint64_t even = 0x5555555555555555ULL;
    backslash &= ~carry;
    std::uint64_t followsEscape = backslash << 1 | carry;
    std::uint64_t oddStarts = backslash & ~even & ~followsEscape;
    std::uint64_t evenStartSequences;
    carry = __builtin_add_overflow(oddStarts, backslash, &evenStartSequences) ? 1 : 0;
    std::uint64_t invert = evenStartSequences << 1;
    return (even ^ invert) & followsEscape;
}

// The search loop, written out once for each way of finding the specials so that the block
// search is inlined with the instruction set its function is compiled for.
#define OMBREL_STRING_END_LOOP(find)                                                     \
    std::uint64_t carry = 0;                                                             \
    for (; s < end; s += 64) {                                                           \
        Specials block = find(s);                                                        \
        std::uint64_t quotes = block.quotes & ~escapedBytes(block.backslashes, carry);   \
        std::uint64_t before = quotes ? (quotes & (0 - quotes)) - 1 : ~std::uint64_t{0}; \
        if (block.backslashes & before) escaped = true;                                  \
        if (quotes) {                                                                    \
            const char* close = s + __builtin_ctzll(quotes);                             \
            return close < end ? close : nullptr;                                        \
        }                                                                                \
    }                                                                                    \
    return nullptr;

#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* stringEndAvx2(const char* s, const char* end, bool& escaped) {
    OMBREL_STRING_END_LOOP(specialsAvx2)
}
#endif

}  // namespace

#if defined(__x86_64__)
const char* stringEndBaseline(const char* s, const char* end, bool& escaped) { OMBREL_STRING_END_LOOP(specialsSse2) }
#else
const char* stringEndBaseline(const char* s, const char* end, bool& escaped) { OMBREL_STRING_END_LOOP(specialsPlain) }
#endif
#undef OMBREL_STRING_END_LOOP

namespace {

using StringEnd = const char* (*)(const char*, const char*, bool&);

StringEnd bestStringEnd() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return stringEndAvx2;
#endif
    return stringEndBaseline;
}

}  // namespace

const char* stringEnd(const char* s, const char* end, bool& escaped) {
    static const StringEnd chosen = bestStringEnd();
    return chosen(s, end, escaped);
}

namespace {

// The keys of a record that the rules read.
enum class Key {
    other,
    message,
    type,
    uuid,
    timestamp,
    isSidechain,
    entrypoint,
    isMeta,
    isSynthetic,
    isCompactSummary,
    isCompactSummarySnakeCase,
    toolUseResult,
    sourceToolAssistant,
    origin,
    promptSource,
    turnOrigin,
    permissionMode,
};

constexpr std::pair<std::string_view, Key> recordKeys[] = {
        {"message", Key::message},
        {"type", Key::type},
        {"uuid", Key::uuid},
        {"timestamp", Key::timestamp},
        {"isSidechain", Key::isSidechain},
        {"entrypoint", Key::entrypoint},
        {"isMeta", Key::isMeta},
        {"isSynthetic", Key::isSynthetic},
        {"isCompactSummary", Key::isCompactSummary},
        {"is_compact_summary", Key::isCompactSummarySnakeCase},
        {"toolUseResult", Key::toolUseResult},
        {"sourceToolAssistantUUID", Key::sourceToolAssistant},
        {"origin", Key::origin},
        {"promptSource", Key::promptSource},
        {"turnOrigin", Key::turnOrigin},
        {"permissionMode", Key::permissionMode},
};

// Every key of every record goes through here: told apart by length, then by one comparison of
// a known size, never a loop over the names.
Key recordKey(const Text& key) {
    if (key.escaped) {
        for (const auto& [name, which] : recordKeys)
            if (equals(key, name)) return which;
        return Key::other;
    }
    std::string_view k = key.raw;
    switch (k.size()) {
        case 4: return same(k, "type") ? Key::type : same(k, "uuid") ? Key::uuid : Key::other;
        case 6: return same(k, "isMeta") ? Key::isMeta : same(k, "origin") ? Key::origin : Key::other;
        case 7: return same(k, "message") ? Key::message : Key::other;
        case 9: return same(k, "timestamp") ? Key::timestamp : Key::other;
        case 10: return same(k, "entrypoint") ? Key::entrypoint : same(k, "turnOrigin") ? Key::turnOrigin : Key::other;
        case 11:
            return same(k, "isSidechain") ? Key::isSidechain : same(k, "isSynthetic") ? Key::isSynthetic : Key::other;
        case 12: return same(k, "promptSource") ? Key::promptSource : Key::other;
        case 13: return same(k, "toolUseResult") ? Key::toolUseResult : Key::other;
        case 14: return same(k, "permissionMode") ? Key::permissionMode : Key::other;
        case 16: return same(k, "isCompactSummary") ? Key::isCompactSummary : Key::other;
        case 18: return same(k, "is_compact_summary") ? Key::isCompactSummarySnakeCase : Key::other;
        case 23: return same(k, "sourceToolAssistantUUID") ? Key::sourceToolAssistant : Key::other;
        default: return Key::other;
    }
}

// The scanner's small steps are kept inline, so that its position stays in a register.
#define OMBREL_INLINE __attribute__((always_inline)) inline

class Scanner {
public:
    explicit Scanner(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

    bool record(Record& out) {
        space();
        return object([&](const Text& key) { return recordField(key, out); });
    }

private:
    // The byte at `end_` is white space, and `p_` never passes it: so a byte is compared with
    // what is expected there without asking first whether the line has ended.
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    OMBREL_INLINE void space() {
        while (isSpace(*p_) && p_ < end_) ++p_;
    }
    OMBREL_INLINE bool at(char c) const { return *p_ == c; }

    // At a '"': the string's bytes; `p_` moves past its closing quote.
    OMBREL_INLINE bool string(Text& out) {
        if (!at('"')) return false;
        bool escaped = false;
#if defined(__x86_64__)
        // Most strings (keys, identifiers, dates, short values) end within 64 bytes without a
        // backslash before their quote: found here 16 bytes at a time, without a call. The line
        // is followed by 64 readable bytes.
        for (const char* block = p_ + 1; block < p_ + 65; block += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
            auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'))));
            auto backslashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
            if (backslashes & ((quotes & (0u - quotes)) - 1)) break;  // an escape first: the general search
            if (quotes == 0) continue;
            const char* close = block + __builtin_ctz(quotes);
            if (close >= end_) return false;
            out = {std::string_view(p_ + 1, static_cast<std::size_t>(close - p_ - 1)), false};
            p_ = close + 1;
            return true;
        }
#endif
        const char* close = stringEnd(p_ + 1, end_, escaped);
        if (close == nullptr) return false;
        out = {std::string_view(p_ + 1, static_cast<std::size_t>(close - p_ - 1)), escaped};
        p_ = close + 1;
        return true;
    }

    // An object, handing each key to `field` with `p_` at the value; `field` must consume it.
    template <typename Field>
    bool object(Field&& field) {
        if (!at('{') || ++depth_ > maxDepth) return false;
        ++p_;
        space();
        if (at('}')) {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            Text key;
            if (!string(key)) return false;
            space();
            if (!at(':')) return false;
            ++p_;
            space();
            if (!field(key)) return false;
            space();
            if (at(',')) {
                ++p_;
                space();
                continue;
            }
            if (!at('}')) return false;
            ++p_;
            --depth_;
            return true;
        }
    }

    template <typename Element>
    bool array(Element&& element) {
        if (!at('[') || ++depth_ > maxDepth) return false;
        ++p_;
        space();
        if (at(']')) {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            if (!element()) return false;
            space();
            if (at(',')) {
                ++p_;
                space();
                continue;
            }
            if (!at(']')) return false;
            ++p_;
            --depth_;
            return true;
        }
    }

    // A value passed over. Strings, numbers and literals here; objects and arrays, which nest,
    // in a function of their own, so that this part stays inline with the scanner's position
    // kept in a register.
    OMBREL_INLINE bool skip() {
        Text ignored;
        switch (*p_) {
            case '"': return string(ignored);
            case '{':
            case '[': return skipNested();
            default: {
                // A number or a literal: up to the next delimiter.
                const char* start = p_;
                while (!isSpace(*p_) && *p_ != ',' && *p_ != '}' && *p_ != ']') ++p_;
                return p_ > start;
            }
        }
    }
    __attribute__((noinline)) bool skipNested() {
        if (at('{')) return object([&](const Text&) { return skip(); });
        return array([&] { return skip(); });
    }

    // The value as text, or nullopt when it is of another type.
    OMBREL_INLINE bool text(std::optional<Text>& out) {
        out.reset();
        if (!at('"')) return skip();
        Text t;
        if (!string(t)) return false;
        out = t;
        return true;
    }

    // Whether the value is the literal true (a valid value that begins with 't' is).
    bool flag(bool& out) {
        out = at('t');
        return skip();
    }

    template <std::size_t N>
    static bool is(const Text& key, const char (&name)[N]) {
        return equals(key, name);
    }

    bool item(Item& out) {
        return object([&](const Text& key) {
            if (is(key, "type")) {
                std::optional<Text> type;
                if (!text(type)) return false;
                out.kind = ItemKind::other;
                if (type) {
                    if (is(*type, "text"))
                        out.kind = ItemKind::text;
                    else if (is(*type, "image"))
                        out.kind = ItemKind::image;
                    else if (is(*type, "tool_result"))
                        out.kind = ItemKind::toolResult;
                }
                return true;
            }
            if (is(key, "text")) return text(out.text);
            return skip();
        });
    }

    bool content(Record& out) {
        out.contentText.reset();
        out.items.clear();
        if (at('"')) return text(out.contentText);
        if (!at('[')) return skip();
        bool objects = true;
        bool ok = array([&] {
            if (!at('{')) {
                objects = false;  // the list counts as empty
                return skip();
            }
            Item item;
            if (!this->item(item)) return false;
            if (objects) out.items.push_back(item);
            return true;
        });
        if (!objects) out.items.clear();
        return ok;
    }

    bool message(Record& out) {
        out.message = at('{');
        out.stopReason.reset();
        out.contentText.reset();
        out.items.clear();
        if (!out.message) return skip();
        return object([&](const Text& key) {
            if (is(key, "stop_reason")) return text(out.stopReason);
            if (is(key, "content")) return content(out);
            return skip();
        });
    }

    bool recordField(const Text& key, Record& out) {
        switch (recordKey(key)) {
            case Key::message: return message(out);
            case Key::type: return text(out.type);
            case Key::uuid: return text(out.uuid);
            case Key::timestamp: out.timestamp = at('"'); return skip();
            case Key::isSidechain: return flag(out.sidechain);
            case Key::entrypoint: return text(out.entrypoint);
            case Key::isMeta: return flag(out.meta);
            case Key::isSynthetic: return flag(out.synthetic);
            case Key::isCompactSummary: return flag(out.compactSummary);
            case Key::isCompactSummarySnakeCase: return flag(out.compactSummarySnakeCase);
            case Key::toolUseResult: out.toolUseResult = true; return skip();
            case Key::sourceToolAssistant: out.sourceToolAssistant = true; return skip();
            case Key::origin: out.origin = true; return skip();
            case Key::promptSource: out.promptSource = true; return skip();
            case Key::turnOrigin: out.turnOrigin = true; return skip();
            case Key::permissionMode: out.permissionMode = true; return skip();
            case Key::other: break;
        }
        return skip();
    }

    const char* p_;
    const char* end_;
    std::size_t depth_ = 0;
};

#undef OMBREL_INLINE

}  // namespace

bool equals(const Text& text, std::string_view name) {
    if (!text.escaped) return text.raw == name;
    std::string_view raw = text.raw;
    std::size_t i = 0, j = 0;
    while (i < raw.size()) {
        char c = raw[i++];
        if (c == '\\') {
            if (i >= raw.size()) return false;
            char e = raw[i++];
            if (e == 'u') {
                if (i + 4 > raw.size()) return false;
                unsigned v = 0;
                for (int k = 0; k < 4; ++k) {
                    char h = raw[i++];
                    v <<= 4;
                    if (h >= '0' && h <= '9')
                        v |= static_cast<unsigned>(h - '0');
                    else if (h >= 'a' && h <= 'f')
                        v |= static_cast<unsigned>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F')
                        v |= static_cast<unsigned>(h - 'A' + 10);
                    else
                        return false;
                }
                if (v >= 0x80) return false;  // the names are ASCII
                c = static_cast<char>(v);
            } else {
                switch (e) {
                    case '"': c = '"'; break;
                    case '\\': c = '\\'; break;
                    case '/': c = '/'; break;
                    case 'b': c = '\b'; break;
                    case 'f': c = '\f'; break;
                    case 'n': c = '\n'; break;
                    case 'r': c = '\r'; break;
                    case 't': c = '\t'; break;
                    default: return false;
                }
            }
        }
        if (j >= name.size() || name[j++] != c) return false;
    }
    return j == name.size();
}

bool read(std::string_view line, Record& record) {
    std::vector<Item> items = std::move(record.items);  // its storage serves the next record
    items.clear();
    record = Record();
    record.items = std::move(items);
    return Scanner(line).record(record);
}

}  // namespace corvel::scan
