#include "praxle/base/string_list.hpp"

#include "praxle/base/json_write.hpp"

namespace praxle {

std::string encode_string_list(std::span<const std::string> items) {
    std::string out;
    json::ArrayWriter list(out);
    for (const std::string& item : items)
        json::write_string(list.next(), item);
    list.close();
    return out;
}

Expected<std::vector<std::string>, json::Error> decode_string_list(std::string_view text) {
    return json::parse<std::vector<std::string>>(text);
}

}  // namespace praxle
