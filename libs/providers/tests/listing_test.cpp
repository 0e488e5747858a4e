#include "praxle/providers/listing.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "praxle/test_support/fake_model_server.hpp"

namespace praxle::providers {
namespace {

using std::chrono::milliseconds;
using test_support::FakeHttpServer;
using test_support::FakeModel;
using test_support::FakeModelServer;
using test_support::Reply;
using test_support::ServerFlavor;

constexpr Capability Y = Capability::Yes;
constexpr Capability N = Capability::No;
constexpr Capability U = Capability::Unknown;

FakeModel fake(std::string id, std::optional<std::uint32_t> context = std::nullopt,
               std::vector<std::string> capabilities = {}) {
    FakeModel m;
    m.id = std::move(id);
    m.context_length = context;
    m.capabilities = std::move(capabilities);
    return m;
}

ProviderEndpoint endpoint_of(const FakeModelServer& server) {
    return *build_provider_endpoint(
        server.is_ollama() ? ProviderKind::Ollama : ProviderKind::OpenAiCompatible,
        server.base_url(), std::nullopt);
}

ProviderEndpoint openai_at(const FakeHttpServer& server) {
    return *build_provider_endpoint(ProviderKind::OpenAiCompatible, server.url("/v1"),
                                    std::nullopt);
}

struct Summary {
    std::string id;
    ModelKind kind;
    std::optional<std::uint32_t> context;
    ModelCapabilities caps;
    bool operator==(const Summary&) const = default;
};

std::vector<Summary> summarize(const std::vector<ModelInfo>& models) {
    std::vector<Summary> out;
    for (const ModelInfo& m : models)
        out.push_back({m.id, m.kind, m.context_length, m.capabilities});
    return out;
}

void PrintTo(const Summary& s, std::ostream* os) {
    *os << s.id << " " << to_word(s.kind) << " " << (s.context ? std::to_string(*s.context) : "-")
        << " " << to_word(s.caps.tools) << "/" << to_word(s.caps.vision) << "/"
        << to_word(s.caps.reasoning);
}

TEST(ListModels, EachServerFlavour) {
    struct Case {
        ServerFlavor flavor;
        std::vector<FakeModel> models;
        std::string label;
        std::vector<Summary> expected;
    };
    FakeModel vision = fake("llava-13b", 8192, {"vision"});
    vision.supports_tools = false;
    vision.vision = true;
    FakeModel thinker = fake("qwen3-32b", 32768, {"thinking"});
    thinker.supports_tools = true;
    FakeModel idle = fake("idle-7b", 4096);
    idle.loaded = false;
    FakeModel vlm = fake("gemma-3-12b", 16384, {"tool_use"});
    vlm.type = "vlm";
    FakeModel embed = fake("nomic-embed-text-v1.5", 2048);
    embed.type = "embeddings";
    FakeModel bert = fake("nomic-embed-text:latest", 2048, {"embedding"});
    bert.family = "nomic-bert";
    FakeModel tuned = fake("qwen3:8b", 40960, {"completion", "tools", "thinking"});
    tuned.num_ctx = 8192;

    const Case cases[] = {
        {ServerFlavor::OpenAi,
         {fake("gpt-local"), fake("text-EMBED-small")},
         "OpenAI-compatible",
         {{"gpt-local", ModelKind::Chat, {}, {U, U, U}},
          {"text-EMBED-small", ModelKind::Embedding, {}, {U, U, U}}}},
        {ServerFlavor::Vllm,
         {fake("Qwen/Qwen3-8B", 32768)},
         "vLLM",
         {{"Qwen/Qwen3-8B", ModelKind::Chat, 32768, {U, U, U}}}},
        {ServerFlavor::LlamaCpp,
         {vision},
         "llama.cpp",
         {{"llava-13b", ModelKind::Chat, 8192, {N, Y, U}}}},
        {ServerFlavor::LlamaCppRouter,
         {thinker, idle},
         "llama.cpp",
         {{"qwen3-32b", ModelKind::Chat, 32768, {Y, U, Y}},
          {"idle-7b", ModelKind::Chat, 4096, {U, U, U}}}},
        {ServerFlavor::LmStudio,
         {vlm, embed},
         "LM Studio",
         {{"gemma-3-12b", ModelKind::Chat, 16384, {Y, Y, U}},
          {"nomic-embed-text-v1.5", ModelKind::Embedding, 2048, {U, U, U}}}},
        {ServerFlavor::Ollama,
         {tuned, bert, fake("llama3.2:3b")},
         "Ollama",
         {{"qwen3:8b", ModelKind::Chat, 8192, {Y, N, Y}},
          {"nomic-embed-text:latest", ModelKind::Embedding, 2048, {N, N, N}},
          {"llama3.2:3b", ModelKind::Chat, {}, {N, N, N}}}},
    };
    for (const Case& c : cases) {
        FakeModelServer server(c.flavor, c.models);
        ProviderClient client;
        auto listing = fetch_model_list(client, endpoint_of(server));
        ASSERT_TRUE(listing) << c.label << ": " << format_provider_error(listing.error());
        EXPECT_EQ(listing->server, c.label);
        fetch_ollama_model_details(client, endpoint_of(server), listing->models);
        EXPECT_EQ(summarize(listing->models), c.expected) << c.label;
        for (const ModelInfo& m : listing->models)
            EXPECT_FALSE(m.tool_test);
    }
}

TEST(ListModels, LlamaCppExtrasAreAskedForPrecisely) {
    FakeModel loaded = fake("org/model:Q4 K", 8192);
    FakeModel other = fake("other", 4096);
    other.loaded = false;
    FakeModelServer router(ServerFlavor::LlamaCppRouter, {loaded, other});
    router.on("GET", "/v1/models", [](const test_support::RecordedRequest&) {
        return Reply::json(
            R"({"data":[{"id":"org/model:Q4 K","owned_by":"llamacpp","status":{"value":"loaded"}},)"
            R"({"id":"b","owned_by":"llamacpp","status":{"value":"unloaded"}},)"
            R"({"id":"c","owned_by":"llamacpp","status":{"value":"loading"}}]})");
    });
    ProviderClient client;
    ASSERT_TRUE(list_openai_models(client, endpoint_of(router)));
    auto props = router.requests_to("/props");
    ASSERT_EQ(props.size(), 1u);
    EXPECT_EQ(props[0].query, "model=org%2Fmodel%3AQ4+K&autoload=false");
    EXPECT_TRUE(client.is_llama_cpp(server_key(router.base_url())));
}

TEST(ListModels, SingleLlamaCppServersAreAskedWithoutQuery) {
    FakeModelServer single(ServerFlavor::LlamaCpp, {fake("one", 2048)});
    FakeModelServer two(ServerFlavor::LlamaCpp, {fake("one"), fake("two")});
    ProviderClient client;
    ASSERT_TRUE(list_openai_models(client, endpoint_of(single)));
    ASSERT_EQ(single.requests_to("/props").size(), 1u);
    EXPECT_EQ(single.requests_to("/props")[0].query, "");
    ASSERT_TRUE(list_openai_models(client, endpoint_of(two)));
    EXPECT_EQ(two.count("/props"), 0u);
    EXPECT_EQ(two.count("/api/v0/models"), 0u);
}

TEST(ListModels, PropsAnswersAreUsedWhereTheyFit) {
    struct Case {
        std::string props;
        std::optional<std::uint32_t> context;
        Capability tools;
    };
    const Case cases[] = {
        {R"({"default_generation_settings":{"n_ctx":0},"chat_template_caps":{"supports_tools":false}})",
         1000, N},
        {R"({"default_generation_settings":{"n_ctx":5000000000}})", 4294967295u, U},
        {R"({"default_generation_settings":{"n_ctx":4096.0},"chat_template_caps":{"supports_tools":"yes"}})",
         1000, U},
        {R"([1,2])", 1000, U},
    };
    for (const Case& c : cases) {
        FakeHttpServer server;
        server.script(
            "GET", "/v1/models",
            {Reply::json(R"({"data":[{"id":"m","owned_by":"llamacpp","meta":{"n_ctx":1000}}]})")});
        server.script("GET", "/props", {Reply::json(c.props)});
        ProviderClient client;
        auto listing = list_openai_models(client, openai_at(server));
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing->models.at(0).context_length, c.context) << c.props;
        EXPECT_EQ(listing->models.at(0).capabilities.tools, c.tools) << c.props;
    }
}

TEST(ListModels, EntriesFollowThePreferenceRules) {
    FakeHttpServer server;
    server.script(
        "GET", "/v1/models",
        {Reply::json(
            R"({"data":[)"
            R"({"id":"a","owned_by":"someone","max_model_len":32768,"context_length":8192},)"
            R"({"id":"b","owned_by":"LlamaCpp","context_length":4096,"meta":{"n_ctx":8192}},)"
            R"({"id":"c","context_length":4096,"meta":{"n_ctx":8192}},)"
            R"({"id":"d","owned_by":"llamacpp","context_length":4096,"meta":null},)"
            R"({"id":"e","owned_by":"llamacpp","context_length":4096,"meta":{}},)"
            R"({"id":"f","max_model_len":0},)"
            R"(["g",null,null,"vllm",null,null],)"
            R"({"id":"a","max_model_len":1}],)"
            R"("models":[{"name":"a","capabilities":["multimodal","thinking"]},{"name":"zzz"}]})")});
    server.script("GET", "/api/v0/models", {Reply::json(R"({"error":"no"})", 404)});
    ProviderClient client;
    auto listing = list_openai_models(client, openai_at(server));
    ASSERT_TRUE(listing) << format_provider_error(listing.error());
    EXPECT_EQ(listing->server, "OpenAI-compatible");  // the first entry decides
    EXPECT_EQ(summarize(listing->models),
              (std::vector<Summary>{{"a", ModelKind::Chat, 32768, {U, Y, Y}},
                                    {"b", ModelKind::Chat, 8192, {U, U, U}},
                                    {"c", ModelKind::Chat, 4096, {U, U, U}},
                                    {"d", ModelKind::Chat, {}, {U, U, U}},
                                    {"e", ModelKind::Chat, {}, {U, U, U}},
                                    {"f", ModelKind::Chat, 0, {U, U, U}},
                                    {"g", ModelKind::Chat, {}, {U, U, U}},
                                    {"a", ModelKind::Chat, 1, {U, U, U}}}));
    auto info = fetch_model_info(client, openai_at(server), "a");
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, 32768u);
    EXPECT_EQ(*fetch_model_info(client, openai_at(server), "missing"), std::nullopt);
}

