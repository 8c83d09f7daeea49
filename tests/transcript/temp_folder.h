// The transcript tests' names for the shared test folder and file writers (test_files.h).
#pragma once

#include "test_files.h"

namespace test {

using testsupport::appendFile;
using testsupport::TempFolder;
using testsupport::writeFile;

}  // namespace test
