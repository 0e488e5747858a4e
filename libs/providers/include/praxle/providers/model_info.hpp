#pragma once
// One model as a server lists it, with what is known about it, and its JSON form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "praxle/base/json_write.hpp"
#include "praxle/base/words.hpp"
#include "praxle/storage/provider.hpp"

namespace praxle::providers {

enum class ModelKind : std::uint8_t { Chat, Embedding };
// Whether a model handles something, as far as its server says.
enum class Capability : std::uint8_t { Yes, No, Unknown };

}  // namespace praxle::providers

namespace praxle {
template <>
struct WordsOf<providers::ModelKind> {
    static constexpr std::string_view name = "ModelKind";
    static constexpr std::array<std::string_view, 2> words{"chat", "embedding"};
};
template <>
struct WordsOf<providers::Capability> {
    static constexpr std::string_view name = "Capability";
    static constexpr std::array<std::string_view, 3> words{"yes", "no", "unknown"};
};
}  // namespace praxle

namespace praxle::providers {

using storage::ModelCheck;

struct ModelCapabilities {
    Capability tools = Capability::Unknown;
    Capability vision = Capability::Unknown;
    Capability reasoning = Capability::Unknown;
    bool operator==(const ModelCapabilities&) const = default;
};

struct ModelInfo {
    std::string id;
    ModelKind kind = ModelKind::Chat;
    std::optional<std::uint32_t> context_length;
    ModelCapabilities capabilities;
    std::optional<ModelCheck> tool_test;  // the stored tool check, attached by the commands
    bool operator==(const ModelInfo&) const = default;
};

// A server's models in its own order, and the server software found.
struct ModelListing {
    std::vector<ModelInfo> models;
    std::string server;  // "OpenAI-compatible", "vLLM", "llama.cpp", "LM Studio" or "Ollama"
};

// [{"id","kind","context_length","capabilities":{"tools","vision","reasoning"},"tool_test"}, …]
void write_model_list_json(std::string& out, std::span<const ModelInfo> models);
std::string encode_model_list(std::span<const ModelInfo> models);
// {"passed","detail","tested_at"}
void write_tool_test_json(const ModelCheck& check, std::string& out);

// The "kind" and "scope" members of provider and discovery records.
void write_kind_entry(json::ObjectWriter& obj, ProviderKind kind);
void write_scope_entry(json::ObjectWriter& obj, EndpointScope scope);

}  // namespace praxle::providers
