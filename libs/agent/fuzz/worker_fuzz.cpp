// Fuzzes the reading of a worker's answer to a team job: the answer object found in a reply that
// may carry reasoning before it, then read and checked as the answer record of the job's type
// against one small workspace file. An input is a mode byte (the job type) and the reply. A
// checked result is JSON that reads back, its headline one line; a decline's reason is cut to
// its length; nothing is read beyond the nesting limit.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "praxle/agent/worker_answer.hpp"
#include "praxle/base/json_value.hpp"
#include "praxle/base/text.hpp"
#include "praxle/base/words.hpp"

namespace {

using namespace praxle;
using namespace praxle::agent;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "worker_fuzz: %s\n", what);
    std::abort();
}

constexpr std::string_view kFile = "src/a.py";
constexpr std::string_view kContent = "def one():\n    return 1\n\n\ndef two():\n    return 2\n";
std::filesystem::path g_root;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/praxle-worker-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        std::abort();
    g_root = pattern;
    std::filesystem::create_directories(g_root / "src");
    std::ofstream(g_root / kFile, std::ios::binary) << kContent;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > kWorkerAnswerMaxBytes + 1)
        return 0;
    const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
    auto object = parse_worker_answer(reply);
    if (object && !json::parse_value(json::dump_compact(*object)))
        finding("an answer object that does not read back");

    constexpr auto& kTypes = WordsOf<JobType>::words;
    JobSpec job;
    job.job_type = static_cast<JobType>(data[0] % kTypes.size());
    job.instructions = "x";
    job.files.push_back(JobFile{std::string(kFile), std::string(kContent), "", std::nullopt});
    job.owned_files.push_back(std::string(kFile));
    auto checked = process_worker_answer(g_root, job, reply);
    if (checked) {
        if (!json::parse_value(checked->result))
            finding("a result that is no JSON");
        if (checked->headline.find('\n') != std::string::npos)
            finding("a headline of more than one line");
    } else if (checked.error().kind == AnswerError::Kind::Declined &&
               char_count(checked.error().text) > kDeclineReasonChars + 1) {
        finding("a decline's reason longer than its cut");
    }
    return 0;
}
