// The go, cargo, rsync, dotnet, tar and deno rows of the argument walk, and the options of other
// tools that run a program named on the command line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confine_fixture.hpp"
#include "praxle/agent/confine.hpp"

namespace praxle::agent {
namespace {

using namespace confine_test;

std::string program(std::string_view key, std::string_view option) {
    return std::string(key) + " " + std::string(option) +
           " runs a program named on the command line, which isn't allowed while commands are "
           "kept inside the project folder (Settings → Agent)";
}
std::string backreference(std::string_view key, std::string_view expression) {
    return std::string(key) + " " + std::string(expression) +
           " makes new names from parts of the old ones (\\1, & or ~), which could lead outside "
           "the project, so it isn't allowed while commands are kept inside the project folder "
           "(Settings → Agent); spell the new name out instead";
}
const std::string kDeno =
    "deno would run code from the internet, which isn't allowed while commands are kept inside "
    "the project folder (Settings → Agent)";

TEST_F(ConfineTest, GoAndCargoRows) {
    const std::vector<Row> rows = {
        {{"go", "test", "-exec=./wrap", "./..."}, "fine", code("go", "-exec=./wrap")},
        {{"go", "build", "-toolexec", "x"}, "fine", code("go", "-toolexec")},
        {{"go", "vet", "--vettool=x"}, "fine", code("go", "--vettool=x")},
        {{"go", "build", "-ldflags=-extld=clang"}, "fine", code("go", "-ldflags=-extld=clang")},
        {{"go", "build", "-ldflags", "-extar x"}, "fine", code("go", "-extar x")},
        {{"go", "build", "-ldflags=-s -w -extld gcc"},
         "fine",
         code("go", "-ldflags=-s -w -extld gcc")},
        {{"go", "build", "-gcflags=all=-extar"}, "fine", code("go", "-gcflags=all=-extar")},
        {{"go", "build", "-ldflags=-linkmode=external -extldflags=-fuse-ld=./x"},
         "fine",
         code("go", "-ldflags=-linkmode=external -extldflags=-fuse-ld=./x")},
        {{"go", "build", "-ldflags=-extldflags=-static"}, "fine", "fine"},
        {{"go", "build", "-ldflags=-X main.extldx=1"}, "fine", "fine"},
        {{"go", "vet", "./..."}, "fine", "fine"},
        {{"go", "env", "-w", "GOFLAGS=x"}, "fine", code("go", "env -w")},
        {{"go", "env", "--w", "GOFLAGS=x"}, "fine", code("go", "env -w")},
        {{"go", "env", "-w=true", "GOFLAGS=x"}, "fine", code("go", "env -w")},
        {{"go", "env", "GOPATH"}, "fine", "fine"},
        {{"go", "env", "-wx"}, "fine", "fine"},
        {{"go", "build", "env", "-w"}, "fine", "fine"},
        {{"cargo", "--config", "build.rustflags=x", "build"}, "fine", code("cargo", "--config")},
        {{"cargo", "--config=net.git-fetch-with-cli=true", "build"},
         "fine",
         code("cargo", "--config")},
        {{"cargo", "build", "--config", "-Zx=y"}, "fine", code("cargo", "--config")},
        {{"cargo", "--config", "./ci.toml", "build"}, "fine", "fine"},
        {{"cargo", "build", "--", "--config", "a=b"}, "fine", "fine"},
        {{"cargo", "build", "--config", "--", "a=b"}, "fine", "fine"},
    };
    EXPECT_ROWS(rows);
}

TEST_F(ConfineTest, RsyncAndDotnetRows) {
    const std::vector<Row> rows = {
        {{"rsync", "-avze", "ssh", "src", "dst"}, "fine", code("rsync", "-avze")},
        {{"rsync", "-avf", "- *.o", "src", "dst"}, "fine", "fine"},
        {{"rsync", "-a@1e", "src", "dst"}, "fine", "fine"},
        {{"rsync", "-aBe", "src", "dst"}, "fine", "fine"},
        {{"rsync", "-aMe", "src", "dst"}, "fine", "fine"},
        {{"rsync", "-aTe", "src", "dst"}, "fine", "fine"},
        {{"rsync", "-ae", "src", "dst"}, "fine", code("rsync", "-ae")},
        {{"rsync", "--rsh=ssh", "src", "dst"}, "fine", code("rsync", "--rsh=ssh")},
        {{"rsync", "--rsh", "ssh", "src", "dst"}, "fine", code("rsync", "--rsh")},
        {{"rsync", "--rsync-path=x", "src", "dst"}, "fine", code("rsync", "--rsync-path=x")},
        {{"rsync", "--exclude=-e", "src", "dst"}, "fine", "fine"},
        {{"dotnet", "build", "-p:Configuration=Release"}, "fine", "fine"},
        {{"dotnet", "build", "/p:TreatWarningsAsErrors=true;Nullable=enable"}, "fine", "fine"},
        {{"dotnet", "build", "-p:OutDir=x"}, "fine", code("dotnet", "-p:outdir")},
        {{"dotnet", "build", "--property:Version=1,OutDir=x"}, "fine", code("dotnet", "-p:outdir")},
        {{"dotnet", "build", "-p", "OutDir=x"}, "fine", code("dotnet", "-p:outdir")},
        {{"dotnet", "build", "-c", "Release;OutDir=x"}, "fine", code("dotnet", "-p:outdir")},
        {{"dotnet", "build", "-c", "Release,OutDir=x"}, "fine", code("dotnet", "-p:outdir")},
        {{"dotnet", "build", "-c", "Release"}, "fine", "fine"},
        {{"dotnet", "build", "-p: =1"}, "fine", code("dotnet", "-p:")},
        {{"dotnet", "build", "x\"a;BaseOutputPath=y"}, "fine", code("dotnet", "-p:baseoutputpath")},
        {{"dotnet", "test", "-l", "trx"}, "fine", "fine"},
        {{"dotnet", "test", "--logger", "trx"}, "fine", "fine"},
        {{"dotnet", "build", "-logger:x.dll"}, "fine", program("dotnet", "-logger:x.dll")},
        {{"dotnet", "test", "/l:x"}, "fine", program("dotnet", "/l:x")},
        {{"dotnet", "test", "--l", "x"}, "fine", program("dotnet", "--l")},
        {{"dotnet", "test", "-logger", "x"}, "fine", program("dotnet", "-logger")},
        {{"dotnet", "build", "-l", "x"}, "fine", program("dotnet", "-l")},
        {{"dotnet", "test", "-dl:x"}, "fine", program("dotnet", "-dl:x")},
        {{"dotnet", "msbuild", "/DistributedLogger:x"},
         "fine",
         program("dotnet", "/DistributedLogger:x")},
        {{"dotnet", "test", "--", "-l", "x"}, "fine", "fine"},
        {{"dotnet", "tool", "-l", "x"}, "fine", "fine"},
        {{"dotnet", "", "build", "-l", "x"}, "fine", "fine"},
    };
    EXPECT_ROWS(rows);
}

TEST_F(ConfineTest, TarAndDenoRows) {
    const std::vector<Row> rows = {
        {{"tar", "xzIf", "zstd", "a.tar"}, "fine", program("tar", "xzIf")},
        {{"tar", "cFf", "x", "a.tar"}, "fine", program("tar", "cFf")},
        {{"tar", "-cI", "zstd", "-f", "a.tar", "src"}, "fine", program("tar", "-cI")},
        {{"tar", "--use-comp=zstd", "-cf", "a.tar", "src"},
         "fine",
         program("tar", "--use-comp=zstd")},
        {{"gtar", "--to=x", "-xf", "a.tar"}, "fine", program("gtar", "--to=x")},
        {{"tar", "--info-script=x", "-cf", "a.tar"}, "fine", program("tar", "--info-script=x")},
        {{"tar", "--new-v=x", "-cf", "a.tar"}, "fine", program("tar", "--new-v=x")},
        {{"bsdtar", "--rsh-command=x", "-cf", "h:a"}, "fine", program("bsdtar", "--rsh-command=x")},
        {{"tar", "--rmt", "x", "-cf", "a.tar"}, "fine", program("tar", "--rmt")},
        {{"tar", "-cf", "I.tar", "src"}, "fine", "fine"},
        {{"tar", "-cbI", "src"}, "fine", "fine"},
        {{"tar", "-cCI", "src"}, "fine", "fine"},
        // F is the value of -T, the list of names to store, so it is no program but asks.
        {{"tar", "-cTF", "src"},
         "fine",
         "outside: F: tar reads the names of the files it works on from this file, which the "
         "guard doesn't check; commands are kept inside the project folder (Settings → Agent)"},
        {{"tar", "-cXF", "src"}, "fine", "fine"},
        {{"tar", "-cvF", "src"}, "fine", program("tar", "-cvF")},
        {{"tar", "-cf", "a.tar", "--", "-I"}, "fine", "fine"},
        {{"tar", "--checkpoint-action=exec=x"},
         "fine",
         program("tar", "--checkpoint-action=exec=x")},
        {{"tar", "--checkpoint-a", "exec=x"}, "fine", program("tar", "--checkpoint-a")},
        {{"tar", "--checkpoint-", "exec=x"}, "fine", program("tar", "--checkpoint-")},
        {{"tar", "--checkpoint-action=dot"}, "fine", "fine"},
        {{"tar", "--checkpoint", "exec=x"}, "fine", "fine"},
        {{"tar", "--checkpoint-action", "--", "exec=x"}, "fine", "fine"},
        {{"tar", "--transform", "s/a/&x/", "-cf", "a.tar", "src"},
         "fine",
         backreference("tar", "s/a/&x/")},
        {{"tar", "--transform=s/(.*)/\\1.bak/", "-cf", "a.tar", "src"},
         "fine",
         backreference("tar", "s/(.*)/\\1.bak/")},
        {{"tar", "--xform", "s/x/\\9/", "-cf", "a.tar"}, "fine", backreference("tar", "s/x/\\9/")},
        {{"tar", "--xform", "s/x/\\0y/", "-cf", "a.tar"},
         "fine",
         backreference("tar", "s/x/\\0y/")},
        {{"tar", "--xform", "s/x/~y/", "-cf", "a.tar"}, "fine", backreference("tar", "s/x/~y/")},
        {{"tar", "--transform", "s,a,b,", "-cf", "a.tar", "src"}, "fine", "fine"},
        {{"tar", "--transform", "s,a,\\&b,", "-cf", "a.tar", "src"}, "fine", "fine"},
        {{"deno", "run", "https://x.test/m.ts"}, "fine", kDeno},
        {{"deno", "run", "HTTPS://x.test/m.ts"}, "fine", kDeno},
        {{"deno", "run", "Http://x.test/m.ts"}, "fine", kDeno},
        {{"deno", "repl", "--eval-file=https://x.test/a.ts"}, "fine", kDeno},
        {{"deno", "run", "--import-map=https://x.test/m.json", "main.ts"}, "fine", kDeno},
        {{"deno", "run", "-rhttps://x.test/m.ts"}, "fine", kDeno},
        {{"deno", "run", "--allow-read", "main.ts"}, "fine", "fine"},
    };
    EXPECT_ROWS(rows);
}

TEST_F(ConfineTest, OptionsThatRunANamedProgram) {
    const std::vector<Row> rows = {
        {{"sort", "--compress-program=gzip", "f"},
         "fine",
         program("sort", "--compress-program=gzip")},
        {{"sort", "--compress-prog=./x", "f"}, "fine", program("sort", "--compress-prog=./x")},
        {{"sort", "--com", "x", "f"}, "fine", program("sort", "--com")},
        {{"sort", "--co=x", "f"}, "fine", "fine"},
        {{"sort", "-u", "f"}, "fine", "fine"},
        {{"split", "--filter=sh -c x", "f"}, "fine", program("split", "--filter=sh -c x")},
        {{"split", "--fil=x", "f"}, "fine", program("split", "--fil=x")},
        {{"install", "-s", "--strip-program=x", "a", "b"},
         "fine",
         program("install", "--strip-program=x")},
        {{"install", "--str", "x", "a", "b"}, "fine", program("install", "--str")},
        {{"zip", "-TT", "sh -c x", "-T", "a.zip", "src"}, "fine", program("zip", "-TT")},
        {{"zip", "-rTT", "x", "a.zip", "src"}, "fine", program("zip", "-rTT")},
        {{"zip", "--unzip-command=x", "-T", "a.zip", "src"},
         "fine",
         program("zip", "--unzip-command=x")},
        {{"zip", "-T", "a.zip", "src/main.c"}, "fine", "fine"},
        {{"man", "-P", "x", "ls"}, "fine", program("man", "-P")},
        {{"man", "-Px", "ls"}, "fine", program("man", "-Px")},
        {{"man", "-aP", "x", "ls"}, "fine", program("man", "-aP")},
        {{"man", "-H", "ls"}, "fine", program("man", "-H")},
        {{"man", "--pager=x", "ls"}, "fine", program("man", "--pager=x")},
        {{"man", "--pag", "x", "ls"}, "fine", program("man", "--pag")},
        {{"man", "--html=firefox", "ls"}, "fine", program("man", "--html=firefox")},
        {{"man", "-MP", "ls"}, "fine", "fine"},
        {{"man", "ls"}, "fine", "fine"},
        {{"wget", "--use-askpass=./x", "https://x.test"},
         "fine",
         program("wget", "--use-askpass=./x")},
        {{"wget", "--use-a", "x", "https://x.test"}, "fine", program("wget", "--use-a")},
        {{"wget", "-e", "use_askpass=./x", "https://x.test"}, "fine", program("wget", "-e")},
        {{"wget", "-qeuseAskPass=x", "https://x.test"}, "fine", program("wget", "-qeuseAskPass=x")},
        {{"wget", "--execute=use-askpass=x", "https://x.test"},
         "fine",
         program("wget", "--execute=use-askpass=x")},
        {{"wget", "-e", "robots=off", "https://x.test"}, "fine", "fine"},
        {{"wget", "-oe", "https://x.test"}, "fine", "fine"},
        {{"sdiff", "--diff-program=x", "src/main.c", "sub/readme.txt"},
         "fine",
         program("sdiff", "--diff-program=x")},
        {{"sdiff", "--diff-prog=./x", "src/main.c", "sub/readme.txt"},
         "fine",
         program("sdiff", "--diff-prog=./x")},
        {{"diff3", "--dif=x", "a", "b", "c"}, "fine", program("diff3", "--dif=x")},
        {{"gcc", "-wrapper", "sh,-c,x", "src/main.c"}, "fine", program("gcc", "-wrapper")},
        {{"cc", "-wrapper", "x", "src/main.c"}, "fine", program("cc", "-wrapper")},
        {{"g++", "-wrapper", "x"}, "fine", program("g++", "-wrapper")},
        {{"c++", "-wrapper", "x"}, "fine", program("c++", "-wrapper")},
        {{"clang", "-wrapper", "x"}, "fine", program("clang", "-wrapper")},
        {{"gcc-12", "-wrapper", "x"}, "fine", program("gcc-12", "-wrapper")},
        {{"x86_64-linux-gnu-gcc-12", "-wrapper", "x"},
         "fine",
         program("x86_64-linux-gnu-gcc-12", "-wrapper")},
        {{"aarch64-linux-gnu-g++", "-wrapper", "x"},
         "fine",
         program("aarch64-linux-gnu-g++", "-wrapper")},
        {{"clang++-14", "--ld-path=/tmp/ld", "x.c"},
         "fine",
         program("clang++-14", "--ld-path=/tmp/ld")},
        {{"gcc", "-fuse-ld=./ld", "x.c"}, "fine", program("gcc", "-fuse-ld=./ld")},
        {{"gcc", "-fuse-ld=lld", "-O2", "-o", "prog", "src/main.c"}, "fine", "fine"},
        {{"gcc", "src/main.c", "--", "-wrapper"}, "fine", "fine"},
        {{"ccache", "sh", "-c", "x"}, "fine", anything("sh")},
        {{"ccache", "gcc", "-wrapper", "x"}, "fine", program("gcc", "-wrapper")},
        {{"timeout", "5", "sort", "--compress-program=x"},
         "fine",
         program("sort", "--compress-program=x")},
    };
    EXPECT_ROWS(rows);
}

}  // namespace
}  // namespace praxle::agent
