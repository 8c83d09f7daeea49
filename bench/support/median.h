// The median of a benchmark's figures, the figure each benchmark reports: the upper middle one
// of an even count, 0 of none.
#pragma once

#include <algorithm>
#include <vector>

namespace benchsupport {

inline double median(std::vector<double> figures) {
    if (figures.empty()) return 0;
    std::nth_element(figures.begin(), figures.begin() + figures.size() / 2, figures.end());
    return figures[figures.size() / 2];
}

}  // namespace benchsupport
