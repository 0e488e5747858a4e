#pragma once
// The search on a chosen number of threads: 1 walks and looks at the files in order on the
// calling thread; more start that many threads at once. search_workspace itself starts its
// threads only once a search has run long enough for them to pay.

#include <filesystem>

#include "praxle/workspace/search.hpp"

namespace praxle::workspace {

Expected<SearchResult, WorkspaceError> search_workspace_threads(const std::filesystem::path& root,
                                                                const SearchQuery& query,
                                                                unsigned threads);

}  // namespace praxle::workspace
