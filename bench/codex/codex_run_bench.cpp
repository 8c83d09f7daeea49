// Cost of a whole "codex" run (start, connect, handshake, interrupt, reply) over a run of the
// same binary that stops at the command-line check, both run side by side in one process; and
// the peak memory and time of runs that receive frames of the largest size.
//
//   codex_bench [--corvel=PATH] [benchmark options]   (PATH: another build to measure)
#include "child_peak.h"
#include "common/json_writer.h"
#include "median.h"
#include "run_program.h"
#include "test_files.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool readExactly(int fd, char* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, out + done, count - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A frame body of exactly `size` bytes: `head` (an object's text, or empty for a bare array)
// with an array of empty objects added, the shape that costs most as a parsed value.
std::string padded(const std::string& head, std::size_t size) {
    std::string text = head.empty() ? "[{}" : "{\"pad\":[{}";
    std::string tail = head.empty() ? "]" : "]," + head.substr(1);
    while (text.size() + 3 + tail.size() <= size) text += ",{}";
    text.append(size - tail.size() - text.size(), ' ');
    return text + tail;
}

bool readFrame(int fd, json& out) {
    unsigned char header[4];
    if (!readExactly(fd, reinterpret_cast<char*>(header), 4)) return false;
    std::uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    std::string body(length, '\0');
    if (!readExactly(fd, body.data(), length)) return false;
    out = json::parse(body);
    return true;
}

void sendBody(int fd, const std::string& body) {
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    frame += body;
    std::size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void sendFrame(int fd, const json& object) { sendBody(fd, ombrel::writeJson(object)); }

// A fake Codex app that answers every client: handshake, then the interrupt. Before the
// interrupt's response it may send `arrays` frames of `frameSize` bytes that are bare arrays,
// and it may pad the response itself to `frameSize` bytes.
class FakeApp {
public:
    explicit FakeApp(int arrays = 0, bool paddedResponse = false, std::size_t frameSize = 67'108'864)
        : paddedResponse_(paddedResponse), frameSize_(frameSize) {
        if (arrays > 0) array_ = padded("", frameSize);
        arrays_ = arrays;
        fs::create_directory(root_ / "ipc");
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = (root_ / "ipc" / "ipc.sock").string();
        std::memcpy(address.sun_path, path.data(), path.size());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("listen");
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeApp() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    const fs::path& root() const { return root_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) < 1) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            json request;
            for (int step = 0; step < 3 && readFrame(fd, request); ++step) {
                json answer = {{"type", "response"},
                               {"requestId", request["requestId"]},
                               {"method", request["method"]},
                               {"resultType", "success"}};
                if (step == 0) answer["result"] = {{"clientId", "client-1"}};
                if (step == 1) answer["handledByClientId"] = "owner-1";
                if (step == 2) {
                    answer["handledByClientId"] = request["targetClientId"];
                    answer["result"] = {{"ok", true}, {"interruptedTurnId", request["params"]["expectedTurnId"]}};
                    for (int i = 0; i < arrays_; ++i) sendBody(fd, array_);
                    if (paddedResponse_) {
                        sendBody(fd, padded(ombrel::writeJson(answer), frameSize_));
                        continue;
                    }
                }
                sendFrame(fd, answer);
            }
            ::close(fd);
        }
    }

    bool paddedResponse_;
    std::size_t frameSize_;
    int arrays_ = 0;
    std::string array_;
    // In /tmp itself, whatever TMPDIR says: the socket path must fit in an address.
    testsupport::TempFolder temp_{"codex-bench", "/tmp"};
    fs::path root_ = temp_.path();
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs Corvel with these values and returns its standard output; `cpu` receives the child's
// user and system time in microseconds.
// The program run: the Corvel of this build, or the one given with --corvel=PATH.
std::string corvel = CORVEL_PATH;

std::string runCorvel(const std::vector<std::string>& values, double& cpu) {
    auto run = testsupport::runProgram(corvel, values);
    cpu = run.cpuMicroseconds();
    return run.out;
}

const std::string thread = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string turn = "11111111-2222-4333-8444-555555555555";

using benchsupport::median;

// The two runs alternate, so that both see the same machine load; the medians of each and
// of the pairwise differences are reported as counters, in microseconds of real time and of
// the child's CPU time (the latter barely moves with the load of a shared machine).
void SideBySide(benchmark::State& state) {
    FakeApp app;
    using Clock = std::chrono::steady_clock;
    std::vector<double> check, whole, extra, checkCpu, wholeCpu, extraCpu;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // Four values instead of five: the run ends at the first check.
        double cpuA = 0, cpuB = 0;
        std::string stale = runCorvel({"codex", thread, turn, "/tmp"}, cpuA);
        auto t1 = Clock::now();
        std::string reply = runCorvel({"codex", thread, turn, app.root().string(), ""}, cpuB);
        auto t2 = Clock::now();
        if (stale.find("\"error\"") == std::string::npos || reply.find("\"message\"") == std::string::npos) {
            state.SkipWithError(("unexpected reply: " + stale + " / " + reply).c_str());
            break;
        }
        double a = std::chrono::duration<double, std::micro>(t1 - t0).count();
        double b = std::chrono::duration<double, std::micro>(t2 - t1).count();
        check.push_back(a);
        whole.push_back(b);
        extra.push_back(b - a);
        checkCpu.push_back(cpuA);
        wholeCpu.push_back(cpuB);
        extraCpu.push_back(cpuB - cpuA);
    }
    state.counters["check_us"] = median(check);
    state.counters["codex_us"] = median(whole);
    state.counters["extra_us"] = median(extra);
    state.counters["check_cpu_us"] = median(checkCpu);
    state.counters["codex_cpu_us"] = median(wholeCpu);
    state.counters["extra_cpu_us"] = median(extraCpu);
}

// Peak memory and time of a "codex" run that receives frames of 64 MiB, the largest there are:
// argument 0 sends three bare arrays of empty objects before the response, argument 1 pads the
// response itself to 64 MiB. Beside each, a run on the plain fake app (the floor); the memory
// over the floor is reported as a multiple of one frame, the time as a multiple of the floor's.
void LargestFrames(benchmark::State& state) {
    const bool arrays = state.range(0) == 0;
    FakeApp plain;
    FakeApp large(arrays ? 3 : 0, !arrays);
    std::vector<double> floorRss, rss, floorMs, ms;
    for (auto _ : state) {
        auto floor = benchsupport::childPeak(corvel, {"codex", thread, turn, plain.root().string(), ""});
        auto run = benchsupport::childPeak(corvel, {"codex", thread, turn, large.root().string(), ""});
        if (floor.out != run.out || run.out.find("\"message\"") == std::string::npos) {
            state.SkipWithError(("unexpected reply: " + floor.out + " / " + run.out).c_str());
            break;
        }
        floorRss.push_back(floor.rssMiB);
        rss.push_back(run.rssMiB);
        floorMs.push_back(floor.wallMs);
        ms.push_back(run.wallMs);
    }
    state.counters["floor_rss_mib"] = median(floorRss);
    state.counters["rss_mib"] = median(rss);
    state.counters["over_floor_per_frame"] = (median(rss) - median(floorRss)) / 64.0;
    state.counters["floor_ms"] = median(floorMs);
    state.counters["run_ms"] = median(ms);
    state.counters["x_floor_time"] = median(ms) / median(floorMs);
}

}  // namespace

BENCHMARK(SideBySide)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(LargestFrames)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(7);

int main(int argc, char** argv) {
    benchsupport::childPeakLauncher(argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!arg.starts_with("--corvel=")) continue;
        corvel = std::string(arg.substr(9));
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        break;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
