// Fuzzes the sed script reading, and the command-line reading that finds the scripts: an input
// is the arguments, one per line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "confine_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)praxle::agent::sed_script_is_unsafe(text);
    std::vector<std::string> args(1);
    for (char c : text) {
        if (c == '\n')
            args.emplace_back();
        else
            args.back().push_back(c);
    }
    const praxle::agent::SedProgram program = praxle::agent::parse_sed_args(args);
    for (const std::string& script : program.texts)
        (void)praxle::agent::sed_script_is_unsafe(script);
    (void)praxle::agent::parse_awk_args(args);
    return 0;
}
