#pragma once
// What the back-end benchmarks share: a shell without a window that does nothing with what it is
// asked (so it costs nothing in the figures), a check that stops a run whose set-up failed, and
// the streamed reply they measure.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/event_sink.hpp"
#include "core/shell_services.hpp"
#include "praxle/test_support/fake_model_server.hpp"

namespace praxle::desktop::bench {

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark set-up: %s failed\n", what);
        std::abort();
    }
}

// A reply of one token per chunk, as llama.cpp and vLLM stream them: a tenth reasoning in a field
// of its own, then the answer, with a letter outside the BMP now and then for the UTF-16 offsets.
inline test_support::ScriptedReply one_token_reply(int tokens) {
    test_support::ScriptedReply r;
    for (int i = 0; i < tokens / 10; ++i)
        r.reasoning.push_back(" hmm");
    for (int i = tokens / 10; i < tokens; ++i)
        r.content.push_back(i % 97 == 0 ? " 🙂" : (i % 7 == 0 ? " the" : " tok"));
    r.usage = std::pair<std::uint32_t, std::uint32_t>{100, static_cast<std::uint32_t>(tokens)};
    return r;
}

class WindowlessShell : public ShellServices, public EventSink {
  public:
    bool post_to_ui(Job job) override {
        job();
        return true;
    }
    void show_message(MessageDialog, std::function<void(DialogAnswer)>) override {}
    void pick_folder(std::string, std::function<void(FolderChoice)>) override {}
    Expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
    Expected<void, std::string> reveal_in_folder(const std::filesystem::path&) override {
        return {};
    }
    Expected<void, std::string> open_url(const std::string&) override { return {}; }
    bool has_main_window() override { return false; }
    Expected<void, std::string> unminimize_main_window() override { return {}; }
    Expected<void, std::string> show_main_window() override { return {}; }
    Expected<void, std::string> focus_main_window() override { return {}; }
    Expected<void, std::string> hide_main_window() override { return {}; }
    Expected<void, std::string> navigate_main_window(const std::string&) override { return {}; }
    Expected<void, std::string> invoke_as_page(CommandCall) override { return {}; }
    void exit(int) override {}
    void emit_app(AppEvent) override {}
    void emit(std::string_view, std::string) override {}
};

}  // namespace praxle::desktop::bench
