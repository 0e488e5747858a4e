#include "text_bridge.hpp"

namespace praxle::workspace {

// Interim: replaced by the base library's lossy decoder once it is available.
std::string lossy_text(std::string_view bytes) { return std::string(bytes); }

}  // namespace praxle::workspace
