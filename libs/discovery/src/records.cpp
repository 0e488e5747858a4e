#include "praxle/discovery/records.hpp"

namespace praxle::discovery {

std::chrono::nanoseconds connect_budget(DiscoverySource source) {
    switch (source) {
        case DiscoverySource::Localhost:
            return std::chrono::milliseconds(300);
        case DiscoverySource::Lan:
            return std::chrono::milliseconds(500);
        case DiscoverySource::Tailscale:
            return std::chrono::milliseconds(1500);
    }
    return std::chrono::milliseconds(300);
}

std::string join_ports(std::span<const std::uint16_t> ports) {
    std::string out;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0)
            out += kListSeparator;
        out += std::to_string(ports[i]);
    }
    return out;
}

std::string join_texts(std::span<const std::string> texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += texts[i];
    }
    return out;
}

std::optional<std::string> join_notes(std::span<const std::string> notes) {
    if (notes.empty())
        return std::nullopt;
    return join_texts(notes, kNoteSeparator);
}

std::string_view plural(std::size_t count) {
    return count == 1 ? "" : "s";
}

void write_source_entry(json::ObjectWriter& obj, DiscoverySource source) {
    json::write_word_field(obj, "source", source);
}

void write_endpoint_json(std::string& out, const DiscoveredEndpoint& endpoint) {
    json::ObjectWriter obj(out);
    write_source_entry(obj, endpoint.source);
    json::write_str_field(obj, "host_label", endpoint.host_label);
    json::write_str_field(obj, "base_url", endpoint.base_url);
    providers::write_kind_entry(obj, endpoint.kind);
    json::write_str_field(obj, "server", endpoint.server);
    providers::write_scope_entry(obj, endpoint.scope);
    json::write_u32_field(obj, "latency_ms", endpoint.latency_ms);
    json::write_bool_field(obj, "requires_key", endpoint.requires_key);
    providers::write_model_list_json(obj.key("models"), endpoint.models);
    obj.close();
}

void write_summary_json(std::string& out, const SourceSummary& summary) {
    json::ObjectWriter obj(out);
    write_source_entry(obj, summary.source);
    json::write_str_field(obj, "scanned", summary.scanned);
    json::write_u32_field(obj, "checked", summary.checked);
    json::write_u32_field(obj, "found", summary.found);
    json::write_opt_str_field(
        obj, "note", summary.note ? std::optional<std::string_view>(*summary.note) : std::nullopt);
    obj.close();
}

}  // namespace praxle::discovery
