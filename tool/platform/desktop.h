// The desktop the actions work on: the backend that main builds and passes down to them.
#pragma once

#include "platform/ax.h"
#include "platform/workspace.h"

#include <functional>

namespace corvel {

// Blocks the calling thread for a number of seconds.
using Sleeper = std::function<void(double seconds)>;
void sleepFor(double seconds);  // the real pause

struct Desktop {
    ax::Ax& ax;
    Workspace& workspace;
    Sleeper sleep = sleepFor;
};

}  // namespace corvel
