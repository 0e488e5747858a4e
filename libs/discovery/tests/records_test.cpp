#include "praxle/discovery/records.hpp"

#include <gtest/gtest.h>

namespace praxle::discovery {
namespace {

TEST(DiscoveryRecords, JsonForms) {
    SourceSummary summary{DiscoverySource::Lan, "gpu-box, ports 8000", 1, 0, std::nullopt};
    std::string out;
    write_summary_json(out, summary);
    EXPECT_EQ(
        out,
        R"({"source":"lan","scanned":"gpu-box, ports 8000","checked":1,"found":0,"note":null})");

    summary.note = "gpu-box: nothing answered on these ports";
    out.clear();
    write_summary_json(out, summary);
    EXPECT_EQ(out, R"({"source":"lan","scanned":"gpu-box, ports 8000","checked":1,"found":0,)"
                   R"("note":"gpu-box: nothing answered on these ports"})");

    DiscoveredEndpoint endpoint;
    endpoint.source = DiscoverySource::Tailscale;
    endpoint.host_label = "gpu-box";
    endpoint.base_url = "http://100.64.0.7:8000/v1";
    endpoint.server = "OpenAI-compatible";
    endpoint.scope = EndpointScope::Tailscale;
    endpoint.latency_ms = 12;
    endpoint.requires_key = true;
    out.clear();
    write_endpoint_json(out, endpoint);
    EXPECT_EQ(out, R"({"source":"tailscale","host_label":"gpu-box",)"
                   R"("base_url":"http://100.64.0.7:8000/v1","kind":"open_ai_compatible",)"
                   R"("server":"OpenAI-compatible","scope":"tailscale","latency_ms":12,)"
                   R"("requires_key":true,"models":[]})");

    endpoint.requires_key = false;
    endpoint.kind = ProviderKind::Ollama;
    endpoint.models.push_back({"qwen3:8b", providers::ModelKind::Chat, 40960, {}, std::nullopt});
    out.clear();
    write_endpoint_json(out, endpoint);
    EXPECT_NE(out.find(R"("kind":"ollama")"), std::string::npos);
    EXPECT_NE(out.find(R"("models":[{"id":"qwen3:8b","kind":"chat","context_length":40960,)"
                       R"("capabilities":{"tools":"unknown","vision":"unknown",)"
                       R"("reasoning":"unknown"},"tool_test":null}])"),
              std::string::npos);
}

TEST(DiscoveryRecords, JoinedTexts) {
    const std::vector<std::uint16_t> two{11434, 1234};
    const std::vector<std::uint16_t> one{8080};
    EXPECT_EQ(join_ports(two), "11434, 1234");
    EXPECT_EQ(join_ports(one), "8080");
    EXPECT_EQ(join_notes(std::vector<std::string>{}), std::nullopt);
    EXPECT_EQ(join_notes(std::vector<std::string>{"a", "b"}), "a; b");
    EXPECT_EQ(plural(0), "s");
    EXPECT_EQ(plural(1), "");
    EXPECT_EQ(plural(2), "s");
}

}  // namespace
}  // namespace praxle::discovery
