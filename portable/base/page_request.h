// The rules a "portableKivo" message body must meet before it reaches the
// worker: id, action and payload separated by TABs, the id a page request id.
#pragma once

#include <string_view>
#include <vector>

namespace kivo {

// Splits a body into at most three pieces: TABs end pieces, empty pieces are
// skipped, and after two pieces the rest (TABs included) is the third, taken
// only when it is not empty.
std::vector<std::string_view> splitBody(std::string_view body);

// A page request id: the decimal text of 1 ..= 9,999,999,999,999,999 with no
// sign and no leading zero (at most 16 digits).
bool isRequestId(std::string_view id);

}  // namespace kivo
