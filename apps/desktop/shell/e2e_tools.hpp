#pragma once
// The tool the end-to-end tests drive while the program has no agent tools of its own:
// write_file {path, content}, with a real patch preview and an apply that checks the file's
// hash. Managed only in automation runs of e2e builds, and only when the registered planner
// does not know write_file.

#include "core/app.hpp"

namespace praxle::shell {

void manage_e2e_tools(desktop::App& app);

}  // namespace praxle::shell
