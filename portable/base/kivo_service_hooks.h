// What the window and the worker bridge need from the support service.
//
// The shell owns the web view; for each "kivoService" script message it hands
// the service the frame the message came from, the body as a JSON value and a
// reply function.  The service answers through that function exactly once,
// later or at once, on the main thread.
#pragma once

#include "base/frame_report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

// Answers one page message: a result (the page's promise resolves to it) or an
// error text (the promise rejects with it).  Exactly one of the two is given.
using PageReply = std::function<void(std::optional<nlohmann::json> result, std::optional<std::string> error)>;

// The support service as the shell sees it.  All calls happen on the main thread.
class KivoServiceHooks {
public:
    virtual ~KivoServiceHooks() = default;

    // Set by the window after construction.  `ready`: true while the window
    // exists and is neither closing nor finished.  `restart`: asks the app to quit.
    std::function<bool()> ready;
    std::function<void()> restart;

    // One "kivoService" message.  `body` is the message body converted to JSON
    // (null when it had no JSON form).  Returns at once; `reply` is called once.
    virtual void receive(const MessageFrame& frame, const nlohmann::json& body, PageReply reply) = 0;

    // Drops a staged update and clears the install state.
    virtual void cancelRestart() = 0;
    // Starts the swap of a staged update, if there is one.  Called as the app ends.
    virtual void finishRestart() = 0;
};

// The command-line switch of a QA run: the window size, the clipboard and the support
// service's files are kept to the run.
inline constexpr const char* qaModeSwitch = "--qa-mode";

// Whether the command line holds the switch of a QA run, exactly as written.
inline bool hasQaModeSwitch(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), qaModeSwitch) != arguments.end();
}

}  // namespace kivo
