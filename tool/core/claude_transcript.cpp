// The turn tracker.
//
// Each line is first scanned for the few values the rules read (claude_transcript_scan.h);
// the scan skips the bulk of a record (tool results, assistant text, images) at memory speed
// and checks nothing. A line whose values would change the tracker is then parsed in full by
// simdjson's DOM parser before the change is made, so a line that is not valid JSON never
// changes anything, and a line that would change nothing needs no parse. simdjson refuses
// integers beyond 64 bits, which JSON allows; such a line is checked again with nlohmann/json.
//
// What a record does is first worked out without the tracker's state (an `Effect`): the
// vscode value it sets, and what it does to the turns for either vscode value its prompt may
// be cleaned with. A run of lines that `read` hands over is applied as a whole (a `Batch`):
// its effects are gathered, then worked out from the newest record back, so that a record
// whose change a later one undoes or pushes out of the 16 turns needs no parse either. When
// `read` has a large stretch of new lines scanned on several threads, each stretch applies its
// records to the four states it may begin in (vscode false or true, with or without turns,
// their statuses unknown); the stretches' summaries for the states the stretches before them
// left are then applied in file order, which gives the turns a single pass over the lines would.
#include "core/claude_transcript.h"

#include "core/claude_id.h"
#include "core/claude_transcript_json.h"
#include "core/claude_transcript_scan.h"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace corvel {

namespace {

using scan::ItemKind;

constexpr std::string_view apiRequestPrefix = R"({"type":"api-request-)";
static_assert(apiRequestPrefix.size() == 21);
static_assert(Lines::padding >= simdjson::SIMDJSON_PADDING, "lines are parsed where they were read");

// The platform's JSON reader takes a UTF-8 byte order mark ahead of the text; simdjson does not.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// Every record that can change the tracker holds "type" ("user" at the shortest), "message"
// (an object) and "timestamp" (a text), so shorter lines are passed over unread.
constexpr std::size_t shortestRecord = std::string_view(R"({"type":"user","message":{},"timestamp":""})").size();
static_assert(shortestRecord == 43);

// simdjson's parser takes about 14 bytes per byte of the longest text it has read. Lines
// longer than this are checked by one parser that the threads of a read share, one at a time;
// a parser grown beyond the second size is given back after a read.
constexpr std::size_t sharedCheckLength = 1024 * 1024;
constexpr std::size_t keptParserCapacity = 1024 * 1024;

// A byte buffer with simdjson's padding behind its contents.
struct PaddedBuffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;

    std::string_view hold(std::string_view bytes) {
        if (bytes.size() > capacity || !data) {
            std::size_t wanted = std::max(bytes.size(), capacity * 2);
            data.reset(new char[wanted + simdjson::SIMDJSON_PADDING]);
            capacity = wanted;
        }
        if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
        std::memset(data.get() + bytes.size(), ' ', simdjson::SIMDJSON_PADDING);
        return {data.get(), bytes.size()};
    }
};

bool startsIgnored(std::string_view text) {
    using scan::startsWith;
    return startsWith(text, "<local-command-") || startsWith(text, "<command-name>") ||
           startsWith(text, "<system-reminder>") || startsWith(text, "<task-notification>");
}

// simdjson counts an array or object towards its depth limit only once it holds a value, so
// with one level more than the platform's reader allows it takes every text within that limit.
// The few deeper ones it would take (an empty innermost container one level too deep) never
// reach it: the scan, which every line passes first, counts every container.
constexpr std::size_t parserDepth = json_text::maxDepth + 1;

void limitDepth(simdjson::dom::parser& parser, std::size_t capacity = simdjson::SIMDJSON_PADDING) {
    if (parser.capacity() > 0) return;
    if (parser.allocate(capacity, parserDepth) != simdjson::SUCCESS) throw std::bad_alloc();
}

