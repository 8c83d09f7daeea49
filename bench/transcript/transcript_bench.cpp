// Throughput and memory of the turn tracker fed by its line reader.
//
//   transcript_bench [MiB] [memory-MiB]
//
// Generates a transcript of realistic records (prompts, long assistant texts, tool results,
// base64 images, API request lines) into a temporary file, then reports:
//   - the tracker's read rate and its time against `cat FILE > /dev/null` on the same file,
//   - that a second read after an append reads only the appended bytes,
//   - the peak resident memory of a fresh process reading a transcript of memory-MiB
//     (default 1024), measured with getrusage on that child.
// The child mode `transcript_bench --read FILE` reads one file and prints its turn count;
// `transcript_bench --generate FILE MiB` only writes a transcript.
#include "claude_transcript.h"

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const ombrel::Uuid session = *ombrel::Uuid::parse("5c0375b4-57a5-4f26-b12d-d022ee4e51b7");

class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    // Appends records to `out` until it holds at least `bytes` bytes.
    void fill(std::string& out, std::size_t bytes) {
        while (out.size() < bytes) turn(out);
    }

    // One conversation turn: a prompt (sometimes with an image), then a few rounds of API
    // request, assistant text and tool use, tool result, and a final assistant answer.
    void turn(std::string& out) {
        std::string prompt = prose(200 + pick(1800));
        if (pick(8) == 0) {
            record(out, "user", R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                                    base64(60'000 + pick(900'000)) + R"("}},{"type":"text","text":")" + prompt + R"("}]})");
        } else {
            record(out, "user", R"({"role":"user","content":")" + prompt + R"("})");
        }
        int rounds = 1 + static_cast<int>(pick(5));
        for (int i = 0; i < rounds; ++i) {
            apiRequest(out);
            assistant(out, prose(2'000 + pick(30'000)), "null");
            out += R"({"parentUuid":")" + uuid() + R"(","isSidechain":false,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" +
                   std::to_string(pick(1'000'000)) + R"(","type":"tool_result","content":")" + code(4'000 + pick(120'000)) +
                   R"("}]},"uuid":")" + uuid() + R"(","timestamp":"2025-09-01T10:00:00.000Z","toolUseResult":{"stdout":")" +
                   code(1'000 + pick(20'000)) + R"(","stderr":"","interrupted":false}})" + "\n";
        }
        assistant(out, prose(500 + pick(8'000)), R"("end_turn")");
        if (pick(4) == 0)
            out += R"({"type":"prompt_suggestion","suggestion":")" + prose(80) + R"(","sessionId":")" + session.lower() + "\"}\n";
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    std::string uuid() { return ombrel::Uuid::random().lower(); }

    void record(std::string& out, const char* type, const std::string& message) {
        out += R"({"parentUuid":")" + uuid() + R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/project","sessionId":")" +
               session.lower() + R"(","version":"1.0.98","gitBranch":"main","entrypoint":"claude-desktop","type":")" + type +
               R"(","message":)" + message + R"(,"uuid":")" + uuid() + R"(","timestamp":"2025-09-01T10:00:00.000Z"})" + "\n";
    }

    void assistant(std::string& out, const std::string& text, const char* stopReason) {
        record(out, "assistant",
               R"({"id":"msg_01)" + std::to_string(pick(1'000'000'000)) +
                   R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{"type":"text","text":")" +
                   text + R"("},{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"ls -la","description":"List"}}],"stop_reason":)" +
                   stopReason + R"(,"stop_sequence":null,"usage":{"input_tokens":4,"cache_creation_input_tokens":1200,"cache_read_input_tokens":15000,"output_tokens":300}})");
    }

    void apiRequest(std::string& out) {
        out += R"({"type":"api-request-start","requestId":"req_)" + std::to_string(pick(1'000'000)) + R"(","body":{"messages":[{"role":"user","content":")" +
               prose(20'000 + pick(150'000)) + "\"}]}}\n";
    }

    // Text with the escapes a JSON writer gives prose: line feeds, quotes, the odd non-ASCII word.
    std::string prose(std::size_t length) {
        static const char* words[] = {"the", "function", "returns", "a", "value", "when", "file", "is", "read",
                                      "\\n\\n", "\\\"quoted\\\"", "변경", "사항", "tests", "pass", "—", "build", "ok."};
        std::string s;
        while (s.size() < length) {
            s += words[pick(std::size(words))];
            s += ' ';
        }
        return s;
    }

    std::string code(std::size_t length) {
        static const char* lines[] = {"int main() {\\n", "    return 0;\\n", "}\\n", "\\tif (x \\u003c 3) {\\n",
                                      "drwxr-xr-x  4 dev dev 4096 Sep  1 10:00 src\\n", "// \\\"comment\\\"\\n"};
        std::string s;
        while (s.size() < length) s += lines[pick(std::size(lines))];
        return s;
    }

    std::string base64(std::size_t length) {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s(length / 4 * 4, 'A');
        for (char& c : s) c = alphabet[random_() & 63];
        return s;
    }

    std::mt19937_64 random_;
};

