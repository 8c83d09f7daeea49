#include "platform/process_stat.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvel {

std::optional<ProcessStat> processStat(int pid) {
    // Not common/regular_file: this is the kernel's own file, never a pipe or a planted link.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // Fields after the name: state (3), ppid (4), ..., starttime (22).
    if (fields.size() < 20) return std::nullopt;
    ProcessStat result;
    result.state = fields[0][0];
    result.parent = std::atoi(fields[1].c_str());
    result.started = std::strtoull(fields[19].c_str(), nullptr, 10);
    return result;
}

}  // namespace corvel
