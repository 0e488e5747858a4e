#include "praxle/providers/model_info.hpp"

namespace praxle::providers {

void write_tool_test_json(const ModelCheck& check, std::string& out) {
    json::ObjectWriter obj(out);
    json::write_bool_field(obj, "passed", check.tools_passed);
    json::write_str_field(obj, "detail", check.detail);
    json::write_str_field(obj, "tested_at", check.tested_at);
    obj.close();
}

void write_model_list_json(std::string& out, std::span<const ModelInfo> models) {
    json::ArrayWriter list(out);
    for (const ModelInfo& model : models) {
        json::ObjectWriter obj = list.next_object();
        json::write_str_field(obj, "id", model.id);
        json::write_word_field(obj, "kind", model.kind);
        json::write_opt_u32_field(obj, "context_length", model.context_length);
        json::ObjectWriter caps = json::write_object_field(obj, "capabilities");
        json::write_word_field(caps, "tools", model.capabilities.tools);
        json::write_word_field(caps, "vision", model.capabilities.vision);
        json::write_word_field(caps, "reasoning", model.capabilities.reasoning);
        caps.close();
        if (model.tool_test) {
            write_tool_test_json(*model.tool_test, obj.key("tool_test"));
        } else {
            json::write_null_field(obj, "tool_test");
        }
        obj.close();
    }
    list.close();
}

std::string encode_model_list(std::span<const ModelInfo> models) {
    std::string out;
    write_model_list_json(out, models);
    return out;
}

void write_kind_entry(json::ObjectWriter& obj, ProviderKind kind) {
    json::write_word_field(obj, "kind", kind);
}

void write_scope_entry(json::ObjectWriter& obj, EndpointScope scope) {
    json::write_word_field(obj, "scope", scope);
}

}  // namespace praxle::providers
