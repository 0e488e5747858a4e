#pragma once
// For tests of JSON member writers: one member written both as an object's first member and
// after another, which is where a wrong comma would show.

#include <functional>
#include <string>
#include <utility>

#include "praxle/base/json_write.hpp"

namespace praxle::test_support {

// {<member>} and {"id":"x",<member>}.
inline std::pair<std::string, std::string> as_first_and_later(
    const std::function<void(json::ObjectWriter&)>& member) {
    std::string first;
    json::ObjectWriter a(first);
    member(a);
    a.close();
    std::string later;
    json::ObjectWriter b(later);
    json::write_str_field(b, "id", "x");
    member(b);
    b.close();
    return {first, later};
}

}  // namespace praxle::test_support