void generate(const fs::path& file, std::size_t bytes, unsigned seed) {
    Generator generator(seed);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string block;
    std::size_t written = 0;
    while (written < bytes) {
        block.clear();
        generator.fill(block, std::min<std::size_t>(bytes - written, 64u << 20));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        written += block.size();
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

struct Child {
    double seconds;
    int status;
};

Child run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");
    return {std::chrono::duration<double>(Clock::now() - start).count(), status};
}

double catSeconds(const fs::path& file) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) best = std::min(best, run({"/bin/sh", "-c", "cat '" + file.string() + "' > /dev/null"}).seconds);
    return best;
}

// Bytes this process has asked read(2) for so far.
long long readBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

struct Reading {
    double seconds;
    std::size_t lines, bytes;
};

Reading track(corvel::ClaudeTranscript& transcript, const fs::path& file) {
    Reading r{0, 0, 0};
    auto start = Clock::now();
    transcript.lines.read(
        file, [&] { transcript.reset(); },
        [&](std::string_view line) {
            ++r.lines;
            r.bytes += line.size() + 1;
            transcript.consume(line);
        });
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

int readOnly(const char* file) {
    corvel::ClaudeTranscript transcript(session);
    auto r = track(transcript, file);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("child: %zu lines, %zu turns, last %s; peak resident memory %.1f MiB\n", r.lines,
                transcript.turns.size(), transcript.turns.empty() ? "-" : transcript.turns.back().status.c_str(),
                static_cast<double>(usage.ru_maxrss) / 1024);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--read") return readOnly(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--generate") {
        generate(argv[2], std::stoul(argv[3]) << 20, 1);
        return 0;
    }
    std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    std::size_t memoryMib = argc > 2 ? std::stoul(argv[2]) : 1024;

    char folderName[] = "/tmp/transcript-bench-XXXXXX";
    if (!mkdtemp(folderName)) return 1;
    fs::path folder = folderName;
    fs::path file = folder / (session.lower() + ".jsonl");
    std::printf("simdjson implementation: %s\n", simdjson::get_active_implementation()->name().c_str());

    generate(file, mib << 20, 1);
    double size = static_cast<double>(fs::file_size(file));
    std::printf("transcript: %.1f MiB\n", size / (1 << 20));

    double cat = catSeconds(file);
    Reading best{1e9, 0, 0};
    std::size_t turns = 0;
    for (int i = 0; i < 5; ++i) {
        corvel::ClaudeTranscript transcript(session);
        auto r = track(transcript, file);
        if (r.seconds < best.seconds) best = r;
        turns = transcript.turns.size();
    }
    std::printf("cat FILE > /dev/null: %.4f s (%.2f GB/s)\n", cat, size / cat / 1e9);
    std::printf("tracker + line reader: %.4f s (%.2f GB/s), %zu lines, %zu turns kept\n", best.seconds,
                size / best.seconds / 1e9, best.lines, turns);
    std::printf("tracker / cat: %.2fx\n", best.seconds / cat);

    // A second read after an append reads only the appended bytes.
    {
        corvel::ClaudeTranscript transcript(session);
        track(transcript, file);
        std::string more;
        Generator(2).turn(more);
        {
            std::ofstream out(file, std::ios::binary | std::ios::app);
            out << more;
        }
        auto before = transcript.lines.offset();
        long long probe = readBytes();
        long long ownCost = readBytes() - probe;  // reading /proc/self/io counts too
        long long rcharBefore = readBytes();
        auto second = track(transcript, file);
        long long rchar = readBytes() - rcharBefore - ownCost;
        std::printf("append of %zu bytes: second read handed over %zu bytes in %zu lines, offset %llu -> %llu, "
                    "read(2) took %lld bytes, %.6f s; last turn %s\n",
                    more.size(), second.bytes, second.lines, static_cast<unsigned long long>(before),
                    static_cast<unsigned long long>(transcript.lines.offset()), rchar, second.seconds,
                    transcript.turns.back().status.c_str());
    }
    fs::remove(file);

    // Peak memory of a fresh process reading a large transcript.
    fs::path large = folder / "large.jsonl";
    generate(large, memoryMib << 20, 3);
    // Started by a shell that forks it, so that its peak starts from a small process and not
    // from this one's (a process started directly from here would inherit this one's peak).
    std::printf("reading %.1f MiB in a fresh process (line limit %zu MiB, image line limit %zu MiB):\n",
                static_cast<double>(fs::file_size(large)) / (1 << 20), corvel::Lines::lineLimit >> 20,
                corvel::Lines::imageLineLimit >> 20);
    std::fflush(stdout);
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = 0;
    auto child = run({"/bin/sh", "-c", std::string("'") + self + "' --read '" + large.string() + "'; exit $?"});
    fs::remove_all(folder);
    return child.status == 0 ? 0 : 1;
}
