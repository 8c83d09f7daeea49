/*
 * Carries page requests to the worker and its answers back, and settles when the app may end.
 * request() parks an accepted reply under its id; receive() looks the id up and runs the reply
 * once. Quitting sends a close line, then waits with closing_ set until the worker agrees or
 * refuses, while fail() answers what is still pending and ends without the worker's consent.
 */
#include "base/worker_bridge.h"

#include "base/page_request.h"

#include "common/json_writer.h"
#include "common/utf8.h"

namespace kivo {

void WorkerBridge::request(const MessageFrame& frame, const std::optional<std::string>& body, PageReply reply) {
    auto refuse = [&](const char* text) { reply(std::nullopt, std::string(text)); };
    if (closing_ || finished_ || !frame.mainFrame || !frame.uri || *frame.uri != index_ || !body)
        return refuse(refusedText);
    // The worker is written to by line, so a line break in the body would turn one message into
    // two.
    if (body->find('\n') != std::string::npos || body->find('\r') != std::string::npos) return refuse(refusedText);
    auto pieces = splitBody(*body);
    if (pieces.size() != 3 || !isRequestId(pieces[0])) return refuse(badRequestText);
    std::string id(pieces[0]);
    if (responses_.contains(id)) return refuse(badRequestText);

    // Parked before the host is called, so that an answer finds its entry however soon it comes.
    responses_.emplace(id, std::move(reply));
    std::string action(pieces[1]);
    if (action == "choose-project")
        host_.chooseFolder(id, action, "작업 폴더 열기");
    else if (action == "choose-draft-folder")
        host_.chooseFolder(id, action, "이 폴더 사용");
    else
        host_.writeLine(*body);
}

void WorkerBridge::folderChosen(const std::string& id, const std::string& action,
                                const std::optional<std::string>& path) {
    // A cancelled panel still sends a line, with an empty path, because the page's reply stays
    // pending until the worker answers.
    std::string chosen = path.value_or("");
    if (!ombrel::isValidUtf8(chosen))
        chosen.clear();  // the worker protocol is UTF-8; such a folder cannot be named in it
    host_.writeLine(id + "\t" + action + "\t" + ombrel::writeJson(nlohmann::json{{"path", chosen}}));
}

void WorkerBridge::receive(const std::string& line) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) return;
    std::string id = line.substr(0, tab);
    std::string payload = line.substr(tab + 1);
    // Page ids never start with 0, which leaves "0" free for the quit handshake.
    if (id == "0" && closing_) {
        if (payload == "close") {
            finished_ = true;
            requestTerminate();
        } else {
            service_.cancelRestart();
            closing_ = false;
            host_.showQuitRefused();
        }
        return;
    }
    auto entry = responses_.find(id);
    if (entry == responses_.end()) return;
    PageReply reply = std::move(entry->second);
    // Erased before it runs, so the reply may start a new request, even under the same id.
    responses_.erase(entry);
    reply(nlohmann::json(std::move(payload)), std::nullopt);
}

void WorkerBridge::fail() {
    if (finished_) return;
    service_.cancelRestart();
    finished_ = true;
    auto pending = std::move(responses_);
    responses_.clear();
    // finished_ is already set, so a request made from one of these replies is refused.
    for (auto& [id, reply] : pending) reply(std::nullopt, std::string(disconnectedText));
    failureShown_ = true;
    host_.showFailure([this] {
        failureShown_ = false;
        requestTerminate();
    });
}

bool WorkerBridge::shouldTerminate() {
    if (finished_) return true;
    if (!host_.workerRunning()) return true;
    if (!closing_) {
        closing_ = true;
        host_.writeLine(quitRequestLine);
    }
    return false;
}

void WorkerBridge::requestTerminate() {
    if (ended_ || failureShown_) return;  // already ending, or the failure alert ends the app when dismissed
    if (!shouldTerminate()) return;
    ended_ = true;
    willTerminate();
    host_.quitNow();
}

void WorkerBridge::willTerminate() {
    host_.closeWorkerInput();
    service_.finishRestart();
}

}  // namespace kivo
