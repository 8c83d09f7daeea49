// The helper's side of the desktop wire: answers Corvel's requests on one socket with a real
// (or, in tests, a scripted) desktop until Corvel closes it.
#pragma once

#include "platform/ax.h"
#include "platform/workspace.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvel::remote {

// Opens a URL with an app and waits for the app that received it: none when there is none
// or when it did not come in time.
using OpenAndWait = std::function<std::optional<RunningApp>(const std::string& url, const std::filesystem::path& app,
                                                            bool activates)>;

// Waits at most `seconds` for the completion of `workspace.open`.
OpenAndWait waitingOpen(Workspace& workspace, double seconds);

// Serves requests on `fd` until the other side closes it or sends a frame that does not read.
// A request that fails inside the desktop (no thread, no memory) is answered as such; the
// loop goes on.
void serveDesktop(int fd, ax::Ax& ax, Workspace& workspace, const OpenAndWait& open);

}  // namespace corvel::remote