// Whether the line is one valid JSON text. Running out of memory is no answer: it throws.
bool checked(simdjson::dom::parser& parser, std::string_view line) {
    limitDepth(parser);
    // The parser grows in steps rather than to each longer line.
    if (parser.capacity() < line.size() &&
        parser.allocate(std::max(line.size(), 2 * parser.capacity()), parserDepth) != simdjson::SUCCESS)
        throw std::bad_alloc();
    auto error = parser.parse(line.data(), line.size(), false).error();
    if (error == simdjson::SUCCESS) return true;
    if (error == simdjson::MEMALLOC) throw std::bad_alloc();
    // simdjson's only refusal of valid JSON: integers beyond 64 bits. nlohmann/json takes a NUL
    // byte for the end of its input, so it would accept a record with bytes after it; a NUL
    // is never part of a valid JSON text.
    if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE)
        return line.find('\0') == std::string_view::npos && json_text::accepts(line);
    return false;
}

void trimmed(simdjson::dom::parser& parser) {
    if (parser.capacity() > keptParserCapacity) parser = simdjson::dom::parser();
}

// What a record does to the turns.
enum class Act : std::uint8_t {
    none,
    append,     // a prompt: a new running turn
    interrupt,  // the interrupt marker: the last turn stopped, or without turns a prompt
    done,       // "end_turn": the last turn done
};

// What a record does, worked out without the tracker's state.
struct Effect {
    std::optional<bool> entry;  // the vscode value it sets
    Act plain = Act::none;      // its act when vscode, as the record sees it, is false
    Act vscode = Act::none;     // ... and when it is true
    // The prompt's "uuid", for `append` and `interrupt`: in the line, or (when it holds escapes)
    // in the reader's scratch buffer until its next line.
    std::string_view uuid;

    Act act(bool v) const { return v ? vscode : plain; }
};

enum class Status : std::uint8_t { running, unknown, stopped, done };

const std::string& name(Status status) {
    static const std::string names[] = {"running", "unknown", "stopped", "done"};
    return names[static_cast<int>(status)];
}

// The turn rules, on a list of turns that offers `empty()`, `last()` (the last turn's status,
// nullopt when not known), `setLast(status)` and `add(uuid)` (which makes a running last turn
// "unknown" before it appends a running one).
template <typename Turns>
bool changes(const Turns& turns, Act act) {
    switch (act) {
        case Act::none: return false;
        case Act::append: return true;
        case Act::interrupt: return turns.empty() || turns.last() != Status::stopped;
        case Act::done: return !turns.empty() && turns.last() != Status::done;
    }
    return false;
}

template <typename Turns>
void apply(Turns& turns, Act act, std::string_view uuid) {
    switch (act) {
        case Act::none: break;
        case Act::done:
            if (!turns.empty()) turns.setLast(Status::done);
            break;
        case Act::interrupt:
            if (!turns.empty()) {
                turns.setLast(Status::stopped);
                break;
            }
            [[fallthrough]];  // with no turns the marker is a prompt like any other
        case Act::append: turns.add(uuid); break;
    }
}

// The tracker's own turns under the rules.
class TurnList {
public:
    TurnList(std::vector<KivoTask>& turns, const std::string& thread) : turns_(turns), thread_(thread) {}
    bool empty() const { return turns_.empty(); }
    std::optional<Status> last() const {
        for (Status s : {Status::running, Status::unknown, Status::stopped, Status::done})
            if (turns_.back().status == name(s)) return s;
        return std::nullopt;
    }
    void setLast(Status status) { turns_.back().status = name(status); }
    void add(std::string_view uuid) {
        if (!turns_.empty() && turns_.back().status == name(Status::running))
            turns_.back().status = name(Status::unknown);
        std::string id;
        id.reserve(thread_.size() + 1 + uuid.size());
        id.append(thread_).append(1, '/').append(uuid);
        turns_.push_back({std::move(id), thread_, name(Status::running)});
        if (turns_.size() > ClaudeTranscript::maxTurns) turns_.erase(turns_.begin());
    }

private:
    std::vector<KivoTask>& turns_;
    const std::string& thread_;
};

// The turns after a stretch of lines, for one assumption on the state the stretch began in:
// its vscode value, and whether there were turns (their statuses unknown).
class Branch {
public:
    Branch(bool vscode, bool hadTurns) : vscode(vscode), hadTurns_(hadTurns) {}

    bool vscode;

