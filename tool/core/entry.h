// The process entry of the command tool.
#pragma once

namespace corvel {

// Runs the dispatcher on the argument vector, writes the reply and ends the process with status 0.
[[noreturn]] void mainEntry(int argc, char** argv);

}  // namespace corvel
