// The record scan against simdjson's DOM: on every line simdjson reads as an object, the scan
// must read it too and pick out the same values.
#include "core/claude_transcript_scan.h"
#include "scan_reference.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    // As in the reader's buffer, the line's LF after it, then bytes that must not count.
    std::string padded = line + "\n" + std::string(63, '"');

    corvel::scan::Record record;
    bool scanned = corvel::scan::read(std::string_view(padded.data(), size), record);
    auto reference = test::fromDom(line);
    if (!reference) return 0;
    if (!scanned || !(test::fromScan(record) == *reference)) std::abort();
    return 0;
}