    bool empty() const { return added_ == 0 && !hadTurns_; }
    std::optional<Status> last() const { return added_ > 0 ? std::optional(back().status) : earlier_; }
    void setLast(Status status) {
        if (added_ > 0)
            back().status = status;
        else
            earlier_ = status;
    }
    void add(std::string_view uuid) {
        if (added_ > 0) {
            if (back().status == Status::running) back().status = Status::unknown;
        } else if (earlier_) {
            if (*earlier_ == Status::running) earlier_ = Status::unknown;
        } else {
            demoted_ = hadTurns_;
        }
        Turn& slot = ring_[added_ % ring_.size()];
        slot.uuid.assign(uuid);
        slot.status = Status::running;
        ++added_;
    }

    // Applies the stretch to the tracker's turns and vscode value, which must be in the state
    // this branch assumed.
    void applyTo(std::vector<KivoTask>& turns, bool& v, const std::string& thread) const {
        v = vscode;
        if (!turns.empty()) {
            if (earlier_)
                turns.back().status = name(*earlier_);
            else if (demoted_ && turns.back().status == name(Status::running))
                turns.back().status = name(Status::unknown);
        }
        std::size_t kept = std::min(added_, ring_.size());
        for (std::size_t i = added_ - kept; i < added_; ++i) {
            const Turn& turn = ring_[i % ring_.size()];
            turns.push_back({thread + "/" + turn.uuid, thread, name(turn.status)});
        }
        if (turns.size() > ClaudeTranscript::maxTurns)
            turns.erase(turns.begin(), turns.end() - ClaudeTranscript::maxTurns);
    }

private:
    struct Turn {
        std::string uuid;
        Status status = Status::running;
    };
    Turn& back() { return ring_[(added_ - 1) % ring_.size()]; }
    const Turn& back() const { return ring_[(added_ - 1) % ring_.size()]; }

    bool hadTurns_;
    std::optional<Status> earlier_;                      // set on the last turn from before, while it was still last
    bool demoted_ = false;                               // that turn, its status not known, was followed by a prompt
    std::array<Turn, ClaudeTranscript::maxTurns> ring_;  // the last turns added
    std::size_t added_ = 0;
};

// The 64 bytes at `s` that are LFs, one bit per byte.
inline std::uint64_t lineFeeds(const char* s) {
#if defined(__x86_64__)
    const __m128i lf = _mm_set1_epi8('\n');
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * i));
        bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf))))
                << (16 * i);
    }
    return bits;
#else
    std::uint64_t bits = 0;
    for (int i = 0; i < 64; ++i) bits |= static_cast<std::uint64_t>(s[i] == '\n') << i;
    return bits;
#endif
}

// Calls `take` with each line of the run (without its LF) that may hold a record changing the
// tracker: one long enough, beginning as a JSON object or a byte order mark may. The LFs of
// short lines are found 64 bytes at a time, so a run of short lines costs little more than its
// bytes; the end of a long line is left to memchr.
template <typename Take>
void eachCandidate(std::string_view run, Take&& take) {
    const char* line = run.data();
    const char* end = run.data() + run.size();
    auto ended = [&](const char* lf) {
        auto length = static_cast<std::size_t>(lf - line);
        if (length >= shortestRecord) {
            switch (line[0]) {
                case '{':
                case ' ':
                case '\t':
                case '\r':
                case '\xEF': take(std::string_view(line, length)); break;
                default: break;
            }
        }
        line = lf + 1;
    };
    for (const char* block = run.data(); block < end;) {
        std::uint64_t feeds = lineFeeds(block);  // reads into the padding behind the run
        if (end - block < 64) feeds &= (std::uint64_t{1} << (end - block)) - 1;
        if (feeds == 0) {
            // The run ends with an LF, so one lies beyond this block.
            auto* lf =
                    static_cast<const char*>(std::memchr(block + 64, '\n', static_cast<std::size_t>(end - block - 64)));
            ended(lf);
            block = line;
            continue;
        }
        while (feeds != 0) {
            ended(block + __builtin_ctzll(feeds));
            feeds &= feeds - 1;
        }
        block += 64;
    }
}

// The parsers and scratch buffers of one thread.
class LineReader {
public:
    LineReader() = default;
    // With its parser made for lines up to `capacity` bytes.
    explicit LineReader(std::size_t capacity) {
        if (capacity > 0) {
            limitDepth(checker_, capacity);
            // simdjson sizes the document apart, to each longer line anew, and every new size
            // maps fresh memory and unmaps the old: on a read spread over threads each unmapping
            // stops them all to drop it from their TLBs.
            if (checker_.doc.allocate(capacity) != simdjson::SUCCESS) throw std::bad_alloc();
        }
    }

