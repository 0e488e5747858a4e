#include "praxle/agent/planner.hpp"

#include "praxle/base/debug_quote.hpp"

namespace praxle::agent {

std::string tool_error_text(const ToolError& error) {
    if (error.kind == ToolErrorKind::UnknownTool)
        return "unknown tool " + debug_quote(error.message);
    return error.message;
}

std::string model_error_text(const ToolError& error) {
    std::string text = "Error (";
    text += to_word(error.kind);
    text += "): ";
    text += tool_error_text(error);
    return text;
}

}  // namespace praxle::agent
