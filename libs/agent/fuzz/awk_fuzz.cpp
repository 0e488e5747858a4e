// Fuzzes the awk program reading: normalising a program and the two searches over the result.
// Each literal's opening character becomes two quotes, so the normalised text is at most twice as
// long as the program.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "confine_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string normalised = praxle::agent::normalize_awk_program(text);
    if (normalised.size() > 2 * text.size() + 2)
        std::abort();
    (void)praxle::agent::awk_runs_commands(normalised);
    (void)praxle::agent::awk_reaches_files(normalised);
    return 0;
}