    // The effect of a line, or false when it changes nothing in any state. Drops a byte order
    // mark from `line`, which must be followed by Lines::padding readable bytes. The effect's
    // uuid stays readable until the next call.
    bool read(std::string_view& line, Effect& effect);
    bool valid(std::string_view line) { return checked(checker_, line); }
    // Gives back what a long line made the parsers grow to.
    void trim() {
        trimmed(checker_);
        trimmed(strings_);
        if (token_.capacity > keptParserCapacity) token_ = PaddedBuffer();
    }

    PaddedBuffer line;  // lines that do not come from `lines`
    Effect effect;

private:
    // The text of a JSON string: its raw bytes when it has no escapes, else its unescaped text
    // in `out` (appended to what `out` holds when `append`). nullopt when its escapes are not valid.
    std::optional<std::string_view> unescaped(const scan::Text& token, std::string& out, bool append = false);

    // Whether the scanned record is one the turn rules read: a user's or an assistant's record
    // of the main chain with a message and a timestamp, and no summary of a compaction.
    bool isTurnRecord(const scan::Record& record, bool user);
    // What a user's record does: a prompt adds a turn or is the interrupt marker, a tool result
    // does nothing. False when the record's escapes are not valid.
    bool promptEffect(const scan::Record& record, Effect& effect);
    // The prompt's text: the content string, or the content list's texts and image lines.
    // nullopt when its escapes are not valid.
    std::optional<std::string_view> promptText(const scan::Record& record);

    simdjson::dom::parser checker_;
    simdjson::dom::parser strings_;
    PaddedBuffer token_;   // string tokens being unescaped
    scan::Record record_;  // kept, so that its list of content items is not made anew for each line
    std::string prompt_, summary_, uuid_;
};

std::optional<std::string_view> LineReader::unescaped(const scan::Text& token, std::string& out, bool append) {
    if (!token.escaped && !append) return token.raw;
    if (!append) out.clear();
    if (!token.escaped) {
        out += token.raw;
        return out;
    }
    // The quotes around the raw bytes are part of the line.
    auto held = token_.hold({token.raw.data() - 1, token.raw.size() + 2});
    std::string_view view;
    auto error = strings_.parse(held.data(), held.size(), false).get_string().get(view);
    if (error == simdjson::MEMALLOC) throw std::bad_alloc();
    if (error) return std::nullopt;
    out += view;
    return out;
}

// What a prompt does when vscode, as the record sees it, is `vscode`.
Act promptAct(const scan::Record& record, std::string_view prompt, bool vscode) {
    std::optional<std::string> cleaned;
    if (vscode && !record.origin) {
        // Only a prompt that starts with an editor block has one to remove.
        if (prompt.starts_with("<ide_")) cleaned = ClaudeTranscript::editorInstruction(prompt);
    } else if (prompt.starts_with('<') || prompt.starts_with('[')) {
        // Only a prompt that starts with the artifact block, or with an image line
        // ahead of it, is an artifact prompt.
        cleaned = ClaudeTranscript::artifactInstruction(prompt);
    }
    std::string_view text = cleaned ? std::string_view(*cleaned) : prompt;
    bool interrupt = record.items.size() == 1 && !record.promptSource && !record.turnOrigin && !record.permissionMode &&
                     (text == "[Request interrupted by user]" || text == "[Request interrupted by user for tool use]");
    if (interrupt) return Act::interrupt;
    return !text.empty() && !startsIgnored(text) ? Act::append : Act::none;
}

