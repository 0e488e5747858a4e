#include "praxle/agent/safe_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "praxle/agent/git_args.hpp"
#include "praxle/test_support/git_config.hpp"
#include "praxle/test_support/git_fixtures.hpp"
#include "praxle/test_support/programs.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace praxle::agent {
namespace {

using Words = std::vector<std::string>;

struct Case {
    std::string program;
    Words args;
    bool safe;
};

std::string shown(const std::string& program, const Words& args) {
    std::string text = program;
    for (const auto& arg : args)
        text += " «" + arg + "»";
    return text;
}

void expect_cases(const std::vector<Case>& cases, const std::string& cwd = "") {
    for (const auto& c : cases) {
        EXPECT_EQ(is_safe_auto_command(c.program, c.args, cwd), c.safe) << shown(c.program, c.args);
    }
}

// Every accepted command stops being safe with any of these changes.
void expect_twins_not_safe(const std::string& program, const Words& args) {
    SCOPED_TRACE(shown(program, args));
    ASSERT_TRUE(is_safe_auto_command(program, args, ""));
    const std::vector<Words> additions = {
        {"--no-such-option"},
        {"--require=x"},
        {"--x=DATA:text/javascript,1"},
        {".env"},
        {".ssh/id_rsa"},
        {"--", "--"},
        {"--import", "x"},
    };
    for (const auto& added : additions) {
        Words changed = args;
        changed.insert(changed.end(), added.begin(), added.end());
        EXPECT_FALSE(is_safe_auto_command(program, changed, "")) << "with «" << added[0] << "»";
    }
    // "--" on its own only is harmless where cargo splits at it.
    if (program != "cargo") {
        Words changed = args;
        changed.push_back("--");
        EXPECT_FALSE(is_safe_auto_command(program, changed, "")) << "with --";
    }
    EXPECT_FALSE(is_safe_auto_command("./" + program, args, ""));
    EXPECT_FALSE(is_safe_auto_command("/usr/bin/" + program, args, ""));
    EXPECT_FALSE(is_safe_auto_command("bin\\" + program, args, ""));
    EXPECT_FALSE(is_safe_auto_command(program, args, ".git/hooks"));
    EXPECT_FALSE(is_safe_auto_command(program, args, "src/.ssh"));
}

TEST(WalkOptions, ValuesNamesAndTheDoubleDash) {
    static constexpr std::string_view kFlags[] = {"--release", "-v"};
    static constexpr std::string_view kValues[] = {"-p", "--color"};
    const OptionLists lists{kFlags, kValues};
    auto accept = [](std::string_view) { return true; };
    auto reject = [](std::string_view) { return false; };
    EXPECT_TRUE(walk_options(Words{"-p"}, lists, accept));             // a value option at the end
    EXPECT_TRUE(walk_options(Words{"-p", ""}, lists, reject));         // an empty value is a value
    EXPECT_FALSE(walk_options(Words{"-p", "-v"}, lists, accept));      // a value may not start '-'
    EXPECT_TRUE(walk_options(Words{"--release=yes"}, lists, accept));  // the name is before '='
    EXPECT_TRUE(walk_options(Words{"--color=-x"}, lists, accept));     // a glued value is not read
    EXPECT_FALSE(walk_options(Words{"--releases"}, lists, accept));
    EXPECT_FALSE(walk_options(Words{"--"}, lists, accept));
    EXPECT_FALSE(walk_options(Words{"-p", "x", "y"}, lists, reject));
    EXPECT_TRUE(walk_options(Words{"-p", "x", "-v"}, lists, reject));
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    EXPECT_TRUE(walk_options(Words{"--color=red", "-p", "a", "-p"}, lists, reject,
                             [&](std::string_view name, std::optional<std::string_view> value) {
                                 seen.emplace_back(name, value);
                                 return true;
                             }));
    using Seen = decltype(seen);
    EXPECT_EQ(seen, (Seen{{"--color", "red"}, {"-p", "a"}, {"-p", std::nullopt}}));
}

TEST(SafeAutoCommand, VersionQueriesAndExactPrograms) {
    expect_cases({
        {"cargo", {"--version"}, true},
        {"cargo", {"-V"}, true},
        {"rustc", {"--version"}, true},
        {"node", {"-v"}, true},
        {"yarn", {"-v"}, true},
        {"go", {"version"}, true},
        {"go", {"--version"}, true},
        {"git", {"version"}, true},
        {"git", {"-v"}, true},
        {"java", {"-version"}, true},
        {"dotnet", {"--version"}, true},
        {"deno", {"-V"}, true},
        {"py", {"--version"}, true},
        {"dotnet", {"-v"}, false},
        {"node", {"--version", "extra"}, false},
        {"rustc", {"-v"}, false},
        {"java", {"-V"}, false},
        {"npx", {"--version"}, false},
        {"python2", {"--version"}, false},
        {"pythonw", {"--version"}, false},
        // Exact program names: no case folding, no extension, no version suffix.
        {"CARGO", {"--version"}, false},
        {"cargo.exe", {"--version"}, false},
        {"Python3.EXE", {"-m", "pytest", "-q"}, false},
        {"python3.12", {"-m", "pytest"}, false},
        {"node.exe", {"--test"}, false},
        {"TSC", {"--NOEMIT"}, false},
        {"Cargo", {"test"}, false},
        // A folder part is never safe.
        {"./node", {"-v"}, false},
        {"/usr/bin/node", {"-v"}, false},
        {"bin\\node", {"-v"}, false},
        {"C:\\nodejs\\node", {"-v"}, false},
        {"", {"--version"}, false},
        // A NUL would cut what the program is given short of what was checked.
        {"cargo", {std::string("test\0x", 6)}, false},
        {std::string("cargo\0x", 7), {"--version"}, false},
    });
    EXPECT_FALSE(is_safe_auto_command("node", Words{"-v"}, ".git/hooks"));
    EXPECT_FALSE(is_safe_auto_command("node", Words{"-v"}, ".git"));
    EXPECT_FALSE(is_safe_auto_command("node", Words{"-v"}, "sub\\.ssh"));
    EXPECT_FALSE(is_safe_auto_command("node", Words{"-v"}, std::string("src\0", 4)));
    EXPECT_TRUE(is_safe_auto_command("node", Words{"-v"}, "src/app"));
    EXPECT_TRUE(is_safe_auto_command("node", Words{"-v"}, "."));
    // Without arguments only pytest runs.
    for (const char* program : {"cargo", "go", "dotnet", "tsc", "node", "deno", "bun", "npm",
                                "pnpm", "yarn", "py", "python", "python3", "git", "java", "rustc"})
        EXPECT_FALSE(is_safe_auto_command(program, Words{}, "")) << program;
    EXPECT_TRUE(is_safe_auto_command("pytest", Words{}, ""));
}

TEST(SafeAutoCommand, ProtectedPathArguments) {
    expect_cases({
        {"tsc", {"--noEmit", "--pretty", ".env"}, false},
        {"tsc", {"--noEmit", "-p", "sub/.env.local"}, false},
        {"tsc", {"--noEmit", "--project=.ssh/config"}, false},
        {"node", {"--check", ".env"}, false},
        {"pytest", {".ssh/id_rsa"}, false},
        {"npm", {"test", "certs/server.pem"}, false},
        {"cargo", {"test", "--features=a", "--target=.git/x"}, false},
        {"go", {"test", "-run=.env"}, false},
        {"pytest", {"tests/.envrc/"}, false},
        {"tsc", {"--noEmit", ".env.example"}, true},
    });
    // Seen from the working folder: "../.env" from "src" is the root's .env.
    EXPECT_FALSE(is_safe_auto_command("node", Words{"--check", "../.env"}, "src"));
}

TEST(SafeAutoCommand, PackageScripts) {
    expect_cases({
        {"npm", {"test"}, true},
        {"npm", {"t"}, true},
        {"npm", {"test", "-w", "pkg"}, true},
        {"npm", {"test", "-w"}, true},
        {"npm", {"test", "--workspace=a", "--if-present", "unit"}, true},
        {"npm", {"run", "lint", "--workspaces"}, true},
        {"npm", {"run", "build"}, true},
        {"npm", {"run-script", "typecheck", "-s"}, true},
        {"npm", {"run", "check", "--include-workspace-root", "-ws"}, true},
        {"yarn", {"run", "type-check"}, true},
        {"yarn", {"test"}, true},
        {"pnpm", {"test", "unit"}, true},
        {"pnpm", {"t", ""}, true},
        {"bun", {"run", "test"}, true},
        {"bun", {"t"}, true},
        {"npm", {"test", "--", "--coverage"}, false},
        {"npm", {"test", "-w", "--silent"}, false},
        {"npm", {"test", "data:text/javascript,1"}, false},
        {"npm", {"run", "deploy"}, false},
        {"npm", {"run"}, false},
        {"npm", {"run", "Test"}, false},
        {"npm", {"start"}, false},
        {"npm", {"install", "x"}, false},
        {"npm", {}, false},
        {"npm", {"exec", "test"}, false},
        {"npm", {"--prefix", "x", "test"}, false},
        {"npm", {"test", "--prefix", "x"}, false},
        {"npx", {"test"}, false},
        // The four configuration overrides, alone or with '='.
        {"npm", {"test", "--node-options=--require=x"}, false},
        {"npm", {"test", "--script-shell", "x"}, false},
        {"npm", {"test", "--globalconfig=x"}, false},
        {"npm", {"--userconfig=x", "test"}, false},
        {"pnpm", {"run", "test", "--userconfig", "x"}, false},
        {"yarn", {"test", "--node-options"}, false},
        // pnpm, yarn and bun take plain words only after the script.
        {"pnpm", {"test", "--filter", "x"}, false},
        {"yarn", {"run", "lint", "-s"}, false},
        {"bun", {"run", "test", "--watch"}, false},
        {"pnpm", {"test", "--require=./x.js"}, false},
        {"yarn", {"test", "DATA:text/javascript,1"}, false},
        {"bun", {"x"}, false},
        // "bun test" is the test runner with its own options; "bun run test" a package script.
        {"bun", {"test", "-t", "adds"}, true},
        {"bun", {"run", "test", "-t", "adds"}, false},
        {"bun", {"test", "app.ts"}, false},
        {"bun", {"run", "test", "app.ts"}, true},
    });
    for (const auto& [program, args] :
         std::vector<std::pair<std::string, Words>>{{"npm", {"test", "-w", "pkg"}},
                                                    {"npm", {"run", "lint", "--workspaces"}},
                                                    {"pnpm", {"test", "unit"}},
                                                    {"yarn", {"run", "type-check"}},
                                                    {"bun", {"run", "test"}}})
        expect_twins_not_safe(program, args);
    EXPECT_TRUE(has_npm_config_override(Words{"x", "--userconfig"}));
    EXPECT_FALSE(
        has_npm_config_override(Words{"--userconfigs", "--node-option=x", "-script-shell"}));
}

TEST(SafeAutoCommand, Cargo) {
    expect_cases({
        {"cargo",
         {"test", "--release", "-p", "core", "--", "--nocapture", "--test-threads", "1"},
         true},
        {"cargo", {"test", "--", "--test-threads"}, true},
        {"cargo", {"test", "--", "--exact", "name", "--skip=slow"}, true},
        {"cargo", {"test", "--release", "--"}, true},
        {"cargo", {"clippy", "--all-targets", "--", "-D", "warnings", "-Aclippy::pedantic"}, true},
        {"cargo", {"clippy", "--", "-W", "clippy::all", "-Funsafe_code"}, true},
        {"cargo", {"fmt", "--all", "--check"}, true},
        {"cargo", {"fmt", "--check", "--package=core"}, true},
        {"cargo", {"build", "--release=yes"}, true},
        {"cargo", {"test", "-p"}, true},
        {"cargo", {"test", "filter_name", "--features=a,b"}, true},
        {"cargo", {"check", "--workspace", "--all-features", "-j", "4"}, true},
        {"cargo", {"tree", "-e", "normal", "--depth", "1", "-d"}, true},
        {"cargo", {"metadata", "--format-version", "1", "--no-deps"}, true},
        {"cargo", {"test", "--", "--logfile", "x"}, false},
        {"cargo", {"test", "--", "--nocapture", "--"}, false},
        {"cargo", {"clippy", "--", "-D"}, false},
        {"cargo", {"clippy", "--", "-D", ""}, false},
        {"cargo", {"clippy", "--", "-D", "-Wx"}, false},
        {"cargo", {"clippy", "--", "-Dclippy::all!"}, false},
        {"cargo", {"clippy", "--", "-Dclippy/all"}, false},
        {"cargo", {"clippy", "--", "-X", "warnings"}, false},
        {"cargo", {"clippy", "--", "warnings"}, false},
        {"cargo", {"clippy", "--", "--cap-lints=warn"}, false},
        {"cargo", {"build", "--", "x"}, false},
        {"cargo", {"check", "--"}, false},
        {"cargo", {"tree", "--", "x"}, false},
        {"cargo", {"fmt", "--all", "--", "--check"}, false},
        {"cargo", {"fmt", "--all", "--check", "--"}, false},
        {"cargo", {"fmt"}, false},
        {"cargo", {"fmt", "--check", "src/main.rs"}, false},
        {"cargo", {"fmt", "--check", "-p", "core"}, false},
        {"cargo", {"fmt", "--check", "--all-targets"}, false},
        {"cargo", {"run"}, false},
        {"cargo", {"install", "x"}, false},
        {"cargo", {"bench"}, false},
        {"cargo", {}, false},
        {"cargo", {"-v", "test"}, false},
        {"cargo", {"build", "--manifest-path", "x/Cargo.toml"}, false},
        {"cargo", {"test", "-p", "--lib"}, false},
        {"cargo", {"test", "--target-dir", "x"}, false},
        {"cargo", {"test", "--config", "x"}, false},
        {"cargo", {"test", "Data:x"}, false},
    });
    for (const auto& args : std::vector<Words>{{"test", "--release"},
                                               {"test", "--", "--nocapture"},
                                               {"clippy", "--", "-D", "warnings"},
                                               {"fmt", "--check"},
                                               {"build", "-p", "core"}})
        expect_twins_not_safe("cargo", args);
}

TEST(SafeAutoCommand, GoDotnetTsc) {
    expect_cases({
        {"go", {"test", "--run=TestA", "./..."}, true},
        {"go", {"test", "--x", "./..."}, true},  // "--x" is Go's "-x"
        {"go", {"vet", "./..."}, true},
        {"go", {"build", "-trimpath", "./cmd/x"}, true},
        {"go", {"test", "-v", "-count=1", "-run", "TestX", "./pkg"}, true},
        {"go", {"test"}, true},
        {"go", {"test", "-o", "out", "./x"}, false},
        {"go", {"vet", "-vettool=x", "./..."}, false},
        {"go", {"build", "-ldflags=-s"}, false},
        {"go", {"test", "--", "-v"}, false},
        {"go", {"test", "-run", "-x"}, false},
        {"go", {"test", "-v=data:x"}, false},
        {"go", {"run", "."}, false},
        {"go", {"generate", "./..."}, false},
        {"go", {}, false},

        {"dotnet", {"test", "--filter", "FullyQualifiedName~Unit"}, true},
        {"dotnet", {"test", "--filter"}, true},
        {"dotnet", {"test", "-c", "Release"}, true},
        {"dotnet", {"test", "--configuration=Debug_x64+1.0"}, true},
        {"dotnet", {"build"}, true},
        {"dotnet", {"build", "-c", "Release", "-f", "net8.0", "App.sln"}, true},
        {"dotnet", {"test", "--no-build", "--nologo", "App.Tests.csproj"}, true},
        {"dotnet", {"test", "--filter", "a,b"}, false},
        {"dotnet", {"test", "--filter", "/p:X=1"}, false},
        {"dotnet", {"test", "--filter=@args.rsp"}, false},
        {"dotnet", {"test", "--filter=a;b"}, false},
        {"dotnet", {"test", "--filter", "\"x\""}, false},
        {"dotnet", {"test", "-c"}, false},
        {"dotnet", {"test", "-c", ""}, false},
        {"dotnet", {"test", "-c", "Rel/ease"}, false},
        {"dotnet", {"test", "-v=q;x"}, false},
        {"dotnet", {"build", "/p:X=1"}, false},
        {"dotnet", {"test", "@args.rsp"}, false},
        {"dotnet", {"test", "--logger", "x"}, false},
        {"dotnet", {"test", "-p:X=1"}, false},
        {"dotnet", {"run"}, false},
        {"dotnet", {}, false},

        {"tsc", {"--noEmit", "-p", "tsconfig.json"}, true},
        {"tsc", {"--NOEMIT"}, true},
        {"tsc", {"--noEmit", "--strict", "src/a.ts"}, true},
        {"tsc", {"--noEmit", "--Target=ES2020", "-P", "x.json"}, true},
        {"tsc", {"-p", "."}, false},
        {"tsc", {"--noEmit", "false"}, false},
        {"tsc", {"--noEmit", "TRUE"}, false},
        {"tsc", {"--noEmit", "@files.txt"}, false},
        {"tsc", {"--noEmit", "--outDir", "x"}, false},
        {"tsc", {"--noEmit=false"}, false},
        {"tsc", {"--noEmit", "--build"}, false},
        {"tsc", {}, false},
    });
    expect_twins_not_safe("go", {"test", "-run", "TestA", "./..."});
    expect_twins_not_safe("dotnet", {"test", "--filter", "Unit"});
    expect_twins_not_safe("tsc", {"--noEmit", "-p", "tsconfig.json"});
}

TEST(SafeAutoCommand, NodeBunDeno) {
    expect_cases({
        {"node", {"--test"}, true},
        {"node", {"--test", "test/app.test.js"}, true},
        {"node", {"--test", "test.mjs"}, true},
        {"node", {"--test", "test.CJS"}, true},
        {"node", {"--test", "x.test.JS", "a-test.ts", "src\\b_test.mts"}, true},
        {"node", {"--check", "app.js"}, true},
        {"node", {"-c", "app.js"}, true},
        {"node", {"--test", "test.ts"}, false},
        {"node", {"--test", "app.js"}, false},
        {"node", {"--test", "X.TEST.js"}, false},
        {"node", {"--test", "x.test."}, false},
        {"node", {"--test", "x.test"}, false},
        {"node", {"--test", "--watch"}, false},
        {"node", {"--test", "test/**/*.test.js"}, false},
        {"node", {"--test", "test/"}, false},
        {"node", {"--test", ""}, false},
        {"node", {"--test", "../x.test.js"}, false},
        {"node", {"--test", "/tmp/x.test.js"}, false},
        {"node", {"--test", "~/x.test.js"}, false},
        {"node", {"--test", "data:x.test.js"}, false},
        {"node", {"app.js"}, false},
        {"node", {"-e", "x"}, false},
        {"node", {}, false},
        {"node", {"--check", "app.js", "b.js"}, false},
        {"node", {"--check", "-x"}, false},
        {"node", {"--check", "data:text/javascript,1"}, false},
        {"node", {"--check"}, false},

        {"bun", {"test"}, true},
        {"bun", {"test", "auth"}, true},
        {"bun", {"test", "émoji"}, true},
        {"bun", {"test", "./src/a.spec.ts", "--bail=2"}, true},
        {"bun", {"test", "--bailout", "src/x_test.ts"}, true},
        {"bun", {"test", "-t", "adds numbers"}, true},
        {"bun", {"test", "--coverage", "--timeout", "5000", "a.b"}, true},
        {"bun", {"test", "app.ts"}, false},
        {"bun", {"test", "x.test.TSX", "app.JS"}, false},
        {"bun", {"test", "./a.ts"}, false},
        {"bun", {"test", "a*"}, false},
        {"bun", {"test", "a?b"}, false},
        {"bun", {"test", "--preload", "./x.ts"}, false},
        {"bun", {"test", "../a.spec.ts"}, false},
        {"bun", {"test", "/tmp/a.spec.ts"}, false},
        {"bun", {"test", "--watch"}, false},
        {"bun", {"test", "-t", "-x"}, false},
        {"bun", {"test", "data:x"}, false},

        {"deno", {"test"}, true},
        {"deno", {"test", "src/", "--parallel"}, true},
        {"deno", {"test", "--filter=a", "--shuffle=7", "--fail-fast=2", "--reload=x"}, true},
        {"deno", {"test", "--filter", "a", "a_test.ts", "--no-check"}, true},
        {"deno", {"test", "--allow-read"}, false},
        {"deno", {"test", "-A"}, false},
        {"deno", {"test", "npm:x"}, false},
        {"deno", {"test", "--filter=a", "data:x"}, false},
        {"deno", {"test", "--filter=DATA:x"}, false},
        {"deno", {"test", "https://x.test/a_test.ts"}, false},
        {"deno", {"test", "--reload=https://x.test/"}, false},
        {"deno", {"test", "--import-map=x.json"}, false},
        {"deno", {"run", "x.ts"}, false},
        {"deno", {}, false},
    });
    expect_twins_not_safe("node", {"--test", "test/app.test.js"});
    expect_twins_not_safe("node", {"--test"});
    expect_twins_not_safe("bun", {"test", "./src/a.spec.ts", "auth"});
    expect_twins_not_safe("deno", {"test", "src/"});
}

TEST(SafeAutoCommand, PytestAndUnittest) {
    expect_cases({
        {"pytest", {}, true},
        {"pytest", {"-q", "tests/test_api.py::test_get"}, true},
        {"pytest", {"tests/"}, true},
        {"pytest", {"tests\\"}, true},
        {"pytest", {"tests/test_a.py::TestA::test_b[1-2]"}, true},
        {"pytest", {"tests/ünï/test_a.py", "src/module", "b_test.py", "conf.cfg"}, true},
        {"pytest", {"-vvx", "-kslow", "-rA", "-mnot_net", "-n", "4", "--tb=short"}, true},
        {"python", {"-m", "pytest", "-x", "--tb=short", "-k", "slow and not net"}, true},
        {"python3", {"-m", "pytest", "-q"}, true},
        {"py", {"-m", "pytest"}, true},
        {"pytest", {"a.py"}, false},
        {"pytest", {"tes.py"}, false},
        {"pytest", {"Test_a.py"}, false},
        {"pytest", {"../test_x.py"}, false},
        {"pytest", {"/abs/tests"}, false},
        {"pytest", {"C:tests"}, false},
        {"pytest", {"tests/*.py"}, false},
        {"pytest", {"tests/[ab]/"}, false},
        {"pytest", {"@args.txt"}, false},
        {"pytest", {"-k", "@args.txt"}, false},
        {"pytest", {"-nauto"}, false},
        {"pytest", {"-p", "no:cacheprovider"}, false},
        {"pytest", {"-sp", "x"}, false},
        {"pytest", {"-vk", "x"}, false},
        {"pytest", {"-v1"}, false},
        {"pytest", {"-k", "-x"}, false},
        {"pytest", {"--"}, false},
        {"pytest", {"-c", "x"}, false},
        {"pytest", {"--rootdir", "x"}, false},
        {"pythonw", {"-m", "pytest"}, false},
        {"python", {"-m", "pip", "install", "x"}, false},
        {"python", {"-X", "dev", "-m", "pytest"}, false},
        {"python", {"-m"}, false},
        {"python", {}, false},
        {"python3", {"script.py"}, false},

        {"python", {"-m", "unittest"}, true},
        {"python", {"-m", "unittest", "-v", "tests.test_api.TestApi.test_get"}, true},
        {"python", {"-m", "unittest", "tests/test_a.py", "--failfast", "-k", "fast"}, true},
        {"python", {"-m", "unittest", "discover"}, true},
        {"python", {"-m", "unittest", "discover", "-s", "tests", "-p", "test_*.py"}, true},
        {"python", {"-m", "unittest", "discover", "--start-directory=tests", "-t", "."}, true},
        {"python", {"-m", "unittest", "discover", "tests", "test_*.py", "."}, true},
        {"python", {"-m", "unittest", "discover", "-s"}, true},
        {"python", {"-m", "unittest", "app.main"}, false},
        {"python", {"-m", "unittest", "tests.app"}, false},
        {"python", {"-m", "unittest", "tests..test_a"}, false},
        {"python", {"-m", "unittest", "../tests/test_a.py"}, false},
        {"python", {"-m", "unittest", "-x"}, false},
        {"python", {"-m", "unittest", "discover", "-s", "../x"}, false},
        {"python", {"-m", "unittest", "discover", "-s", "-v"}, false},
        {"python", {"-m", "unittest", "discover", "-s=tests"}, false},
        {"python", {"-m", "unittest", "discover", "-p", "main.py"}, false},
        {"python", {"-m", "unittest", "discover", "-p"}, false},
        {"python", {"-m", "unittest", "discover", "-k", "-x"}, false},
        {"python", {"-m", "unittest", "discover", "a", "main.py"}, false},
        {"python", {"-m", "unittest", "discover", "/abs"}, false},
        {"python", {"-m", "unittest", "discover", "a", "test_x.py", "b", "c"}, false},
        {"python", {"-m", "unittest", "discover", "--pattern=x.py"}, false},
    });
    expect_twins_not_safe("pytest", {"-q", "tests/test_api.py::test_get"});
    expect_twins_not_safe("python3", {"-m", "pytest", "tests/"});
    expect_twins_not_safe("python", {"-m", "unittest", "-v", "tests.test_api"});
    expect_twins_not_safe("python", {"-m", "unittest", "discover", "-s", "tests"});
}

TEST(SafeCommandHelpers, ArgumentTests) {
    EXPECT_TRUE(is_code_loading_arg("--require=./x.js"));
    EXPECT_TRUE(is_code_loading_arg("--x=DATA:text/javascript,1"));
    EXPECT_TRUE(is_code_loading_arg("Data:x"));
    EXPECT_TRUE(is_code_loading_arg("a=b=data:"));
    EXPECT_TRUE(is_code_loading_arg("-r"));
    EXPECT_FALSE(is_code_loading_arg("--IMPORT"));
    EXPECT_FALSE(is_code_loading_arg("-rx"));
    EXPECT_FALSE(is_code_loading_arg("metadata:x"));

    EXPECT_EQ(file_name_without_glob("a/b\\c.js"), "c.js");
    EXPECT_EQ(file_name_without_glob("a/"), std::nullopt);
    EXPECT_EQ(file_name_without_glob("a{b}.js"), std::nullopt);

    EXPECT_TRUE(is_plain_relative_path(""));
    EXPECT_TRUE(is_plain_relative_path("a/..b/c"));
    EXPECT_FALSE(is_plain_relative_path("a\\..\\b"));
    EXPECT_FALSE(is_plain_relative_path("~x"));
    EXPECT_FALSE(is_plain_relative_path("\\x"));
    EXPECT_FALSE(is_plain_relative_path("a:b"));

    EXPECT_TRUE(is_test_module_name("Test_x.py"));
    EXPECT_TRUE(is_test_module_name("app_TESTS.PY"));
    EXPECT_FALSE(is_test_module_name("app.py"));
}

// --- Git ---

Words git(std::initializer_list<std::string> args, bool guards = true) {
    Words words;
    auto it = args.begin();
    words.push_back(*it++);
    if (guards) {
        words.push_back("--no-ext-diff");
        words.push_back("--no-textconv");
    }
    words.insert(words.end(), it, args.end());
    return words;
}

TEST(SafeGitRead, Table) {
    struct GitCase {
        Words args;
        bool safe;
    };
    const GitCase cases[] = {
        {{"status"}, true},
        {{"status", "--porcelain", "-b"}, true},
        {{"status", "--"}, true},
        {{"rev-parse", "--abbrev-ref", "HEAD"}, true},
        {{"ls-files", "src"}, true},
        {git({"diff", "HEAD~1", "--", "src/main.rs"}), true},
        {git({"diff", "--stat", "main...feature"}), true},
        {git({"log", "--oneline", "-5"}), true},
        {git({"log", "-p", "-U3a"}), true},
        {git({"log", "--submodule=short"}), true},
        {git({"log", "--sub=short"}), true},
        {git({"show", "main..feature"}), true},
        {git({"show", "HEAD~2"}), true},
        {git({"show", "main^^"}), true},
        {git({"show", "@{-1}", "HEAD@{upstream}"}), true},
        {git({"show", "abc", "HEAD", "--", "abc1234"}), true},
        {git({"blame", "--ignore-rev", "abc1234", "f.rs"}), true},
        {git({"blame", "-m", "--text", "f.rs"}), true},
        {git({"log", "--", ":!.env", ":^.ssh/id_rsa", ":(exclude,top).env"}), true},

        {git({"diff", "HEAD"}, false), false},
        {{"diff", "--no-ext-diff", "HEAD"}, false},
        {{"show", "--no-textconv", "HEAD"}, false},
        {{"blame", "--no-ext-diff", "f.rs"}, false},
        {git({"diff", "--output=x"}), false},
        {git({"diff", "--textconv"}), false},
        {git({"diff", "--ext-diff"}), false},
        {git({"diff", "--no-index", "a", "b"}), false},
        {git({"log", "--o"}), false},
        {git({"log", "--e"}), false},
        {git({"log", "--no"}), false},
        {git({"log", "--exec-path"}), false},
        {git({"log", "--git-dir=x"}), false},
        {git({"log", "--work-tree=x"}), false},
        {git({"log", "--config-env=x"}), false},
        {git({"blame", "--contents=x", "f.rs"}), false},
        {git({"blame", "--ignore-revs-file", "x", "f.rs"}), false},
        {git({"blame", "--ignore-r=x", "f.rs"}), false},
        {git({"log", "--pickaxe-regex"}), false},
        {git({"log", "--remerge-diff"}), false},
        {git({"log", "--te"}), false},
        {{"status", "--output=x"}, false},
        {git({"log", "-L", "1,5:a.rs"}), false},
        {git({"log", "-L1,5:a.rs"}), false},
        {git({"log", "-S", "needle"}), false},
        {git({"log", "-Gfoo"}), false},
        {git({"log", "-pS"}), false},
        {git({"diff", "-U3G"}), false},
        {{"status", "-S"}, false},
        {git({"log", "-p", "-a"}), false},
        {git({"log", "-pa"}), false},
        {git({"diff", "--text"}), false},
        {git({"diff", "--binary"}), false},
        {git({"diff", "--bin"}), false},
        {git({"log", "-m"}), false},
        {git({"show", "-m"}), false},
        {git({"log", "--submodule"}), false},
        {git({"log", "--submodule=log"}), false},
        {git({"log", "--diff-merges=remerge"}), false},
        {git({"log", "--diff-merges"}), false},
        {git({"log", "--d=cc"}), true},
        {git({"show", "--indexed-objects"}), false},
        {git({"show", "--tags"}), false},
        {git({"show", "--all", "--oneline"}), false},
        {git({"show", "--glob=refs/x"}), false},
        {git({"log", "--all", "--oneline"}), true},
        {git({"show", "abc1234"}), false},
        {git({"show", "cafe"}), false},
        {git({"show", "main...beef"}), false},
        {git({"show", "^dead"}), false},
        {git({"diff", "HEAD~1..BEEF"}), false},
        {git({"show", "HEAD:README.md"}), false},
        {git({"show", "HEAD^{tree}"}), false},
        {git({"diff", ":README.md"}), false},
        {git({"log", "--", ".env"}), false},
        {git({"show", ".ssh/id_rsa"}), false},
        {git({"diff", ".env"}), false},
        {git({"blame", "config/.ENV"}), false},
        {git({"log", "--", ":/:.env"}), false},
        {git({"log", "--", ":(top)src"}), false},
        {git({"log", "--", ":/src"}), false},
        {{"ls-files", "--", "sub/../.git/config"}, false},
        {{"-C", "sub", "status"}, false},
        {{"--no-pager", "log"}, false},
        {{"grep", "x"}, false},
        {{"branch"}, false},
        {{"stash", "list"}, false},
        {{"Status"}, false},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_safe_git_read(c.args), c.safe) << shown("git", c.args);
    for (const char* value :
         {"1", "c", "cc", "off", "none", "separate", "combined", "first-parent", "dense-combined"})
        EXPECT_TRUE(is_safe_git_read(git({"log", std::string("--diff-merges=") + value})));
}

TEST(SafeGitRead, RevisionPieces) {
    EXPECT_FALSE(revision_piece_is_risky("main"));
    EXPECT_FALSE(revision_piece_is_risky("abc"));
    EXPECT_FALSE(revision_piece_is_risky("HEAD~3"));
    EXPECT_FALSE(revision_piece_is_risky("cafex"));
    EXPECT_TRUE(revision_piece_is_risky("cafe~1"));
    EXPECT_TRUE(revision_piece_is_risky("^.^dead@{1}"));
    EXPECT_TRUE(revision_piece_is_risky("HEAD:x"));
    EXPECT_TRUE(revision_piece_is_risky("v1^{}"));
    EXPECT_TRUE(are_revision_args_plain(Words{"-p", "main", "--", "cafe:x"}));
    EXPECT_TRUE(are_revision_args_plain(Words{""}));
    EXPECT_FALSE(are_revision_args_plain(Words{"a..b..1234"}));
}

TEST(FindProtectedGitPath, BothModes) {
    struct PathCase {
        Words args;
        std::optional<std::string> walker;  // the argument found with every_positional false
        std::optional<std::string> strict;  // ... and with it true
    };
    using S = std::optional<std::string>;
    const PathCase cases[] = {
        {{"show", "HEAD:.env"}, "HEAD:.env", "HEAD:.env"},
        {{"show", ":0:.env"}, ":0:.env", ":0:.env"},
        {{"show", ":1:.ssh/id_rsa"}, ":1:.ssh/id_rsa", ":1:.ssh/id_rsa"},
        {{"log", "--", ".env"}, ".env", ".env"},
        {{"log", "--", ".ENV"}, ".ENV", ".ENV"},
        {{"diff", ".env"}, S{}, ".env"},
        {{"log", "--", ":(top).ssh/id_rsa"}, ":(top).ssh/id_rsa", ":(top).ssh/id_rsa"},
        {{"log", "--", ":/:.env"}, ":/:.env", ":/:.env"},
        {{"log", "--", "sub/../.git/config"}, "sub/../.git/config", "sub/../.git/config"},
        {{"log", "--", "../../.env"}, "../../.env", "../../.env"},
        {{"log", "--", "./a\\..\\.env"}, "./a\\..\\.env", "./a\\..\\.env"},
        {{"log", "--", "--", "-x/.env"}, "-x/.env", "-x/.env"},
        {{"-C", "sub", "show", "HEAD:.env"}, "HEAD:.env", "HEAD:.env"},
        {{"--git-dir", ".env", "status"}, S{}, S{}},
        {{"fetch", "https://example.com/.env"}, S{}, S{}},
        {{"fetch", "foo://example.com/.env"}, "foo://example.com/.env", "foo://example.com/.env"},
        {{"commit", "-m", ".env"}, S{}, S{}},
        {{"commit", "-m.env", "--message=.env"}, S{}, S{}},
        {{"rm", "--cached", ".env"}, S{}, S{}},
        {{"rm", ".env"}, S{}, ".env"},
        {{"reset", "HEAD", ".env"}, S{}, S{}},
        {{"reset", "--hard", ".env"}, S{}, ".env"},
        {{"restore", "--staged", ".env"}, S{}, S{}},
        {{"restore", "--staged", "-W", ".env"}, S{}, ".env"},
        {{"check-ignore", ".env"}, S{}, S{}},
        {{"log", "--", ":!.env", ":(exclude).env", ":(top,exclude).env"}, S{}, S{}},
        {{"log", "--", ":(glob.env"}, S{}, S{}},
        {{"log", "--", ":(top)"}, S{}, S{}},
        {{"show", "HEAD:"}, S{}, S{}},
        {{"log", "--", "/"}, S{}, S{}},
        {{"log", "--", ".env.example", "src/main.rs"}, S{}, S{}},
        {{"--version"}, S{}, S{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown("git", c.args));
        const auto walker = find_protected_git_path(c.args, false);
        const auto strict = find_protected_git_path(c.args, true);
        EXPECT_EQ(walker ? S(walker->first) : S{}, c.walker);
        EXPECT_EQ(strict ? S(strict->first) : S{}, c.strict);
    }
    EXPECT_EQ(find_protected_git_path(Words{"show", "HEAD:.ssh/id_rsa"}, false)->second,
              "may contain SSH keys");
}

// From every accepted command, inserting an option that runs code, loads files or writes
// elsewhere at any position never gives safe.
TEST(SafeAutoCommand, DangerousOptionsInsertedAnywhereAreNeverSafe) {
    using Pool = std::vector<Words>;
    const Pool cargo{{"--config=x"}, {"--manifest-path", "x"}, {"-Z", "x"}};
    const Pool go{{"-exec", "x"}, {"-toolexec", "x"}, {"-o", "x"}, {"-ldflags=x"}};
    const Pool dotnet{{"-p:X=1"}, {"/p:X=1"}, {"--logger", "x"}};
    const Pool tsc{{"--outDir", "x"}};
    const Pool node{{"--require", "x"}, {"--import", "x"}};
    const Pool bun{{"--preload", "x"}};
    const Pool deno{{"-A"}, {"--allow-all"}};
    const Pool pytest{{"-p", "x"}, {"-c", "x"}, {"--rootdir", "x"}};
    const Pool npm{{"--script-shell", "x"}, {"--userconfig", "x"}, {"--prefix", "x"}};
    struct Accepted {
        std::string program;
        Words args;
        const Pool* pool;
    };
    const Accepted accepted[] = {
        {"cargo",
         {"test", "--release", "-p", "core", "--", "--nocapture", "--test-threads", "1"},
         &cargo},
        {"cargo", {"test", "--", "--test-threads"}, &cargo},
        {"cargo", {"test", "-p"}, &cargo},
        {"cargo", {"clippy", "--all-targets", "--", "-D", "warnings"}, &cargo},
        {"cargo", {"fmt", "--all", "--check"}, &cargo},
        {"cargo", {"build", "--release=yes"}, &cargo},
        {"cargo", {"--version"}, &cargo},
        {"go", {"test", "--run=TestA", "./..."}, &go},
        {"go", {"vet", "-run", "x", "./..."}, &go},
        {"go", {"build"}, &go},
        {"dotnet", {"test", "--filter", "FullyQualifiedName~Unit"}, &dotnet},
        {"dotnet", {"build", "-c", "Release", "App.sln"}, &dotnet},
        {"tsc", {"--noEmit", "-p", "tsconfig.json"}, &tsc},
        {"node", {"--test", "test/app.test.js"}, &node},
        {"node", {"--test"}, &node},
        {"node", {"--check", "app.js"}, &node},
        {"bun", {"test", "./src/a.spec.ts", "-t", "adds"}, &bun},
        {"bun", {"run", "test"}, &npm},
        {"deno", {"test", "src/", "--filter", "a"}, &deno},
        {"pytest", {}, &pytest},
        {"pytest", {"-q", "tests/test_api.py::test_get", "-k", "x"}, &pytest},
        {"python3", {"-m", "pytest", "-x"}, &pytest},
        {"npm", {"test", "-w", "pkg"}, &npm},
        {"npm", {"run", "lint", "--workspaces"}, &npm},
        {"pnpm", {"test", "unit"}, &npm},
        {"yarn", {"run", "type-check"}, &npm},
    };
    for (const auto& command : accepted) {
        SCOPED_TRACE(shown(command.program, command.args));
        ASSERT_TRUE(is_safe_auto_command(command.program, command.args, ""));
        for (const auto& option : *command.pool) {
            for (std::size_t at = 0; at <= command.args.size(); ++at) {
                Words changed = command.args;
                changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), option.begin(),
                               option.end());
                EXPECT_FALSE(is_safe_auto_command(command.program, changed, ""))
                    << shown(command.program, changed);
            }
        }
    }

