/*
 * Cuts a page message into its TAB-separated parts and checks the id, without copying: the pieces
 * are views into the caller's body and live no longer than it does.
 */
#include "base/page_request.h"

namespace kivo {

std::vector<std::string_view> splitBody(std::string_view body) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (pieces.size() < 2 && i < body.size()) {
        std::size_t tab = body.find('\t', i);
        if (tab == std::string_view::npos) {
            pieces.push_back(body.substr(i));  // the last piece, no TAB after it
            return pieces;
        }
        if (tab > i) pieces.push_back(body.substr(i, tab - i));
        i = tab + 1;
    }
    // The rest keeps a leading TAB: "7\tsave\t\tx" gives "7", "save" and "\tx".
    if (pieces.size() == 2 && i < body.size()) pieces.push_back(body.substr(i));
    return pieces;
}

bool isRequestId(std::string_view id) {
    if (id.empty() || id.size() > 16 || id[0] == '0') return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace kivo