bool LineReader::read(std::string_view& line, Effect& effect) {
    // API request records are never read.
    if (line.starts_with(apiRequestPrefix)) return false;
    // The platform's reader takes a byte order mark ahead of the text.
    if (line.starts_with(byteOrderMark)) line.remove_prefix(byteOrderMark.size());
    // The few values the rules read; a line the scan cannot take changes nothing.
    scan::Record& record = record_;
    if (!scan::read(line, record)) return false;
    // Only the main chain's prompts and answers count.
    bool user = record.type && scan::equals(*record.type, "user");
    if (!isTurnRecord(record, user)) return false;

    effect.entry.reset();
    effect.plain = effect.vscode = Act::none;
    effect.uuid = {};
    // A record's own entry point sets vscode for it and the records after it.
    if (record.entrypoint && !record.synthetic) effect.entry = scan::equals(*record.entrypoint, "claude-vscode");
    if (user) {
        // A prompt adds a turn or stops the last one; escapes that are not valid make the line
        // no JSON: it changes nothing at all.
        if (!promptEffect(record, effect)) return false;
    } else if (record.stopReason && scan::equals(*record.stopReason, "end_turn")) {
        // An answer that ends its turn leaves the turn done.
        effect.plain = effect.vscode = Act::done;
    }
    return effect.entry || effect.plain != Act::none || effect.vscode != Act::none;
}

bool LineReader::isTurnRecord(const scan::Record& record, bool user) {
    if (record.sidechain || record.meta || !record.type) return false;
    if (!user && !scan::equals(*record.type, "assistant")) return false;
    if (user) {
        std::optional<scan::Text> summaryToken = record.contentText;
        if (!summaryToken && !record.items.empty()) summaryToken = record.items.front().text;
        std::optional<std::string_view> summary;
        if (record.synthetic && summaryToken) summary = unescaped(*summaryToken, summary_);
        if (ClaudeTranscript::isCompactSummary(record.compactSummary, record.compactSummarySnakeCase, record.synthetic,
                                               summary))
            return false;
    }
    return record.message && record.timestamp;
}

bool LineReader::promptEffect(const scan::Record& record, Effect& effect) {
    bool toolResult = record.toolUseResult || record.sourceToolAssistant;
    for (const auto& item : record.items) toolResult = toolResult || item.kind == ItemKind::toolResult;
    if (toolResult || !record.uuid) return true;

    auto uuid = unescaped(*record.uuid, uuid_);
    if (!uuid) return false;
    effect.uuid = *uuid;
    auto prompt = promptText(record);
    if (!prompt) return false;
    // The record's own entry point decides the cleaning; without one, the value before it.
    if (effect.entry || record.origin) {
        effect.plain = effect.vscode = promptAct(record, *prompt, effect.entry.value_or(false));
    } else {
        effect.plain = promptAct(record, *prompt, false);
        effect.vscode = promptAct(record, *prompt, true);
    }
    return true;
}

std::optional<std::string_view> LineReader::promptText(const scan::Record& record) {
    if (record.contentText) return unescaped(*record.contentText, prompt_);
    prompt_.clear();
    bool first = true;
    for (const auto& item : record.items) {
        bool isText = item.kind == ItemKind::text && item.text;
        if (!isText && item.kind != ItemKind::image) continue;
        if (!first) prompt_ += '\n';
        first = false;
        if (!isText)
            prompt_ += "[이미지]";
        else if (!unescaped(*item.text, prompt_, true))
            return std::nullopt;
    }
    return std::string_view(prompt_);
}

// One parser for the long lines the threads of a read check.
struct SharedChecker {
    std::mutex mutex;
    simdjson::dom::parser parser;
};

Status statusOf(Act act) { return act == Act::done ? Status::done : Status::stopped; }

// The records of one run of lines that may change the tracker, with what each would do, and
// what the run does to a state of the turns.
//
// Which records count depends on which are JSON, and most of the parsing it takes to know that
// is wasted on a run of many records: an answer's "end_turn" matters only while no later status
// record of its turn is valid, a prompt only while fewer than 16 later prompts are. So the run
// is worked out from its end backwards, and a record is parsed only when the outcome depends on
// it: the newest turns' prompts, the newest valid status record of each, and the entry points
// that decide how the prompts among them are cleaned. Every line the outcome depends on is
// still parsed in full, and so the outcome is the one of applying the records one by one.
class Batch {
public:
    Batch(LineReader& reader, SharedChecker* shared) : reader_(reader), shared_(shared) {}