    // Git: the refused long options, pickaxe searches and a transport program.
    Pool git_pool{{"-S", "x"}, {"-Gx"}, {"--upload-pack=x"}};
    for (const char* word :
         {"output", "ext-diff", "textconv", "no-index", "exec-path", "git-dir", "work-tree",
          "config-env", "contents", "ignore-revs-file", "pickaxe-regex", "remerge-diff"}) {
        git_pool.push_back({std::string("--") + word});
        git_pool.push_back({std::string("--") + word + "=x"});
    }
    const Words git_accepted[] = {
        {"status", "--porcelain"},
        git({"log", "--oneline", "-5"}),
        git({"diff", "HEAD~1", "--", "src"}),
        git({"show", "main..feature"}),
        git({"blame", "--ignore-rev", "abc1234", "f.rs"}),
        {"rev-parse", "HEAD"},
        {"ls-files", "src"},
    };
    for (const auto& args : git_accepted) {
        SCOPED_TRACE(shown("git", args));
        ASSERT_TRUE(is_safe_git_read(args));
        for (const auto& option : git_pool) {
            for (std::size_t at = 0; at <= args.size(); ++at) {
                Words changed = args;
                changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), option.begin(),
                               option.end());
                EXPECT_FALSE(is_safe_auto_command("git", changed, "")) << shown("git", changed);
                // The transport option is the Git argument rules' to refuse.
                if (option[0] != "--upload-pack=x") {
                    EXPECT_FALSE(is_safe_git_read(changed)) << shown("git", changed);
                }
            }
        }
    }
}

