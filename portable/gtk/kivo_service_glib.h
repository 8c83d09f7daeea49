// The support service as the window app runs it: bound to the GLib main loop.
#pragma once

#include "base/kivo_service_hooks.h"

#include <memory>

namespace kivo {

// Builds the app's one support service (`portable` is true for this app; `qaMode`: the
// window's command line holds the QA switch).
std::unique_ptr<KivoServiceHooks> makeKivoService(bool portable, bool qaMode);

}  // namespace kivo