    // Reads the candidate lines of `run` in place of those of the run before (also when that
    // one was left half read by a failure); they must stay where they are while it is resolved.
    void collect(std::string_view run);
    // Applies the run's records to `turns` and `vscode`, in the state they hold.
    template <typename Turns>
    void resolve(Turns& turns, bool& vscode);

private:
    struct Entry {
        std::string_view line;
        std::uint32_t uuidAt = 0, uuidSize = 0;  // in the line, or in `uuids_` when unescaped
        bool uuidUnescaped = false;
        std::int8_t entry = -1;  // the vscode value the record sets, -1 for none
        Act plain = Act::none, vscode = Act::none;
        std::int8_t valid = -1;      // -1: not parsed yet
        std::int32_t previous = -1;  // the nearest record before this one that sets a vscode value
        std::uint32_t stamp = 0;     // `after` holds for the resolution with this stamp
        bool after = false;          // vscode after this record (one that sets a value)

        Act act(bool v) const { return v ? vscode : plain; }
    };
    struct Found {
        std::int32_t index;
        std::optional<Status> status;  // set by the newest valid status record after the prompt
    };

    bool valid(Entry& e) {
        if (e.valid < 0) {
            bool ok;
            if (shared_ == nullptr || e.line.size() <= sharedCheckLength) {
                ok = reader_.valid(e.line);
            } else {
                std::lock_guard lock(shared_->mutex);
                ok = checked(shared_->parser, e.line);
            }
            e.valid = ok ? 1 : 0;
        }
        return e.valid == 1;
    }
    std::string_view uuid(const Entry& e) const {
        return e.uuidUnescaped ? std::string_view(uuids_).substr(e.uuidAt, e.uuidSize)
                               : e.line.substr(e.uuidAt, e.uuidSize);
    }
    bool vscodeAfter(std::int32_t k);
    std::optional<Status> segmentStatus(std::optional<Status> prior);

    // The steps of `resolve`, in its order. Applies the records one after another while there
    // are no turns; returns the first record not applied so.
    template <typename Turns>
    std::int32_t applyUntilFirstTurn(Turns& turns, bool& vscode);
    // Starts the resolution of the records from `first` on, with vscode `start` before them.
    void beginResolution(std::int32_t first, bool start);
    // Fills `found_` with the turns the records add, newest first, each with its status, until
    // 16 of them leave nothing before them that counts; `statuses_` is left with the status
    // records before the oldest. True when 16 were found.
    bool findNewestTurns();
    // Adds the found turns, oldest first.
    template <typename Turns>
    void addFound(Turns& turns);

    LineReader& reader_;
    SharedChecker* shared_;
    std::vector<Entry> entries_;
    std::string uuids_;
    std::int32_t lastEntry_ = -1;  // the last record that sets a vscode value
    // The resolution under way: the first record it works out backwards, the vscode value
    // before that record, and the first record from there on that sets another value.
    std::int32_t first_ = 0, differs_ = 0;
    bool start_ = false;
    std::uint32_t stamp_ = 0;
    std::vector<Found> found_;
    std::vector<std::pair<std::int32_t, Status>> statuses_;  // of one turn, newest first
};

void Batch::collect(std::string_view run) {
    entries_.clear();
    uuids_.clear();
    lastEntry_ = -1;
    eachCandidate(run, [this](std::string_view line) {
        Effect& effect = reader_.effect;
        if (!reader_.read(line, effect)) return;
        Entry& e = entries_.emplace_back();
        e.line = line;
        e.entry = effect.entry ? static_cast<std::int8_t>(*effect.entry) : std::int8_t{-1};
        e.plain = effect.plain;
        e.vscode = effect.vscode;
        e.previous = lastEntry_;
        if (effect.entry) lastEntry_ = static_cast<std::int32_t>(entries_.size() - 1);
        if (e.plain == Act::none && e.vscode == Act::none) return;
        // Lines are at most 32 MiB long, and so is a run's text of unescaped uuids.
        e.uuidSize = static_cast<std::uint32_t>(effect.uuid.size());
        if (effect.uuid.data() >= line.data() && effect.uuid.data() <= line.data() + line.size()) {
            e.uuidAt = static_cast<std::uint32_t>(effect.uuid.data() - line.data());
        } else {
            e.uuidAt = static_cast<std::uint32_t>(uuids_.size());
            e.uuidUnescaped = true;
            uuids_ += effect.uuid;
        }
    });
}