// Paths outside the workspace in any argument a recogniser reads as a path.
void expect_outside_twins_not_safe(const std::string& program, const Words& args) {
    SCOPED_TRACE(shown(program, args));
    ASSERT_TRUE(is_safe_auto_command(program, args, ""));
    for (const char* path : {"../x", "/tmp/x", "~/x", "src/../../x"}) {
        Words changed = args;
        changed.push_back(path);
        EXPECT_FALSE(is_safe_auto_command(program, changed, "")) << "with «" << path << "»";
    }
}

TEST(SafeAutoCommand, PathsStayInsideTheWorkspace) {
    expect_cases({
        {"git", git({"diff", "/tmp/x", "/dev/null"}), false},
        {"git", git({"diff", "../x", "a.txt"}), false},
        {"git", git({"diff", "HEAD", "--", "../x"}), false},
        {"git", git({"log", "--", "/etc/passwd"}), false},
        {"git", git({"blame", "../x.rs"}), false},
        {"git", {"ls-files", "../"}, false},
        {"git", {"status", "~/x"}, false},
        {"git", git({"diff", "HEAD~1", "--", "src/main.rs"}), true},
        {"git", git({"log", "main..feature", "--", "src"}), true},
        {"dotnet", {"build", "../x.csproj"}, false},
        {"dotnet", {"test", "/abs/App.Tests.csproj"}, false},
        {"dotnet", {"build", "src/App.csproj"}, true},
        {"deno", {"test", "../x_test.ts"}, false},
        {"deno", {"test", "/abs/x_test.ts"}, false},
        {"tsc", {"--noEmit", "/abs/x.ts"}, false},
        {"tsc", {"--noEmit", "-p", "../tsconfig.json"}, false},
        {"tsc", {"--noEmit", "--project=../other"}, false},
        {"node", {"--check", "../x.js"}, false},
        {"node", {"--check", "~/x.js"}, false},
        {"go", {"vet", "../x"}, false},
        {"go", {"build", "/tmp/x"}, false},
        {"go", {"test", "-coverpkg=../x/...", "./..."}, false},
        {"go", {"test", "-coverpkg", "./...", "./..."}, true},
        {"npm", {"test", "../x.test.js"}, false},
        {"npm", {"test", "-w", "../pkg"}, false},
        {"npm", {"test", "--workspace=/abs"}, false},
        {"pnpm", {"test", "../x"}, false},
        {"cargo", {"build", "--target", "../evil.json"}, false},
        {"cargo", {"build", "--target=/tmp/evil.json"}, false},
        {"cargo", {"build", "--target", "x86_64-unknown-linux-gnu"}, true},
        // npm's workspace flags and options.
        {"npm", {"test", "--silent"}, true},
        {"npm", {"test", "--recursive"}, true},
        {"npm", {"test", "-F", "pkg"}, true},
        {"npm", {"test", "--filter=pkg"}, true},
        {"npm", {"test", "--filter", "--x"}, false},
        {"npm", {"test", "-F", "../pkg"}, false},
    });
    for (const auto& [program, args] : std::vector<std::pair<std::string, Words>>{
             {"git", {"status"}},
             {"git", git({"diff", "HEAD~1"})},
             {"git", git({"log", "--oneline", "--"})},
             {"git", {"ls-files"}},
             {"dotnet", {"build"}},
             {"deno", {"test"}},
             {"tsc", {"--noEmit"}},
             {"go", {"vet"}},
             {"npm", {"test"}},
             {"yarn", {"test"}},
             {"bun", {"test"}},
             {"node", {"--test"}},
             {"pytest", {}},
         })
        expect_outside_twins_not_safe(program, args);
}

