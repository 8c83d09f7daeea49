// Installing a verified release: unpacking it beside the running app, and the swap that
// puts it in place after the app has quit.
#pragma once

#include "update/kivo_release.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kivo {

// Where the tools of an update live; tests point them elsewhere.
struct KivoUpdateTools {
    std::filesystem::path unzip = "/usr/bin/unzip";
    std::filesystem::path shell = "/bin/sh";
};

// Checks the archive, unzips it into a new staging folder ".kivo-update-<UUID>" (mode 0700)
// beside `current`, checks the new app's build and bundle identifier, moves it to "New.app"
// and returns the staging folder. After any failure the staging folder is gone again.
std::filesystem::path unpackRelease(const KivoRelease& release, std::string_view archive,
                                    const std::filesystem::path& current, const KivoUpdateTools& tools = {});

// The swap script for /bin/sh. $1: the app's process id, $2: its bundle, $3: the staging folder.
const std::string& swapScript();

// Starts the swap script detached, its input and output the null device. Throws
// std::system_error when it cannot be started.
void startSwap(pid_t app, const std::filesystem::path& bundle, const std::filesystem::path& staging,
               const KivoUpdateTools& tools = {});

}  // namespace kivo
