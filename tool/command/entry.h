// The process entry of the command tool.
#pragma once

namespace corvel {

struct Desktop;

// Runs the dispatcher on the argument vector with the desktop actions on `desktop`, writes the
// reply and ends the process with status 0.
[[noreturn]] void mainEntry(int argc, char** argv, Desktop& desktop);

// Makes a run that ends in std::terminate still answer one JSON object with status 0. Called
// first thing in main, before anything allocates: with memory that short, even making an
// exception fails, and the C++ runtime ends the process that way.
void answerEvenOnTerminate();

}  // namespace corvel
