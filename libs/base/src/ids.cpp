#include "praxle/base/ids.hpp"

#include <uuid/uuid.h>

namespace praxle {

std::string new_uuid_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[kUuidTextLength + 1];
    uuid_unparse_lower(raw, text);
    return std::string(text, kUuidTextLength);
}

bool is_uuid_text(std::string_view text) noexcept {
    if (text.size() != kUuidTextLength)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace praxle
