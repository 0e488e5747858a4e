#pragma once
// The model-facing definitions of the 13 tools in the function-calling form chat requests carry:
// {"function": {"description", "name", "parameters"}, "type": "function"}. The JSON object type
// keeps members sorted by key, which is the order the text is sent in. The schemas only tell the
// model what to send; the argument readers and the planner decide what a call may do.

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

namespace praxle::agent {

// The argument schema of the tool at `index` (0 to 12).
nlohmann::json build_tool_parameters(std::size_t index);
// The definition object of the tool at `index` (0 to 12), built anew on every call.
nlohmann::json build_tool_definition(std::size_t index);

// The tools a team worker is offered: the three reading tools, and for a worker that changes the
// project itself (a direct job) edit_file and write_file after them.
std::vector<std::size_t> worker_tool_indices(bool direct);

}  // namespace praxle::agent