// The vscode value after record `k` and the records that set one before it, over the records
// of the resolution; `k` is one that sets a value, or -1. A record that is not JSON sets none,
// so the newest valid one counts, found by parsing backwards; while every record from the
// first on sets the value that held before it, nothing needs parsing.
bool Batch::vscodeAfter(std::int32_t k) {
    bool value = start_;
    std::int32_t at = k;
    for (; at >= first_; at = entries_[at].previous) {
        Entry& e = entries_[at];
        if (e.stamp == stamp_) {
            value = e.after;
            break;
        }
        if (at < differs_) break;
        if (valid(e)) {
            value = e.entry == 1;
            break;
        }
    }
    for (std::int32_t m = k; m >= first_; m = entries_[m].previous) {
        entries_[m].stamp = stamp_;
        entries_[m].after = value;
        if (m == at) break;
    }
    return value;
}

// The status the collected status records of one turn (`statuses_`) leave it with: the newest
// valid one's, else `prior`. Records that would give `prior` anyway need no parse.
std::optional<Status> Batch::segmentStatus(std::optional<Status> prior) {
    std::size_t deciding = statuses_.size();
    while (deciding > 0 && prior && statuses_[deciding - 1].second == *prior) --deciding;
    for (std::size_t i = 0; i < deciding; ++i)
        if (valid(entries_[statuses_[i].first])) return statuses_[i].second;
    return prior;
}

template <typename Turns>
void Batch::resolve(Turns& turns, bool& vscode) {
    // Without turns an interrupt marker is a prompt and "end_turn" does nothing: those records
    // cannot be worked out backwards.
    std::int32_t first = applyUntilFirstTurn(turns, vscode);
    if (first == static_cast<std::int32_t>(entries_.size())) return;
    // The rest is worked out from the vscode value it begins with.
    beginResolution(first, vscode);
    // From the newest record back, parsing only what the outcome depends on.
    bool full = findNewestTurns();
    // The status records before the first new turn concern the last turn from before.
    if (!full) {
        std::optional<Status> last = turns.last();
        if (auto status = segmentStatus(last); status && status != last) turns.setLast(*status);
    }
    // The new turns go in in file order, as one pass over the records would add them.
    addFound(turns);
    vscode = vscodeAfter(lastEntry_);
}

template <typename Turns>
std::int32_t Batch::applyUntilFirstTurn(Turns& turns, bool& vscode) {
    const auto n = static_cast<std::int32_t>(entries_.size());
    std::int32_t i = 0;
    // Each record is parsed only when it would change something.
    for (; i < n && turns.empty(); ++i) {
        Entry& e = entries_[i];
        bool v = e.entry >= 0 ? e.entry == 1 : vscode;
        Act act = e.act(v);
        if ((v == vscode && !changes(turns, act)) || !valid(e)) continue;
        vscode = v;
        apply(turns, act, uuid(e));
    }
    return i;
}

void Batch::beginResolution(std::int32_t first, bool start) {
    const auto n = static_cast<std::int32_t>(entries_.size());
    first_ = first;
    start_ = start;
    ++stamp_;
    differs_ = n;
    for (std::int32_t k = first; k < n; ++k) {
        if (entries_[k].entry >= 0 && (entries_[k].entry == 1) != start_) {
            differs_ = k;
            break;
        }
    }
}

bool Batch::findNewestTurns() {
    found_.clear();
    statuses_.clear();
    bool full = false;
    for (std::int32_t j = static_cast<std::int32_t>(entries_.size()) - 1; j >= first_ && !full; --j) {
        Entry& e = entries_[j];
        Act act = e.plain == e.vscode ? e.plain : e.act(vscodeAfter(e.previous));
        if (act == Act::done || act == Act::interrupt) {
            statuses_.emplace_back(j, statusOf(act));
        } else if (act == Act::append && valid(e)) {
            found_.push_back({j, segmentStatus(std::nullopt)});
            statuses_.clear();
            full = found_.size() == ClaudeTranscript::maxTurns;
        }
    }
    return full;
}

template <typename Turns>
void Batch::addFound(Turns& turns) {
    for (auto f = found_.rbegin(); f != found_.rend(); ++f) {
        turns.add(uuid(entries_[f->index]));
        if (f->status) turns.setLast(*f->status);
    }
}

// One stretch of a threaded read: its records applied to the four states it may begin in.
class Summary final : public Lines::Sink {
public:
    explicit Summary(Batch& batch) : batch_(batch) {}

