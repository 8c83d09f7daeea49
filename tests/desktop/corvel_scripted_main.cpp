// Corvel on a scripted desktop, for process-level tests only: the desktop's description comes
// from the file named in CORVEL_SCRIPTED_DESKTOP, and what happens on it is appended, one event
// a line, to the file named in CORVEL_SCRIPTED_EVENTS (when set). Then the real entry runs.
#include "command/entry.h"
#include "platform/scripted/scripted_desktop.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char** argv) {
    const char* description = std::getenv("CORVEL_SCRIPTED_DESKTOP");
    if (!description || !*description) {
        std::fputs("corvel-scripted: CORVEL_SCRIPTED_DESKTOP names no desktop description\n", stderr);
        return 2;
    }
    static corvel::scripted::ScriptedDesktop* desktop = nullptr;
    try {
        desktop = new corvel::scripted::ScriptedDesktop(corvel::scripted::ScriptedDesktop::load(description));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvel-scripted: %s\n", e.what());
        return 2;
    }
    if (const char* events = std::getenv("CORVEL_SCRIPTED_EVENTS"); events && *events) desktop->recordTo(events);
    corvel::mainEntry(argc, argv, desktop->desktop);
}