TEST(ListModels, UnreadableListsFailWholly) {
    struct Case {
        std::string body;
        std::string text;  // the start of the message after "unexpected response from the server: "
    };
    const Case cases[] = {
        {R"({"object":"list"})", "missing field `data`"},
        {R"({"data":null})", "invalid type: null"},
        {R"({"data":[],"models":null})", "invalid type: null"},
        {R"({"data":[{"id":"a","max_model_len":-1}]})", "invalid value: integer `-1`"},
        {R"({"data":[{"id":"a","max_model_len":4096.0}]})",
         "invalid type: floating point `4096.0`"},
        {R"({"data":[{"id":"a","context_length":4294967296}]})",
         "invalid value: integer `4294967296`"},
        {R"({"data":[{"max_model_len":1}]})", "missing field `id`"},
        {R"({"data":[],"data":[]})", "duplicate field `data`"},
        {R"({"data":[{"id":"a","status":{}}]})", "missing field `value`"},
        {R"({"data":[]} {"data":[]})", "trailing characters"},
        {"", "EOF while parsing a value"},
        {"<html>", "expected value"},
    };
    for (const Case& c : cases) {
        FakeHttpServer server;
        server.script("GET", "/v1/models", {Reply::json(c.body)});
        ProviderClient client;
        auto listing = list_openai_models(client, openai_at(server));
        ASSERT_FALSE(listing) << c.body;
        EXPECT_EQ(listing.error().kind, ProviderError::Kind::BadResponse);
        EXPECT_TRUE(listing.error().text.starts_with(c.text))
            << c.body << " gave " << listing.error().text;
        EXPECT_NE(listing.error().text.find(" at line 1 column "), std::string::npos)
            << listing.error().text;
    }
    FakeHttpServer fine;
    fine.script("GET", "/v1/models", {Reply::json("{\"data\":[]}\r\n\n")});
    fine.script("GET", "/api/v0/models", {Reply::json(R"({"data":[]})")});
    ProviderClient client;
    auto empty = list_openai_models(client, openai_at(fine));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->models.empty());
    EXPECT_EQ(empty->server, "LM Studio");
}

