// Text for failure messages.
#pragma once

#include <string>
#include <vector>

// Lines one a line, each cut at 80 characters.
inline std::string Joined(const std::vector<std::string>& Lines) {
    std::string r;
    for (const auto& l : Lines) r += l.substr(0, 80) + "\n";
    return r;
}
