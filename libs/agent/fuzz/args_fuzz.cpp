// Fuzzes the tool-argument records a model's calls are read into, on top of the strict JSON
// reader.
//
// An input is a mode byte, which picks the record, and then the arguments text (the seeds are
// the JSON fuzzer's). Accepted arguments are valid JSON to nlohmann, or blank, which reads as
// "{}"; every refusal says why.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "praxle/agent/tool_args.hpp"

namespace {

using namespace praxle;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "args_fuzz: %s\n", what);
    std::abort();
}

template <class T>
void read_tool_args(std::string_view text, bool valid) {
    auto args = agent::parse_tool_args<T>(text);
    if (args && !valid && !agent::is_blank_arguments(text))
        finding("tool arguments accepted from a text that is no JSON");
    if (!args && args.error().message.empty())
        finding("tool arguments refused without a reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // nlohmann ends its input at a NUL byte; JSON allows none outside strings nor raw in them.
    const bool valid = !nlohmann::json::parse(text, nullptr, false).is_discarded() &&
                       text.find('\0') == std::string_view::npos;
    switch (data[0] % 8) {
        case 0:
            read_tool_args<agent::ReadArgs>(text, valid);
            break;
        case 1:
            read_tool_args<agent::SearchArgs>(text, valid);
            break;
        case 2:
            read_tool_args<agent::EditArgs>(text, valid);
            break;
        case 3:
            read_tool_args<agent::CommandArgs>(text, valid);
            break;
        case 4:
            read_tool_args<agent::CommitArgs>(text, valid);
            break;
        case 5:
            read_tool_args<agent::DelegateArgs>(text, valid);
            break;
        case 6:
            read_tool_args<agent::Inputs>(text, valid);
            break;
        default:
            read_tool_args<agent::NoArgs>(text, valid);
            break;
    }
    return 0;
}
