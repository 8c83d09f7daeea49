#include "platform/desktop.h"

#include <chrono>
#include <thread>

namespace corvel {

void sleepFor(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

namespace {
Desktop* chosen = nullptr;
}

void useDesktop(Desktop& desktop) { chosen = &desktop; }

Desktop& currentDesktop() {
    if (!chosen) {
        static UnavailableDesktop none;
        chosen = &none.desktop;
    }
    return *chosen;
}

}  // namespace corvel