TEST(SafeAutoCommand, TwinsOfTheOtherAcceptedForms) {
    for (const auto& [program, args] : std::vector<std::pair<std::string, Words>>{
             {"node", {"--check", "app.js"}},
             {"go", {"vet", "./..."}},
             {"go", {"build", "./cmd/x"}},
             {"dotnet", {"build", "-c", "Release"}},
             {"cargo", {"check", "--workspace"}},
             {"cargo", {"tree", "-e", "normal"}},
             {"cargo", {"metadata", "--format-version", "1"}},
             {"cargo", {"--version"}},
             {"node", {"-v"}},
             {"go", {"version"}},
             {"git", {"--version"}},
             {"java", {"-version"}},
             {"dotnet", {"--version"}},
         })
        expect_twins_not_safe(program, args);
    // Git reads take any option outside the refused ones, so their twins are the protected and
    // outside paths, code, the program's own spelling and the working folder.
    for (const Words& args : std::vector<Words>{{"status", "--porcelain"},
                                                git({"log", "--oneline"}),
                                                git({"diff", "HEAD~1"}),
                                                git({"show", "HEAD"}),
                                                git({"blame", "f.rs"}),
                                                {"rev-parse", "HEAD"},
                                                {"ls-files", "src"}}) {
        SCOPED_TRACE(shown("git", args));
        ASSERT_TRUE(is_safe_auto_command("git", args, ""));
        for (const Words& added : std::vector<Words>{{".env"},
                                                     {"--", ".ssh/id_rsa"},
                                                     {"--x=DATA:text/javascript,1"},
                                                     {"../x"},
                                                     {"--", "/etc/passwd"},
                                                     {"--output=x"},
                                                     {"--", ":(top)x"},
                                                     {"--", ":/x"}}) {
            Words changed = args;
            changed.insert(changed.end(), added.begin(), added.end());
            EXPECT_FALSE(is_safe_auto_command("git", changed, ""))
                << "with «" << added.back() << "»";
        }
        for (const Words& before : std::vector<Words>{{"-C", "sub"}, {"-c", "core.pager=x"}}) {
            Words global = before;
            global.insert(global.end(), args.begin(), args.end());
            EXPECT_FALSE(is_safe_auto_command("git", global, ""));
        }
        EXPECT_FALSE(is_safe_auto_command("./git", args, ""));
        EXPECT_FALSE(is_safe_auto_command("GIT", args, ""));
        EXPECT_FALSE(is_safe_auto_command("git", args, ".git/hooks"));
    }
}