TEST(ListModels, OllamaTagsAreReadStrictly) {
    struct Case {
        std::string body;
        std::string expected;  // kinds in order, or the start of the error text
    };
    const Case cases[] = {
        {R"({"models":[{"name":"a","details":{"family":"nomic-bert"}},{"name":"b","details":{"family":"BERT"}},)"
         R"({"name":"c","details":{"families":["x","bert"]}},{"name":"My-Embed:1"},{"name":"d","details":{"family":null,"families":null}}]})",
         "embedding chat embedding embedding chat"},
        {R"({})", "missing field `models`"},
        {R"({"models":[{"details":{}}]})", "missing field `name`"},
        {R"({"models":[{"name":"a","details":null}]})", "invalid type: null"},
    };
    for (const Case& c : cases) {
        FakeHttpServer server;
        server.script("GET", "/api/tags", {Reply::json(c.body)});
        ProviderClient client;
        auto endpoint = *build_provider_endpoint(ProviderKind::Ollama, server.url(), std::nullopt);
        auto listing = fetch_model_list(client, endpoint);
        std::string got;
        if (listing) {
            for (const ModelInfo& m : listing->models)
                got += (got.empty() ? "" : " ") + std::string(to_word(m.kind));
        } else {
            got = listing.error().text;
        }
        EXPECT_TRUE(got.starts_with(c.expected)) << c.body << " gave " << got;
    }
}

