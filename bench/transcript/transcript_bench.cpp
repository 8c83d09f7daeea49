// Speed and memory of the "claude" transcript check: a fresh tracker reading a transcript
// through its line reader, as one run of the command tool does, beside `cat FILE > /dev/null`
// on the same file in the same run.
//
//   transcript_bench [runs]      (default 9 runs of each command)
//
// It generates transcripts into a temporary folder and reports, each figure as the median with
// the range of its runs:
//   - 256 MiB and 1 GiB of realistic records (prompts, long assistant texts, tool results, base64
//     images, API request lines): a child process that reads the file with a fresh tracker
//     against `cat` (both started the same way, in turn, the page cache warm), as a ratio of
//     each pair of runs; and the same reader kept to the calling thread, for comparison;
//   - mixes of short lines (100M "\r\n" lines, 50M one-byte lines, 2M short prompt and
//     answer records that all change the turns): the child's rate in GB/s, and `cat`'s;
//   - 8 to 64 MiB of realistic records, and 8 and 20 MB of the short records, as the tool reads
//     them (threads from 24 MiB, or part-way when the calling thread's rate says they pay),
//     on threads from the start, and on the calling thread only: where threads start to pay;
//   - that a second read after an append reads only the appended bytes;
//   - the peak resident memory of a fresh process reading the 1 GiB transcript, with and
//     without threads (getrusage in that child).
// The child mode `transcript_bench --read FILE [threads [least]]` reads one file and prints its
// turn count; `transcript_bench --generate FILE MiB` only writes a transcript.
#include "core/claude_transcript.h"
#include "common/spawn_owners.h"
#include "test_files.h"

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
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
            record(out, "user",
                   R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                           base64(60'000 + pick(900'000)) + R"("}},{"type":"text","text":")" + prompt + R"("}]})");
        } else {
            record(out, "user", R"({"role":"user","content":")" + prompt + R"("})");
        }
        int rounds = 1 + static_cast<int>(pick(5));
        for (int i = 0; i < rounds; ++i) {
            apiRequest(out);
            assistant(out, prose(2'000 + pick(30'000)), "null");
            out += R"({"parentUuid":")" + uuid() +
                   R"(","isSidechain":false,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" +
                   std::to_string(pick(1'000'000)) + R"(","type":"tool_result","content":")" +
                   code(4'000 + pick(120'000)) + R"("}]},"uuid":")" + uuid() +
                   R"(","timestamp":"2025-09-01T10:00:00.000Z","toolUseResult":{"stdout":")" +
                   code(1'000 + pick(20'000)) + R"(","stderr":"","interrupted":false}})" + "\n";
        }
        assistant(out, prose(500 + pick(8'000)), R"("end_turn")");
        if (pick(4) == 0)
            out += R"({"type":"prompt_suggestion","suggestion":")" + prose(80) + R"(","sessionId":")" +
                   session.lower() + "\"}\n";
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    std::string uuid() { return ombrel::Uuid::random().lower(); }

    void record(std::string& out, const char* type, const std::string& message) {
        out += R"({"parentUuid":")" + uuid() +
               R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/project","sessionId":")" +
               session.lower() + R"(","version":"1.0.98","gitBranch":"main","entrypoint":"claude-desktop","type":")" +
               type + R"(","message":)" + message + R"(,"uuid":")" + uuid() +
               R"(","timestamp":"2025-09-01T10:00:00.000Z"})" + "\n";
    }

    void assistant(std::string& out, const std::string& text, const char* stopReason) {
        record(out, "assistant",
               R"({"id":"msg_01)" + std::to_string(pick(1'000'000'000)) +
                       R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{"type":"text","text":")" +
                       text +
                       R"("},{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"ls -la","description":"List"}}],"stop_reason":)" +
                       stopReason +
                       R"(,"stop_sequence":null,"usage":{"input_tokens":4,"cache_creation_input_tokens":1200,"cache_read_input_tokens":15000,"output_tokens":300}})");
    }

    void apiRequest(std::string& out) {
        out += R"({"type":"api-request-start","requestId":"req_)" + std::to_string(pick(1'000'000)) +
               R"(","body":{"messages":[{"role":"user","content":")" + prose(20'000 + pick(150'000)) + "\"}]}}\n";
    }

    // Text with the escapes a JSON writer gives prose: line feeds, quotes, the odd non-ASCII word.
    std::string prose(std::size_t length) {
        static const char* words[] = {"the",  "function", "returns", "a",      "value",          "when",
                                      "file", "is",       "read",    "\\n\\n", "\\\"quoted\\\"", "변경",
                                      "사항", "tests",    "pass",    "—",      "build",          "ok."};
        std::string s;
        while (s.size() < length) {
            s += words[pick(std::size(words))];
            s += ' ';
        }
        return s;
    }

    std::string code(std::size_t length) {
        static const char* lines[] = {"int main() {\\n",
                                      "    return 0;\\n",
                                      "}\\n",
                                      "\\tif (x \\u003c 3) {\\n",
                                      "drwxr-xr-x  4 dev dev 4096 Sep  1 10:00 src\\n",
                                      "// \\\"comment\\\"\\n"};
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

// Files of one short line repeated.
void repeat(const fs::path& file, std::string_view line, std::size_t count) {
    std::string block;
    for (std::size_t i = 0; i < 65536; ++i) block += line;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::size_t done = 0; done < count; done += 65536) {
        std::size_t n = std::min<std::size_t>(65536, count - done);
        out.write(block.data(), static_cast<std::streamsize>(n * line.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Short records of ~93 bytes, every one of which changes the turns: a prompt, then its answer.
void shortRecords(const fs::path& file, std::size_t pairs) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string block;
    for (std::size_t i = 0; i < pairs; ++i) {
        block += R"({"type":"user","uuid":"p)" + std::to_string(i) +
                 R"(","timestamp":"t","message":{"role":"user","content":"look at this"}})"
                 "\n"
                 R"({"type":"assistant","timestamp":"t","message":{"stop_reason":"end_turn","content":[]}})"
                 "\n";
        if (block.size() > (1u << 20)) {
            out << block;
            block.clear();
        }
    }
    out << block;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Starts a program with its standard output on /dev/null and waits for it: its wall time.
double timed(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ombrel::SpawnFileActions actions;
    actions.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
    auto start = Clock::now();
    pid_t pid;
    int rc = ombrel::spawnProcess(pid, argv[0], actions, nullptr, argv.data(), environ);
    if (rc != 0) throw std::runtime_error("cannot start " + arguments[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");
    double wall = seconds(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(arguments[0] + " failed");
    return wall;
}

// Median, least and most of a set of figures.
struct Spread {
    double median, least, most;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

std::string self() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw std::runtime_error("cannot find this program");
    return std::string(path, static_cast<std::size_t>(length));
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Runs the reader child and `cat` in turn, `runs` times each; prints both and their ratio.
// `least`: the reader splits reads of at least this many bytes over threads.
void sideBySide(const fs::path& file, int runs, const std::string& threads, const std::string& label,
                const std::string& least = std::to_string(corvel::Lines::Split().least)) {
    const double size = static_cast<double>(fs::file_size(file));
    const std::string cat = "/bin/cat";
    timed({cat, file.string()});  // the page cache is warm from here on
    std::vector<double> reader, floor, ratio;
    for (int i = 0; i < runs; ++i) {
        reader.push_back(timed({self(), "--read", file.string(), threads, least}));
        floor.push_back(timed({cat, file.string()}));
        ratio.push_back(reader.back() / floor.back());
    }
    auto r = spread(reader), c = spread(floor), q = spread(ratio);
    std::printf(
            "  %-34s %7.4f s [%.4f-%.4f] %5.2f GB/s   cat %7.4f s [%.4f-%.4f] %5.2f GB/s   ratio %.2fx [%.2f-%.2f]\n",
            label.c_str(), r.median, r.least, r.most, size / r.median / 1e9, c.median, c.least, c.most,
            size / c.median / 1e9, q.median, q.least, q.most);
    std::fflush(stdout);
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

int readOnly(const char* file, const char* threads, const char* least) {
    corvel::ClaudeTranscript transcript(session);
    if (threads != nullptr) transcript.lines.split.threads = static_cast<unsigned>(std::stoul(threads));
    if (least != nullptr) transcript.lines.split.least = std::stoull(least);
    transcript.read(file);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%zu turns, last %s; peak resident memory %.1f MiB\n", transcript.turns.size(),
                transcript.turns.empty() ? "-" : transcript.turns.back().status.c_str(),
                static_cast<double>(usage.ru_maxrss) / 1024);
    return 0;
}

// Peak memory of a fresh process: started by a shell that forks it, so that its peak starts
// from a small process and not from this one's (a process started directly from here would
// inherit this one's peak).
void peakMemory(const fs::path& file, const char* threads, const char* label) {
    std::string command = "'" + self() + "' --read '" + file.string() + "' " + threads + "; exit $?";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start the reader");
    char line[512] = {0};
    if (std::fgets(line, sizeof line, pipe) == nullptr) line[0] = 0;
    if (pclose(pipe) != 0) throw std::runtime_error("the reader failed");
    std::printf("  %-34s %s", label, line);
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc >= 3 && argc <= 5 && std::string(argv[1]) == "--read")
        return readOnly(argv[2], argc >= 4 ? argv[3] : nullptr, argc == 5 ? argv[4] : nullptr);
    if (argc == 4 && std::string(argv[1]) == "--generate") {
        generate(argv[2], std::stoul(argv[3]) << 20, 1);
        return 0;
    }
    const int runs = argc > 1 ? std::stoi(argv[1]) : 9;
    const std::string threads = std::to_string(corvel::Lines::defaultSplit().threads);

    testsupport::TempFolder temp("transcript-bench");
    fs::path folder = temp.path();
    std::printf("simdjson implementation: %s; reader threads: %s; %d runs of each; load average %s\n",
                simdjson::get_active_implementation()->name().c_str(), threads.c_str(), runs, loadAverage().c_str());

    std::printf("realistic transcripts: a fresh reader process against cat, in turn, page cache warm\n");
    for (std::size_t mib : {256u, 1024u}) {
        fs::path file = folder / (session.lower() + ".jsonl");
        generate(file, mib << 20, static_cast<unsigned>(mib));
        std::string label = std::to_string(mib) + " MiB";
        sideBySide(file, runs, threads, label + ", " + threads + " threads");
        sideBySide(file, runs, "1", label + ", calling thread only");
        if (mib == 1024) {
            std::printf(
                    "peak resident memory of a fresh process reading 1 GiB (line limit %zu MiB, image line limit %zu "
                    "MiB):\n",
                    corvel::Lines::lineLimit >> 20, corvel::Lines::imageLineLimit >> 20);
            peakMemory(file, threads.c_str(), (threads + " threads:").c_str());
            peakMemory(file, "1", "calling thread only:");
        }
        fs::remove(file);
    }

    const corvel::Lines::Split split;
    std::printf(
            "where threads pay (the reader reads %llu MiB and more on %s threads; less begins on the calling "
            "thread, and the rest goes to threads when it would take more than %lld ms there):\n",
            static_cast<unsigned long long>(split.least >> 20), threads.c_str(),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(split.budget).count()));
    auto threadsPay = [&](const fs::path& file, const std::string& label) {
        sideBySide(file, runs, threads, label + ", as the tool reads it");
        sideBySide(file, runs, threads, label + ", " + threads + " threads at once", "0");
        sideBySide(file, runs, "1", label + ", calling thread only");
        fs::remove(file);
    };
    for (std::size_t mib : {8u, 16u, 32u, 64u}) {
        fs::path file = folder / "small.jsonl";
        generate(file, mib << 20, static_cast<unsigned>(mib));
        threadsPay(file, std::to_string(mib) + " MiB");
    }
    for (std::size_t mb : {8u, 20u}) {
        fs::path file = folder / "short.jsonl";
        shortRecords(file, mb * 1'000'000 / 187);
        threadsPay(file, std::to_string(mb) + " MB of short prompt and answer records");
    }

    std::printf("short lines: the reader process's rate, and cat's\n");
    struct Mix {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Mix mixes[] = {
            {"100M \"\\r\\n\" lines", [](const fs::path& f) { repeat(f, "\r\n", 100'000'000); }},
            {"50M one-byte lines \"{\"", [](const fs::path& f) { repeat(f, "{\n", 50'000'000); }},
            {"2M prompt and answer records", [](const fs::path& f) { shortRecords(f, 1'000'000); }},
    };
    for (const auto& mix : mixes) {
        fs::path file = folder / "short.jsonl";
        mix.make(file);
        sideBySide(file, runs, threads, std::string(mix.name) + ", " + threads + " threads");
        sideBySide(file, runs, "1", std::string(mix.name) + ", calling thread only");
        fs::remove(file);
    }

    // A second read after an append reads only the appended bytes.
    {
        fs::path file = folder / "append.jsonl";
        generate(file, 64u << 20, 5);
        corvel::ClaudeTranscript transcript(session);
        transcript.read(file);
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
        auto start = Clock::now();
        transcript.read(file);
        double took = seconds(start);
        long long rchar = readBytes() - rcharBefore - ownCost;
        std::printf(
                "append of %zu bytes to 64 MiB: offset %llu -> %llu, read(2) took %lld bytes, %.6f s; last turn %s\n",
                more.size(), static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(transcript.lines.offset()), rchar, took,
                transcript.turns.back().status.c_str());
    }
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "transcript_bench: %s\n", e.what());
    return 1;
}
