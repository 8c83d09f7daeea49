// libFuzzer over the window app's handling of outside input: page message
// bodies, worker output, page file URLs, navigation URLs and the JSON text of
// page strings.
#include "common/json_writer.h"
#include "base/kivo_files.h"
#include "base/navigation.h"
#include "base/page_request.h"
#include "base/page_text.h"
#include "common/utf8.h"
#include "base/worker_bridge.h"
#include "base/worker_lines.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct NullHost : kivo::BridgeHost {
    void writeLine(std::string line) override {
        if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
            std::abort();  // a line to the worker never carries a line break
    }
    bool workerRunning() override { return true; }
    void chooseFolder(const std::string&, const std::string&, const std::string&) override {}
    void showQuitRefused() override {}
    void showFailure(std::function<void()> dismissed) override { dismissed(); }
    void closeWorkerInput() override {}
    void quitNow() override {}
};

struct NullService : kivo::KivoServiceHooks {
    void receive(const kivo::MessageFrame&, const nlohmann::json&, kivo::PageReply) override {}
    void cancelRestart() override {}
    void finishRestart() override {}
};

const std::filesystem::path& pageRoot() {
    static const std::filesystem::path root = [] {
        auto base = std::filesystem::temp_directory_path() / "kivo-fuzz-page";
        std::filesystem::create_directories(base / "Kivo" / "css");
        std::ofstream(base / "Kivo" / "index.html") << "index";
        std::ofstream(base / "Kivo" / "css" / "app.css") << "css";
        std::ofstream(base / "outside.txt") << "outside";
        std::error_code ignored;
        std::filesystem::create_symlink(base / "outside.txt", base / "Kivo" / "out.txt", ignored);
        return base / "Kivo";
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {  // page bodies, then worker lines, through the bridge's rules
            NullHost host;
            NullService service;
            kivo::WorkerBridge bridge(host, service);
            int answers = 0;
            auto count = [&](std::optional<nlohmann::json>, std::optional<std::string>) { ++answers; };
            bridge.request({true, "ombrel://atelier/index.html"}, input, count);
            auto pieces = kivo::splitBody(input);
            if (pieces.size() > 3) std::abort();
            bridge.receive(ombrel::decodeUtf8Lossy(input));
            bridge.fail();
            if (answers != 1 || bridge.pending() != 0) std::abort();  // every message is answered exactly once
            break;
        }
        case 1: {  // worker output in pieces: every line comes out as valid UTF-8
            kivo::LineBuffer buffer;
            std::vector<std::string> lines;
            std::size_t step = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 7;
            for (std::size_t i = 0; i < input.size(); i += step)
                buffer.append(std::string_view(input).substr(i, step), lines);
            for (const auto& line : lines)
                if (!ombrel::isValidUtf8(line) || line.find('\n') != std::string::npos) std::abort();
            break;
        }
        case 2: {  // page file URLs never serve the file outside the folder
            kivo::KivoFiles files(pageRoot());
            auto served = files.serve("ombrel://atelier/" + input);
            if (auto* file = std::get_if<kivo::ServedFile>(&served))
                if (std::string(file->data->data(), file->data->size()) == "outside") std::abort();
            break;
        }
        case 3: {  // navigation URLs
            for (auto type : {kivo::NavigationType::linkActivated, kivo::NavigationType::other}) {
                auto decision = kivo::decideNavigation({type, input, true, true}, "ombrel://atelier/index.html");
                if (decision.reveal && !decision.reveal->starts_with('/')) std::abort();
                if (decision.allow && input != "ombrel://atelier/index.html") std::abort();
            }
            break;
        }
        case 4: {  // page strings as JSON text: never cut, always UTF-8, lone surrogates only replaced
            bool utf8 = ombrel::isValidUtf8(input);
            if (auto text = kivo::jsonStringText(input); text && utf8 && !ombrel::isValidUtf8(*text)) std::abort();
            std::string fixed = kivo::withoutLoneSurrogates(input);
            if (kivo::withoutLoneSurrogates(fixed) != fixed) std::abort();
            // Valid JSON holds no lone surrogate: nothing to replace.  (The parser
            // ends its text at a NUL byte, so such input proves nothing.)
            if (input.find('\0') == std::string::npos && !nlohmann::json::parse(input, nullptr, false).is_discarded() &&
                fixed != input)
                std::abort();
            if (utf8) {  // any text written as a JSON string comes back unchanged
                std::string literal = nlohmann::json(input).dump();
                if (kivo::jsonStringText(literal) != input) std::abort();
            }
            break;
        }
    }
    return 0;
}