// With a path outside the work tree git diff compares any two files, as --no-index does, and
// prints them: the read-only rule must not pass such a command.
TEST(SafeGitRead, DiffOfAnOutsideFileWithRealGit) {
    const test_support::TempDir base("praxle-safe-git");
    const test_support::IsolatedGitConfig config(base.path());
    const std::filesystem::path repo = base.path() / "repo";
    test_support::make_repository(repo);
    test_support::write_file(base.path() / "outside.txt", "OUTSIDE-SECRET\n");
    for (const std::string& outside :
         {(base.path() / "outside.txt").native(), std::string("../outside.txt")}) {
        const Words args = git({"diff", "--stat", "--", "README"});
        Words leaking = git({"diff"});
        leaking.push_back(outside);
        leaking.push_back("/dev/null");
        std::string line = "git -C " + test_support::shell_quote(repo.native());
        for (const auto& arg : leaking)
            line += " " + test_support::shell_quote(arg);
        const auto output = test_support::run_command(line);
        EXPECT_NE(output.out.find("OUTSIDE-SECRET"), std::string::npos) << output.out;
        EXPECT_FALSE(is_safe_auto_command("git", leaking, "")) << shown("git", leaking);
        EXPECT_TRUE(is_safe_auto_command("git", args, ""));
    }
}

}  // namespace
}  // namespace praxle::agent
