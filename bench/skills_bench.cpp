// The skill catalog scan, which runs on every chat turn while the catalog is on: 20 packs of 200
// skills each, one pack beside a node_modules of 10,000 files (which the scan never enters).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "figures.hpp"
#include "praxle/skills/catalog.hpp"
#include "praxle/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kPacks = 20;
constexpr int kSkillsPerPack = 200;
constexpr int kModuleFiles = 10000;

const fs::path& skills_folder() {
    static const praxle::test_support::TempDir dir("praxle-skills-bench");
    static const fs::path skills = [] {
        fs::path root = dir.path() / "skills";
        for (int p = 0; p < kPacks; ++p) {
            const fs::path pack = root / ("pack-" + std::to_string(p));
            for (int s = 0; s < kSkillsPerPack; ++s) {
                const std::string name = "skill-" + std::to_string(s);
                praxle::test_support::write_file(pack / "skills" / name / "SKILL.md",
                                                 "---\nname: " + name + "\ndescription: Use when " +
                                                     name + " fits the task.\n---\n\n# " + name +
                                                     "\n\nSteps one, two and three.\n");
            }
        }
        const fs::path modules = root / "pack-0" / "node_modules";
        for (int i = 0; i < kModuleFiles; ++i) {
            praxle::test_support::write_file(
                modules / ("m" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".js"),
                "module.exports = 1;\n");
        }
        return root;
    }();
    return skills;
}

void BM_ScanSkillCatalog(benchmark::State& state) {
    const fs::path& skills = skills_folder();
    std::vector<double> runs;
    for (auto _ : state) {
        double ms = praxle::bench::ms_of([&] {
            auto catalog = praxle::skills::scan_skill_catalog(skills);
            benchmark::DoNotOptimize(catalog);
        });
        runs.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    praxle::bench::figure(
        {.what = "skill catalog scan: 20 packs of 200 skills, 10,000-file node_modules",
         .value = praxle::bench::median(runs),
         .unit = "ms",
         .note = "median of " + std::to_string(runs.size()) + " scans"});
}
BENCHMARK(BM_ScanSkillCatalog)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
