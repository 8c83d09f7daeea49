#include "entry.h"

#include <cstdlib>

namespace corvel {

// Filled in by the dispatcher work.
void mainEntry(int, char**) { std::_Exit(0); }

}  // namespace corvel
