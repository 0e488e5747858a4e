// Each case dies in a forked child that installed the hooks; the parent reads what it left.
#include "diagnostics/panic.hpp"

#include <signal.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnostics/crash_reports.hpp"
#include "praxle/base/executor.hpp"
#include "praxle/base/fatal.hpp"
#include "praxle/base/thread_name.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::desktop {
namespace {

using test_support::TempDir;
using ::testing::HasSubstr;

bool died_abnormally(int status) {
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

class PanicTest : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

    // The one panic report the child left.
    std::string only_report() {
        auto reports = load_crash_reports(dir_.path());
        EXPECT_EQ(reports.size(), 1u);
        if (reports.empty())
            return {};
        EXPECT_EQ(reports[0].kind, "panic");
        return reports[0].text;
    }

    void install() {
        set_crash_dir(dir_.path());
        install_panic_hook();
    }

    TempDir dir_;
};

// An exception that nothing catches, thrown where no handler can be found at compile time.
void throw_uncaught() {
    throw std::runtime_error("the disk is gone");
}
void (*volatile g_thrower)() = throw_uncaught;
[[noreturn]] void throw_from_noexcept() noexcept {
    g_thrower();
    std::abort();
}

TEST_F(PanicTest, FatalErrorWritesOneReportThenEndsThroughTheOldHandler) {
    EXPECT_EXIT(
        {
            install();
            fatal("HTTP client configuration is valid");
        },
        died_abnormally,
        "Praxle panicked at .*panic_test.cpp:[0-9]+:[0-9]+: HTTP client configuration is valid");
    std::string text = only_report();
    EXPECT_THAT(text, ::testing::StartsWith("Praxle panicked\n\nTime: "));
    EXPECT_THAT(text, HasSubstr("\n\nMessage: HTTP client configuration is valid\nLocation: "));
    EXPECT_THAT(text, ::testing::ContainsRegex("Location: [^\n]*panic_test.cpp:[0-9]+:[0-9]+\n"));
    EXPECT_THAT(text, HasSubstr("\nThread: main\n\nBacktrace:\n"));
    EXPECT_THAT(text, HasSubstr("praxle_process_tests"));
}

TEST_F(PanicTest, UncaughtExceptionReportsItsMessage) {
    EXPECT_EXIT(
        {
            install();
            throw_from_noexcept();
        },
        died_abnormally, "terminate called after throwing");
    std::string text = only_report();
    EXPECT_THAT(text,
                HasSubstr("Message: the disk is gone\nLocation: unknown:0:0\nThread: main\n"));
}

TEST_F(PanicTest, FatalSignalReportsAndStillKillsTheProcess) {
    EXPECT_EXIT(
        {
            install();
            ::raise(SIGSEGV);
        },
        died_abnormally, "");
    std::string text = only_report();
    EXPECT_THAT(text, HasSubstr("Message: fatal signal SIGSEGV"));
    EXPECT_THAT(text, HasSubstr("\n\nBacktrace:\n"));
}

// Recurses until the thread's stack runs out.
volatile bool g_stack_floor = false;
[[gnu::noinline]] unsigned overflow_stack(unsigned depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (g_stack_floor)
        return 0;
    return overflow_stack(depth + 1) + static_cast<unsigned char>(frame[0]);
}

// Each way the program starts a thread: the overflow there still reaches the handler, on the
// thread's own alternate stack, and the report names the thread.
TEST_F(PanicTest, StackOverflowOnAnyThreadWritesAReport) {
    struct Case {
        const char* thread;
        void (*overflow_on_it)();
    };
    const Case cases[] = {
        {"praxle-worker",
         [] {
             Executor pool;
             (void)pool.spawn([] { (void)overflow_stack(0); });
             pool.shutdown();
         }},
        {"praxle-deep",
         [] {
             auto thread = start_named_thread("praxle-deep", [] { (void)overflow_stack(0); });
             if (thread)
                 thread->join();
         }},
        {"own-start",
         [] {
             std::thread([] {
                 set_current_thread_name("own-start");
                 (void)overflow_stack(0);
             }).join();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        EXPECT_EXIT(
            {
                install();
                c.overflow_on_it();
                std::_Exit(0);
            },
            died_abnormally, "");
        std::string text = only_report();
        EXPECT_THAT(text, HasSubstr("Message: fatal signal SIGSEGV (invalid memory access)\n"));
        EXPECT_THAT(text, HasSubstr(std::string("\nThread: ") + c.thread + "\n\nBacktrace:\n"));
        for (const auto& report : load_crash_reports(dir_.path()))
            std::filesystem::remove(dir_.path() / report.name);
    }
}

// A library's handler put in front of ours, as JavaScriptCore's is: it hands on what is not its
// own, and after keep_fatal_signal_handlers_on_signal_stack it can run after an overflow too.
struct sigaction g_handed_on {};
void foreign_handler(int sig, siginfo_t* info, void* context) {
    g_handed_on.sa_sigaction(sig, info, context);
}

TEST_F(PanicTest, AHandlerPutInFrontStillSeesAnOverflow) {
    EXPECT_EXIT(
        {
            install();
            struct sigaction foreign {};
            foreign.sa_sigaction = &foreign_handler;
            foreign.sa_flags = SA_SIGINFO;
            sigemptyset(&foreign.sa_mask);
            ::sigaction(SIGSEGV, &foreign, &g_handed_on);
            keep_fatal_signal_handlers_on_signal_stack();
            auto thread = start_named_thread("praxle-deep", [] { (void)overflow_stack(0); });
            if (thread)
                thread->join();
            std::_Exit(0);
        },
        died_abnormally, "");
    EXPECT_THAT(only_report(), HasSubstr("\nThread: praxle-deep\n"));
}

TEST_F(PanicTest, NothingIsWrittenBeforeTheFolderIsSet) {
    EXPECT_EXIT(
        {
            install_panic_hook();
            fatal("early");
        },
        died_abnormally, "early");
    EXPECT_TRUE(load_crash_reports(dir_.path()).empty());
}

}  // namespace
}  // namespace praxle::desktop