    void lines(std::string_view run) override {
        batch_.collect(run);
        for (Branch& b : branches_) batch_.resolve(b, b.vscode);
    }

    const Branch& branch(bool vscode, bool turns) const { return branches_[(vscode ? 2 : 0) + (turns ? 1 : 0)]; }

private:
    Batch& batch_;
    std::array<Branch, 4> branches_{Branch(false, false), Branch(false, true), Branch(true, false), Branch(true, true)};
};

// The parser, scratch buffers and batch of one thread.
struct Worker {
    explicit Worker(SharedChecker* shared, std::size_t capacity = 0) : reader(capacity), batch(reader, shared) {}
    LineReader reader;
    Batch batch;
};

}  // namespace

struct ClaudeTranscript::Reader : Worker {
    Reader() : Worker(nullptr) {}
};

// What `read` hands `lines`: the tracker itself for the lines read on the calling thread,
// summaries for stretches read on worker threads. The summaries are merged into a copy of the
// tracker's state, which replaces it only when the whole read succeeded.
class ClaudeTranscript::Threaded final : public Lines::Consumer {
public:
    explicit Threaded(ClaudeTranscript& tracker) : tracker_(tracker) {}

    void reset() override { tracker_.reset(); }
    void lines(std::string_view run) override {
        Batch& batch = tracker_.reader_->batch;
        batch.collect(run);
        TurnList list(tracker_.turns, tracker_.thread_);
        batch.resolve(list, tracker_.vscode);
    }
    // The workers' parsers are made here, large enough for most lines, before any worker runs:
    // making and growing them while other threads fault pages in holds them all up.
    void begin(unsigned workers) override {
        for (unsigned i = 0; i < workers; ++i)
            workers_.push_back(std::make_unique<Worker>(&shared_, sharedCheckLength));
        turns_ = tracker_.turns;
        vscode_ = tracker_.vscode;
    }
    std::unique_ptr<Lines::Sink> stretch(unsigned worker) override {
        return std::make_unique<Summary>(workers_.at(worker)->batch);
    }
    void merge(Lines::Sink& stretch) override {
        static_cast<Summary&>(stretch).branch(vscode_, !turns_.empty()).applyTo(turns_, vscode_, tracker_.thread_);
    }
    void end(bool kept) noexcept override {
        if (kept) {
            tracker_.turns.swap(turns_);
            tracker_.vscode = vscode_;
        }
        workers_.clear();
        turns_.clear();
    }

private:
    ClaudeTranscript& tracker_;
    std::vector<std::unique_ptr<Worker>> workers_;
    SharedChecker shared_;
    std::vector<KivoTask> turns_;
    bool vscode_ = false;
};

ClaudeTranscript::ClaudeTranscript(const ombrel::Uuid& session, bool /*history*/,
                                   std::optional<std::string> /*firstLiveMessage*/)
    : session_(session), thread_(ClaudeID::thread(session)), reader_(std::make_unique<Reader>()) {}

ClaudeTranscript::~ClaudeTranscript() = default;
ClaudeTranscript::ClaudeTranscript(ClaudeTranscript&&) noexcept = default;
ClaudeTranscript& ClaudeTranscript::operator=(ClaudeTranscript&&) noexcept = default;

void ClaudeTranscript::reset() {
    vscode = false;
    turns.clear();
}

void ClaudeTranscript::consume(std::string_view line) {
    // The scan wants white space right after the line: its LF where `lines` read it.
    if (!lines.padded(line) || line.data()[line.size()] != '\n') line = reader_->reader.line.hold(line);
    step(line);
}

FileTime ClaudeTranscript::read(const std::filesystem::path& transcript) {
    Threaded threaded(*this);
    FileTime modified = lines.read(transcript, threaded);
    reader_->reader.trim();
    return modified;
}

void ClaudeTranscript::step(std::string_view line) {
    LineReader& reader = reader_->reader;
    Effect& effect = reader.effect;
    if (!reader.read(line, effect)) return;
    bool v = effect.entry.value_or(vscode);
    Act act = effect.act(v);
    TurnList list(turns, thread_);
    if ((v == vscode && !changes(list, act)) || !reader.valid(line)) return;
    vscode = v;
    apply(list, act, effect.uuid);
}

}  // namespace corvel
