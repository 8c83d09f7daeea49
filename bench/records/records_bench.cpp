// Peak memory and time of whole "claude" runs whose live session record or desktop chat record
// is large or odd, beside the same run on plain records (the floor).
//
//   records_bench [repetitions, default 9] [program, default the Corvel of this build]
//
// Every case gives the floor's reply: the good records are read and the odd ones passed over
// (a 40 MB record and a sparse 15 TiB one are refused by their size) or read and dropped (a
// record at the 1 MiB limit whose bulk is an array of empty objects, the shape that costs most
// as a parsed value). Runs of all cases alternate, so that each sees the same machine load.
// Reported per case: the median and range of the run's peak resident memory (child_peak.h) and
// of its wall time, and the memory over the floor as a multiple of the odd record's size.
#include "child_peak.h"
#include "median.h"
#include "test_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::string session = "0d3c5b4e-1f2a-4b6c-8d9e-0a1b2c3d4e5f";
const std::string chatID = "local_9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
const std::string turn = "aaaaaaaa-1111-4111-8111-111111111111";

void write(const fs::path& file, const std::string& contents) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << contents;
}

// `head` (an object's opening members, without the closing brace) padded with an array of
// empty objects to `size` bytes in all.
std::string padded(const std::string& head, std::size_t size) {
    std::string text = head + ",\"pad\":[{}";
    while (text.size() + 3 + 2 <= size) text += ",{}";
    text.append(size - 2 - text.size(), ' ');
    return text + "]}";
}

// Objects nested a few levels deep, repeated to `size` bytes: a "nested" record.
std::string nested(const std::string& head, std::size_t size) {
    const std::string unit = R"({"a":{"b":[1,{"c":{"d":[true,null,"e"]}}]}},)";
    std::string text = head + ",\"pad\":[";
    while (text.size() + unit.size() + 4 < size) text += unit;
    return text + "{}]}";
}

struct Fixture {
    testsupport::TempFolder temp{"records-bench"};
    fs::path home = temp.path();
    fs::path root, config, chats, transcript;
    std::string liveHead, chatHead;

    Fixture() {
        root = home / "claude";
        config = home / "config";
        chats = config / "Claude/claude-code-sessions";
        transcript = root / "projects/-w" / (session + ".jsonl");
        liveHead = "{\"sessionId\":\"" + session + "\",\"pid\":" + std::to_string(::getpid()) +
                   ",\"status\":\"busy\",\"entrypoint\":\"claude-desktop\",\"hostSessionId\":\"" + chatID + "\"";
        chatHead = "{\"sessionId\":\"" + chatID + "\",\"cliSessionId\":\"" + session + "\"";
        plain();
    }
    // Plain records; the transcript is missing, so a run that read both records ends there
    // with a file error.
    void plain() {
        std::error_code ec;
        fs::remove_all(root / "sessions", ec);
        fs::remove_all(chats, ec);
        write(root / "sessions/1.json", liveHead + "}");
        write(chats / "group" / (chatID + ".json"), chatHead + "}");
        fs::create_directories(transcript.parent_path());
    }
};

struct Case {
    const char* name;
    std::size_t input;                      // bytes of the odd record
    std::function<void(Fixture&)> prepare;  // from plain records
    std::vector<double> rss, ms;
    std::string reply;
};

using benchsupport::median;

}  // namespace

int main(int argc, char** argv) {
    benchsupport::childPeakLauncher(argc, argv);
    int repetitions = argc > 1 ? std::atoi(argv[1]) : 9;
    const std::string program = argc > 2 ? argv[2] : CORVEL_PATH;
    Fixture f;
    const std::size_t mib = 1 << 20;
    const std::size_t big = 40'000'000;
    std::vector<Case> cases;
    cases.push_back({"plain records (floor)", 0, [](Fixture&) {}, {}, {}, {}});
    cases.push_back({"session: 40 MB nested record beside the good one",
                     big,
                     [&](Fixture& x) { write(x.root / "sessions/2.json", nested(x.liveHead, big)); },
                     {},
                     {},
                     {}});
    cases.push_back({"session: sparse 15 TiB record beside the good one",
                     0,
                     [](Fixture& x) {
                         write(x.root / "sessions/2.json", "");
                         fs::resize_file(x.root / "sessions/2.json", std::uintmax_t{15} << 40);
                     },
                     {},
                     {},
                     {}});
    cases.push_back({"session: the good record, 1 MiB of [{},{},...]",
                     mib,
                     [&](Fixture& x) { write(x.root / "sessions/1.json", padded(x.liveHead, mib)); },
                     {},
                     {},
                     {}});
    cases.push_back({"chat: 40 MB nested record before the good one",
                     big,
                     [&](Fixture& x) { write(x.chats / "a" / (chatID + ".json"), nested(x.chatHead, big)); },
                     {},
                     {},
                     {}});
    cases.push_back({"chat: the good record, 1 MiB of [{},{},...]",
                     mib,
                     [&](Fixture& x) { write(x.chats / "group" / (chatID + ".json"), padded(x.chatHead, mib)); },
                     {},
                     {},
                     {}});

    const std::vector<std::string> env{"HOME=" + f.home.string(), "XDG_CONFIG_HOME=" + f.config.string(),
                                       "PATH=/usr/bin:/bin"};
    const std::vector<std::string> values{"claude", session, turn, f.root.string(), f.transcript.string()};
    for (int r = 0; r < repetitions; ++r) {
        for (auto& c : cases) {
            f.plain();
            c.prepare(f);
            auto run = benchsupport::childPeak(program, values, env);
            c.ms.push_back(run.wallMs);
            c.rss.push_back(run.rssMiB);
            if (r == 0) c.reply = run.out;
        }
    }

    double load[3] = {0, 0, 0};
    (void)!::getloadavg(load, 3);
    std::printf("records_bench: %s, %d runs per case, interleaved; load average %.1f %.1f %.1f\n", program.c_str(),
                repetitions, load[0], load[1], load[2]);
    const Case& floor = cases.front();
    const double floorRss = median(floor.rss), floorMs = median(floor.ms);
    std::printf("%-52s %10s %17s %12s %17s %10s\n", "case", "input MiB", "peak RSS MiB", "over floor", "wall ms",
                "x floor");
    bool sameReplies = true;
    for (const auto& c : cases) {
        auto [rssLo, rssHi] = std::minmax_element(c.rss.begin(), c.rss.end());
        auto [msLo, msHi] = std::minmax_element(c.ms.begin(), c.ms.end());
        double over = median(c.rss) - floorRss;
        std::string ratio = c.input ? std::to_string(over / (c.input / 1048576.0)).substr(0, 5) + "x in" : "-";
        std::printf("%-52s %10.2f %6.1f (%4.1f-%4.1f) %12s %6.1f (%4.1f-%4.1f) %10.2f\n", c.name, c.input / 1048576.0,
                    median(c.rss), *rssLo, *rssHi, ratio.c_str(), median(c.ms), *msLo, *msHi, median(c.ms) / floorMs);
        if (c.reply != floor.reply) sameReplies = false;
    }
    std::printf("reply of every case: %s\n", floor.reply.c_str());
    if (!sameReplies) {
        for (const auto& c : cases) std::printf("  %s: %s\n", c.name, c.reply.c_str());
        std::printf("the replies differ: a good record was passed over or an odd one read\n");
        return 1;
    }
    return 0;
}