TEST(OllamaDetails, FortyModelsFourAtOnce) {
    std::vector<FakeModel> models;
    for (int i = 0; i < 50; ++i)
        models.push_back(fake("model-" + std::to_string(i), 1000 + i, {"completion", "tools"}));
    FakeModelServer server(ServerFlavor::Ollama, models);
    auto gate = server.gate();
    server.on("POST", "/api/show",
              [&server, gate, inner = models](const test_support::RecordedRequest& r) {
                  std::string id = r.json()["model"];
                  for (const FakeModel& m : inner) {
                      if (m.id != id)
                          continue;
                      Reply reply = Reply::json_value(
                          {{"capabilities", m.capabilities},
                           {"model_info", {{"llama.context_length", *m.context_length}}}});
                      return reply.hold(gate);
                  }
                  return Reply::json(R"({"error":"missing"})", 404);
              });
    std::thread opener([&] {
        EXPECT_TRUE(server.wait_for_in_flight("/api/show", 4));
        gate->open();
    });
    ProviderClient client;
    auto listed = list_models_with_details(client, endpoint_of(server));
    opener.join();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 50u);
    EXPECT_EQ(server.count("/api/show"), 40u);
    EXPECT_EQ(server.max_in_flight("/api/show"), 4u);
    EXPECT_EQ((*listed)[39].context_length, 1039u);
    EXPECT_EQ((*listed)[39].capabilities, (ModelCapabilities{Y, N, N}));
    EXPECT_EQ((*listed)[40].context_length, std::nullopt);
    EXPECT_EQ((*listed)[40].capabilities, (ModelCapabilities{}));
}

TEST(OllamaDetails, OneDeadlineForTheWholeStep) {
    FakeModelServer server(ServerFlavor::Ollama, {fake("a", 100), fake("b", 200)});
    server.script("POST", "/api/show", {Reply::silent()});
    ProviderLimits limits;
    limits.ollama_details_deadline = milliseconds(300);
    ProviderClient client(limits);
    auto listed = list_models_with_details(client, endpoint_of(server));
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0].context_length, std::nullopt);
    EXPECT_EQ((*listed)[1].capabilities, (ModelCapabilities{}));
}

TEST(OllamaContextLength, TrainedAndConfigured) {
    struct Case {
        nlohmann::json show;
        std::optional<std::uint32_t> length;
    };
    const Case cases[] = {
        {{{"model_info", {{"qwen3.context_length", 131072}}}, {"parameters", "num_ctx 8192"}},
         8192},
        {{{"model_info", {{"qwen3.context_length", 131072}}}, {"parameters", "num_ctx 0"}}, 131072},
        {{{"parameters", "temperature 0.6\r\n  num_ctx\t+4096  \nnum_ctx 2048"}}, 4096},
        {{{"parameters", "num_ctx 12x\nnum_ctx -5\nnum_ctx 300"}}, 300},
        {{{"model_info", {{"a.context_length", "big"}, {"b.context_length", 4096}}}}, std::nullopt},
        {{{"model_info", {{"a.context_length", 99999999999}}}}, 4294967295u},
        {{{"model_info", {{"general.architecture", "x"}}}, {"parameters", 5}}, std::nullopt},
        {nlohmann::json::array(), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ollama_context_length(c.show), c.length) << c.show.dump();
}

TEST(ModelListJson, WritesEveryMember) {
    ModelInfo plain;
    plain.id = "a\"b";
    ModelInfo full;
    full.id = "m";
    full.kind = ModelKind::Embedding;
    full.context_length = 4294967295u;
    full.capabilities = {Y, N, U};
    full.tool_test =
        ModelCheck{true, "called get_weather with city \"Oslo\"", "2024-01-01T00:00:00.000Z"};
    std::vector<ModelInfo> list{plain, full};
    EXPECT_EQ(
        encode_model_list(list),
        R"([{"id":"a\"b","kind":"chat","context_length":null,"capabilities":{"tools":"unknown","vision":"unknown","reasoning":"unknown"},"tool_test":null},)"
        R"({"id":"m","kind":"embedding","context_length":4294967295,"capabilities":{"tools":"yes","vision":"no","reasoning":"unknown"},)"
        R"("tool_test":{"passed":true,"detail":"called get_weather with city \"Oslo\"","tested_at":"2024-01-01T00:00:00.000Z"}}])");
    EXPECT_EQ(encode_model_list({}), "[]");
    std::string out;
    json::ObjectWriter obj(out);
    write_kind_entry(obj, ProviderKind::OpenAiCompatible);
    write_scope_entry(obj, EndpointScope::Tailscale);
    obj.close();
    EXPECT_EQ(out, R"({"kind":"open_ai_compatible","scope":"tailscale"})");
}

}  // namespace
}  // namespace praxle::providers
