#include "praxle/base/command_error.hpp"

#include <array>

#include "praxle/base/debug_quote.hpp"
#include "praxle/base/json_write.hpp"

namespace praxle {

void write_command_error(const CommandError& error, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_word_field(obj, "code", error.code);
    json::write_str_field(obj, "message", error.message);
    if (error.detail)
        json::write_word_field(obj, "detail", *error.detail);
    obj.close();
}

std::string command_error_json(const CommandError& error) {
    std::string out;
    write_command_error(error, out);
    return out;
}

std::string_view error_code_name(ErrorCode code) {
    static constexpr std::array<std::string_view, 14> kNames{
        "NotFound", "InvalidPath", "InvalidInput", "NeedsConfirmation", "Cancelled",
        "Provider", "Credentials", "Conflict",     "Protected",         "Git",
        "GitHub",   "Busy",        "Storage",      "Internal"};
    static_assert(kNames.size() == WordsOf<ErrorCode>::words.size());
    const auto index = static_cast<size_t>(code);
    PRAXLE_ASSERT(index < kNames.size(), "error code without a name");
    return kNames[index];
}

std::string diagnostic_text(const CommandError& error) {
    std::string text = "CommandError { code: ";
    text.append(error_code_name(error.code));
    text.append(", message: ");
    text.append(debug_quote(error.message));
    text.append(" }");
    return text;
}

}  // namespace praxle
