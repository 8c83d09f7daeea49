/*
 * Sleeps for fractional seconds too; zero, negative or NaN returns at once.
 */
#include "platform/desktop.h"

#include <chrono>
#include <thread>

namespace corvel {

void sleepFor(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace corvel
