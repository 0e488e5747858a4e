#include "core/records.hpp"

#include <gtest/gtest.h>

namespace praxle::desktop {
namespace {

TEST(ContextStateJson, WritesEveryMemberInOrderWithNulls) {
    ContextState state;
    state.session_id = "s1";
    std::string out;
    serialize_context_state(state, out);
    EXPECT_EQ(out,
              R"({"session_id":"s1","used":0,"limit":null,"estimated":false,"compacting":false,)"
              R"("pending":false,"can_compact":false,"error":null})");

    state.used = 4294967295u;
    state.limit = 32768;
    state.estimated = state.compacting = state.pending = state.can_compact = true;
    state.error = "the model's window is \"small\"";
    out.clear();
    serialize_context_state(state, out);
    EXPECT_EQ(
        out,
        R"({"session_id":"s1","used":4294967295,"limit":32768,"estimated":true,"compacting":true,)"
        R"("pending":true,"can_compact":true,"error":"the model's window is \"small\""})");
}

}  // namespace
}  // namespace praxle::desktop
