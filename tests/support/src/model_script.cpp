#include "praxle/test_support/model_script.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "praxle/test_support/hang_bound.hpp"
#include "praxle/test_support/programs.hpp"

namespace praxle::test_support {

using nlohmann::json;

namespace {

// Whether every thread of this process but the calling one sleeps: a thread that was handed
// bytes, or work from a thread that was, runs (or waits to run) until it has done with them. A
// thread that ended meanwhile sleeps for good.
bool others_asleep() {
    const std::string self = std::to_string(::syscall(SYS_gettid));
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        if (task.path().filename() != self && process_state(task.path() / "stat") == 'R')
            return false;
    }
    return true;
}

// Before the fake clock moves on for the next piece: a moment for the bytes sent to reach the
// client, then until the client has handled them and waits for more (however long a busy
// machine keeps it from running), so the time it gives them is the time they came at.
constexpr std::chrono::milliseconds kDelivery{5};

void wait_for_client_to_settle() {
    std::this_thread::sleep_for(kDelivery);
    (void)poll_until(others_asleep);
}

std::string text_of(const json& content) {
    if (content.is_string())
        return content.get<std::string>();
    if (content.is_array()) {  // OpenAI content parts
        std::string out;
        for (const json& part : content) {
            if (part.is_object() && part.contains("text") && part["text"].is_string())
                out += part["text"].get<std::string>();
        }
        return out;
    }
    return {};
}

struct RequestFacts {
    std::string last_user;
    std::string last_tool;
    std::size_t tool_results = 0;
    std::size_t message_bytes = 0;
    bool tools = false;
    bool json_mode = false;
    bool tool_result_last = false;
    bool stream = false;
    std::string model;
    std::vector<std::string> tool_names;
};

RequestFacts facts_of(const RecordedRequest& request, ServerFlavor flavor) {
    RequestFacts facts;
    json body = request.json();
    if (!body.is_object())
        return facts;
    const bool ollama = flavor == ServerFlavor::Ollama;
    facts.stream = body.contains("stream") && body["stream"].is_boolean()
                       ? body["stream"].get<bool>()
                       : ollama;
    facts.tools = body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
    if (body.contains("model") && body["model"].is_string())
        facts.model = body["model"].get<std::string>();
    if (facts.tools) {
        for (const json& tool : body["tools"]) {
            if (tool.is_object() && tool.contains("function") && tool["function"].is_object() &&
                tool["function"].contains("name") && tool["function"]["name"].is_string())
                facts.tool_names.push_back(tool["function"]["name"].get<std::string>());
        }
    }
    facts.json_mode = body.contains(ollama ? "format" : "response_format");
    if (body.contains("messages") && body["messages"].is_array()) {
        for (const json& m : body["messages"]) {
            if (!m.is_object())
                continue;
            const std::string role = m.value("role", "");
            const std::string text = m.contains("content") ? text_of(m["content"]) : "";
            facts.message_bytes += text.size();
            facts.tool_result_last = role == "tool";
            if (role == "user")
                facts.last_user = text;
            if (role == "tool") {
                facts.last_tool = text;
                ++facts.tool_results;
            }
        }
    }
    return facts;
}

bool matches(const ScriptEntry& entry, const RequestFacts& facts) {
    return (!entry.contains || facts.last_user.find(*entry.contains) != std::string::npos) &&
           (!entry.tools || *entry.tools == facts.tools) &&
           (!entry.json_mode || *entry.json_mode == facts.json_mode) &&
           (!entry.tool_result_last || *entry.tool_result_last == facts.tool_result_last) &&
           (!entry.stream || *entry.stream == facts.stream) &&
           (!entry.model || *entry.model == facts.model) &&
           (!entry.tool_name || std::find(facts.tool_names.begin(), facts.tool_names.end(),
                                          *entry.tool_name) != facts.tool_names.end());
}

std::vector<std::string> strings(const json& value) {
    std::vector<std::string> out;
    if (value.is_array()) {
        for (const json& item : value)
            out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    }
    return out;
}

std::chrono::milliseconds ms(const json& entry, const char* key) {
    if (entry.contains(key) && entry[key].is_number_unsigned())
        return std::chrono::milliseconds(entry[key].get<std::int64_t>());
    return std::chrono::milliseconds(0);
}

template <typename T>
std::optional<T> optional_member(const json& entry, const char* key) {
    if (!entry.contains(key) || entry[key].is_null())
        return std::nullopt;
    try {
        return entry[key].get<T>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

ScriptedReply scripted_reply_from_json(const json& entry) {
    ScriptedReply reply;
    if (!entry.is_object())
        return reply;
    reply.content = strings(entry.value("content", json::array()));
    reply.reasoning = strings(entry.value("reasoning", json::array()));
    for (const json& call : entry.value("tool_calls", json::array())) {
        if (!call.is_object())
            continue;
        ScriptedToolCall tool;
        tool.id = call.value("id", "call-" + std::to_string(reply.tool_calls.size() + 1));
        tool.name = call.value("name", "");
        tool.argument_pieces = strings(call.value("arguments", json::array()));
        reply.tool_calls.push_back(std::move(tool));
    }
    if (!reply.tool_calls.empty())
        reply.finish_reason = "tool_calls";
    return reply;
}

ScriptEntry script_entry_from_json(const json& entry) {
    ScriptEntry out;
    if (!entry.is_object())
        return out;
    out.contains = optional_member<std::string>(entry, "contains");
    out.tools = optional_member<bool>(entry, "tools");
    out.json_mode = optional_member<bool>(entry, "json_mode");
    out.tool_result_last = optional_member<bool>(entry, "tool_result_last");
    out.stream = optional_member<bool>(entry, "stream");
    out.model = optional_member<std::string>(entry, "model");
    out.tool_name = optional_member<std::string>(entry, "tool_name");
    out.never_answer = optional_member<bool>(entry, "never_answer").value_or(false);
    out.reply = scripted_reply_from_json(entry);
    if (auto finish = optional_member<std::string>(entry, "finish_reason"))
        out.reply.finish_reason = *finish;
    if (auto usage = optional_member<std::vector<std::uint32_t>>(entry, "usage");
        usage && usage->size() == 2)
        out.reply.usage = std::pair{(*usage)[0], (*usage)[1]};
    if (auto timings = optional_member<std::vector<double>>(entry, "timings");
        timings && timings->size() == 2)
        out.reply.timings = std::pair{(*timings)[0], (*timings)[1]};
    out.calls_until_results =
        optional_member<std::size_t>(entry, "calls_until_results").value_or(0);
    out.echo_tool_result = optional_member<bool>(entry, "echo_tool_result").value_or(false);
    out.usage_from_prompt = optional_member<bool>(entry, "usage_from_prompt").value_or(false);
    out.prompt_tokens = optional_member<std::uint32_t>(entry, "prompt_tokens");
    out.first_delay = ms(entry, "first_delay_ms");
    if (entry.contains("repeat_first_delay_ms"))
        out.repeat_first_delay = ms(entry, "repeat_first_delay_ms");
    out.piece_delay = ms(entry, "piece_delay_ms");
    out.error_status = optional_member<int>(entry, "error_status").value_or(0);
    out.error_message = optional_member<std::string>(entry, "error_message").value_or("");
    out.hold = optional_member<bool>(entry, "hold").value_or(false);
    out.cut_after = optional_member<std::size_t>(entry, "cut_after");
    return out;
}

std::string flavor_error_body(ServerFlavor flavor, int status, std::string_view message) {
    switch (flavor) {
        case ServerFlavor::Ollama:
            return json{{"error", message}}.dump();
        case ServerFlavor::LlamaCpp:
        case ServerFlavor::LlamaCppRouter:
            return json{
                {"error",
                 {{"code", status}, {"message", message}, {"type", "invalid_request_error"}}}}
                .dump();
        case ServerFlavor::LmStudio:
            return json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}
                .dump();
        case ServerFlavor::OpenAi:
        case ServerFlavor::Vllm:
            break;
    }
    return json{{"object", "error"},
                {"message", message},
                {"type", "BadRequestError"},
                {"param", nullptr},
                {"code", status}}
        .dump();
}

void ModelScript::set(std::vector<ScriptEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
    seen_prompts_.clear();
}

GatePtr HeldAnswers::hold(FakeHttpServer& server) {
    std::lock_guard lock(mutex_);
    gates_.push_back(server.gate());
    return gates_.back();
}

bool HeldAnswers::release() {
    std::lock_guard lock(mutex_);
    if (gates_.empty())
        return false;
    gates_.front()->open();
    gates_.pop_front();
    return true;
}

std::size_t HeldAnswers::size() const {
    std::lock_guard lock(mutex_);
    return gates_.size();
}

bool ModelScript::release() {
    return held_.release();
}

std::size_t ModelScript::held() const {
    return held_.size();
}

Reply ModelScript::answer(const RecordedRequest& request, FakeHttpServer& server) {
    const RequestFacts facts = facts_of(request, flavor_);
    ScriptEntry entry;
    entry.reply.content = {"ok"};
    bool seen = false;
    GatePtr gate;
    {
        std::lock_guard lock(mutex_);
        for (const ScriptEntry& candidate : entries_) {
            if (matches(candidate, facts)) {
                entry = candidate;
                break;
            }
        }
        seen = !seen_prompts_.insert(facts.last_user).second;
        if (entry.hold)
            gate = held_.hold(server);
    }
    const bool ollama = flavor_ == ServerFlavor::Ollama;
    const bool llama = flavor_ == ServerFlavor::LlamaCpp || flavor_ == ServerFlavor::LlamaCppRouter;

    Reply out;
    if (entry.never_answer) {
        out = Reply::silent();
    } else if (entry.error_status != 0) {
        out = Reply::json(flavor_error_body(flavor_, entry.error_status, entry.error_message),
                          entry.error_status);
    } else {
        ScriptedReply reply = entry.reply;
        if (!reply.tool_calls.empty() && entry.calls_until_results > 0 &&
            facts.tool_results >= entry.calls_until_results) {
            reply.tool_calls.clear();
            reply.finish_reason = "stop";
        }
        if (entry.echo_tool_result)
            reply.content.push_back(facts.last_tool);
        if (entry.usage_from_prompt || entry.prompt_tokens) {
            const auto prompt =
                entry.prompt_tokens.value_or(static_cast<std::uint32_t>(facts.message_bytes / 3));
            reply.usage = std::pair{prompt, static_cast<std::uint32_t>(reply.content.size())};
        }
        const std::chrono::milliseconds first =
            seen && entry.repeat_first_delay ? *entry.repeat_first_delay : entry.first_delay;
        FakeClock* clock = clock_;
        auto timed = [clock](std::chrono::milliseconds delay, std::string bytes,
                             bool settle = false) {
            return [clock, delay, settle, bytes = std::move(bytes)] {
                if (clock != nullptr) {
                    if (settle)
                        wait_for_client_to_settle();
                    clock->advance(delay);
                }
                return bytes;
            };
        };
        if (!facts.stream) {
            out.content_type = "application/json";
            if (clock == nullptr && first.count() > 0)
                out.pause(first);
            out.send_built(timed(clock == nullptr ? std::chrono::milliseconds(0) : first,
                                 ollama ? ollama_chat_answer(reply) : openai_completion(reply)));
        } else {
            std::vector<std::string> events = ollama ? ollama_ndjson(reply) : openai_sse(reply);
            out = Reply::pieces({}, ollama ? "application/x-ndjson" : "text/event-stream");
            for (std::size_t i = 0; i < events.size(); ++i) {
                if (entry.cut_after && i == *entry.cut_after) {
                    out.drop();
                    break;
                }
                const std::chrono::milliseconds delay = i == 0 ? first : entry.piece_delay;
                if (clock == nullptr && delay.count() > 0)
                    out.pause(delay);
                // The client handles each piece before the clock moves on for the next one.
                out.send_built(timed(clock == nullptr ? std::chrono::milliseconds(0) : delay,
                                     std::move(events[i]), i > 0 && delay.count() > 0));
            }
        }
    }
    if (llama)
        out.header("Server", "llama.cpp");
    if (gate)
        out.hold(gate);
    return out;
}

}  // namespace praxle::test_support
