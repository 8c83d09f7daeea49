// Small helpers for tests that build configuration roots in temporary folders.
#pragma once

#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace testfix {

namespace fs = std::filesystem;

using TempDir = testsupport::TempFolder;
using testsupport::appendFile;
using testsupport::writeFile;

// A pid that is certainly not running: above every pid the kernel hands out.
constexpr int deadPid = 2147483647;

inline std::string livePid() { return std::to_string(::getpid()); }

}  // namespace testfix
