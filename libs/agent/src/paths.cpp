#include "praxle/agent/paths.hpp"

#include "praxle/base/text.hpp"

namespace praxle::agent {

std::string to_slash_path(std::string_view text) {
    std::string path(trim_white_space(text));
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    std::string out;
    if (path.starts_with('/'))
        out.push_back('/');
    bool first = true;
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto cut = rest.find('/');
        const std::string_view segment = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (segment.empty() || segment == ".")
            continue;
        if (!first)
            out.push_back('/');
        out.append(segment);
        first = false;
    }
    return out;
}

}  // namespace praxle::agent
