// The confinement check: whether a command stays inside the project folder, reaches outside it
// (the user may be asked) or must not run.

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "confine_internal.hpp"
#include "praxle/agent/confine.hpp"
#include "praxle/agent/git_args.hpp"
#include "praxle/base/text.hpp"
#include "praxle/workspace/protection.hpp"

namespace praxle::agent {

using namespace confine_detail;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUseRule = "so commands may not use it";

// The name components of a path text, '/' and '\' both separating, with the root, a drive and
// "." and ".." left out, joined as a relative path.
std::string plain_components(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= text.size()) {
        std::size_t end = pos;
        while (end < text.size() && !is_separator(text[end]))
            ++end;
        const std::string_view part = text.substr(pos, end - pos);
        const bool drive = first && part.size() == 2 && is_ascii_letter(part[0]) && part[1] == ':';
        if (!part.empty() && part != "." && part != ".." && !drive) {
            if (!out.empty())
                out.push_back('/');
            out.append(part);
        }
        if (!part.empty())
            first = false;
        pos = end + 1;
    }
    return out;
}

// Where the arguments of `program` start: at once when the command is that program, after its
// first mention behind a wrapper otherwise; none when it is not there.
std::optional<std::size_t> arguments_of(std::string_view key, ArgList args,
                                        std::string_view program) {
    if (key_is(key, program))
        return 0;
    const auto it = std::find_if(args.begin(), args.end(), [&](const std::string& a) {
        return key_is(program_key(a), program);
    });
    if (it == args.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - args.begin()) + 1;
}

// What ln's options and operands said.
struct LnReading {
    bool symbolic = false;
    bool relative = false;
    std::optional<std::string> target;
    std::vector<std::size_t> operands;
};

// An option's value: the rest of its word, or else the next argument.
std::optional<std::string> option_value(ArgList args, std::size_t& i, std::string_view rest) {
    if (!rest.empty())
        return std::string(rest);
    if (i + 1 < args.size())
        return args[++i];
    return std::nullopt;
}

// A long option of ln at `i` (any prefix of its name names it).
void read_ln_long_option(ArgList args, std::size_t& i, LnReading& ln) {
    const std::string_view a = args[i];
    const auto eq = a.find('=');
    const bool has_value = eq != std::string_view::npos;
    const std::string_view name = a.substr(2, has_value ? eq - 2 : std::string_view::npos);
    const std::string_view value = has_value ? a.substr(eq + 1) : std::string_view{};
    auto prefix_of = [&](std::string_view word) { return word.starts_with(name); };
    if (name.empty())
        return;
    if (name.size() == 1) {
        if (name == "r")
            ln.relative = true;
        if (name == "t")
            ln.target = has_value ? std::optional<std::string>(std::string(value))
                                  : option_value(args, i, {});
        return;
    }
    if (prefix_of("symbolic"))
        ln.symbolic = true;
    if (prefix_of("relative"))
        ln.relative = true;
    if (prefix_of("target-directory"))
        ln.target =
            has_value ? std::optional<std::string>(std::string(value)) : option_value(args, i, {});
    if (prefix_of("suffix") && !has_value && i + 1 < args.size())
        ++i;
}

// ln's options and operands from `start` on.
LnReading read_ln(ArgList args, std::size_t start) {
    LnReading ln;
    for (std::size_t i = start; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--") {
            for (std::size_t j = i + 1; j < args.size(); ++j)
                ln.operands.push_back(j);
            break;
        }
        if (a.size() <= 1) {
            ln.operands.push_back(i);
            continue;
        }
        if (a.starts_with("--")) {
            read_ln_long_option(args, i, ln);
            continue;
        }
        if (a[0] == '-') {
            for (std::size_t c = 1; c < a.size(); ++c) {
                if (a[c] == 'r')
                    ln.relative = true;
                else if (a[c] == 's')
                    ln.symbolic = true;
                else if (a[c] == 'S' || a[c] == 't') {
                    auto value = option_value(args, i, a.substr(c + 1));
                    if (a[c] == 't')
                        ln.target = std::move(value);
                    break;
                }
            }
            continue;
        }
        ln.operands.push_back(i);
    }
    return ln;
}

// ln's link folder for each operand of a symbolic, non-relative link: the operands' targets are
// read from the folder the link is made in.
void ln_link_folders(std::string_view key, ArgList args, const fs::path& cwd,
                     std::map<std::size_t, fs::path>& folders) {
    const std::optional<std::size_t> start = arguments_of(key, args, "ln");
    if (!start)
        return;
    LnReading ln = read_ln(args, *start);
    if (!ln.symbolic || ln.relative)
        return;
    std::optional<std::string> folder_text = ln.target;
    if (!folder_text) {
        if (ln.operands.size() < 2)
            return;
        folder_text = args[ln.operands.back()];
        ln.operands.pop_back();
    }
    const auto resolved = resolve_candidate_path(*folder_text, cwd);
    if (!resolved)
        return;
    const fs::path folder =
        !resolved->has_parent_path() || resolved->parent_path() == *resolved || is_folder(*resolved)
            ? *resolved
            : resolved->parent_path();
    for (std::size_t index : ln.operands)
        folders[index] = folder;
}

// cmake -E chdir DIR command (also behind a wrapper): the command's paths are read from DIR.
void cmake_chdir_folder(std::string_view key, ArgList args, const fs::path& cwd,
                        std::map<std::size_t, fs::path>& folders) {
    const std::optional<std::size_t> found = arguments_of(key, args, "cmake");
    if (!found)
        return;
    const std::size_t start = *found;
    if (args.size() < start + 4 || args[start] != "-E" || args[start + 1] != "chdir")
        return;
    const auto resolved = resolve_candidate_path(args[start + 2], cwd);
    if (!resolved)
        return;
    for (std::size_t i = start + 3; i < args.size(); ++i)
        folders.try_emplace(i, *resolved);
}

bool is_form_argument(ArgList args, std::size_t i) {
    const std::string_view a = args[i];
    if (a.starts_with("-F") || a.starts_with("--form="))
        return true;
    if (i == 0)
        return false;
    const std::string_view before = args[i - 1];
    return before == "--form" || (is_short_cluster(before) && before.back() == 'F');
}

// The value-letter families the command's arguments name (tar behind a wrapper reads its -f).
std::vector<std::string_view> mentioned_families(ArgList args) {
    std::vector<std::string_view> out;
    auto add = [&](std::string_view family) {
        if (std::find(out.begin(), out.end(), family) == out.end())
            out.push_back(family);
    };
    for (const std::string& a : args) {
        const std::string key = program_key(a);
        if (key_in(key, kTarPrograms))
            add("tar");
        else if (key_in(key, kSedFamily))
            add("sed");
        else if (key_in(key, kAwkFamily))
            add("awk");
        else if (key_in(key, {"make", "gmake"}))
            add("make");
        else if (key_is(key, "ninja"))
            add("ninja");
    }
    return out;
}

// A regular file with more than one name: its other names (hard links) may lie anywhere on the
// same file system, so what it holds may be a file outside the project.
bool has_other_names(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The text without the white space around it (wget reads "output_document = x" as x).
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_curl_pattern(std::string_view c) {
    return c.size() >= 5 && ascii_istarts_with(c, "file:") &&
           c.find_first_of("{[") != std::string_view::npos;
}

std::string refusal_text(std::string_view c, std::string_view reason, std::string_view rule) {
    return std::string(c) + ": " + std::string(reason) + ", " + std::string(rule);
}

}  // namespace

bool is_file_writer(std::string_view key) {
    return key_in(key, {"cp", "mv", "ln", "rm", "tee", "touch", "mkdir", "install", "truncate"});
}

bool mentions_program(std::string_view program, ArgList args,
                      std::span<const std::string_view> names) {
    auto named = [&](std::string_view text) { return key_in(program_key(text), names); };
    return named(program) ||
           std::any_of(args.begin(), args.end(), [&](const std::string& a) { return named(a); });
}

namespace {

bool has_nul(std::string_view program, ArgList args) {
    const std::string_view nul("\0", 1);
    return program.find(nul) != std::string_view::npos ||
           std::any_of(args.begin(), args.end(),
                       [&](const std::string& a) { return a.find(nul) != std::string::npos; });
}

// The refusal of a working folder inside the project that is itself a protected place.
std::optional<std::string> protected_folder_refusal(const fs::path& cwd, const fs::path& root,
                                                    const fs::path& working_folder) {
    if (!is_inside(cwd, root))
        return std::nullopt;
    const std::string rel = relative_to(cwd, root);
    const std::string probe = rel.empty() ? "x" : rel + "/x";
    if (const auto reason = workspace::protection_reason(probe)) {
        return working_folder.native() + ": " + std::string(*reason) +
               ", so commands may not run there " + std::string(kTheyRule);
    }
    return std::nullopt;
}

// What the command's program and arguments say about how its arguments name files.
struct CommandReading {
    std::string key;
    std::vector<bool> not_paths;
    bool writer = false;
    bool curl = false;
    bool wget = false;
    // curl reads an address without a scheme as a file: URL, and expands patterns in addresses.
    bool curl_files = false;
    bool curl_patterns = false;
    // The folder an argument is read from when it is not the working folder.
    std::map<std::size_t, fs::path> link_folders;
    // The replacement texts of tar's name transforms, by argument.
    std::map<std::size_t, std::vector<std::string>> transforms;
    std::vector<std::string_view> families;
};

CommandReading read_command(std::string_view program, ArgList args, const fs::path& cwd) {
    CommandReading reading;
    reading.key = program_key(program);
    reading.not_paths = find_non_path_args(reading.key, args);
    reading.writer = is_file_writer(reading.key) ||
                     std::any_of(args.begin(), args.end(), [](const std::string& a) {
                         return is_file_writer(program_key(a));
                     });
    constexpr std::array<std::string_view, 1> kCurl = {"curl"};
    constexpr std::array<std::string_view, 3> kTar = {"tar", "gtar", "bsdtar"};
    constexpr std::array<std::string_view, 1> kWget = {"wget"};
    reading.curl = mentions_program(program, args, kCurl);
    reading.wget = mentions_program(program, args, kWget);
    reading.curl_files = reading.curl && curl_default_is_file(args);
    reading.curl_patterns = reading.curl && !curl_globs_off(args);
    ln_link_folders(reading.key, args, cwd, reading.link_folders);
    cmake_chdir_folder(reading.key, args, cwd, reading.link_folders);
    if (mentions_program(program, args, kTar)) {
        for (const auto& [index, expression] : find_tar_transforms(program, args)) {
            for (auto& [delimiter, text] : substitution_replacements(expression))
                reading.transforms[index].push_back(std::move(text));
        }
    }
    reading.families = mentioned_families(args);
    return reading;
}

// Every text argument `i` may name a file by, read from `base`; takes the argument's
// transforms out of the reading.
std::vector<std::string> argument_names(CommandReading& reading, ArgList args, std::size_t i,
                                        const fs::path& base) {
    std::vector<std::string> candidates = argument_candidates(args[i]);
    for (std::string& c : attached_value_candidates(reading.key, args[i], base))
        candidates.push_back(std::move(c));
    for (std::string_view family : reading.families) {
        if (!key_is(reading.key, family)) {
            for (std::string& c : value_letter_candidates(family, args[i]))
                candidates.push_back(std::move(c));
        }
    }
    if (reading.curl) {
        for (std::string& c : file_references(candidates, is_form_argument(args, i)))
            candidates.push_back(std::move(c));
    }
    if (reading.curl_files && !args[i].starts_with('-') && !contains(args[i], "://"))
        candidates.push_back("file://" + args[i]);
    if (reading.wget) {
        // A wgetrc command of -e may have blanks around its '=' and value.
        const std::size_t count = candidates.size();
        for (std::size_t n = 0; n < count; ++n) {
            std::string plain(trimmed(candidates[n]));
            if (plain.size() != candidates[n].size())
                candidates.push_back(std::move(plain));
        }
    }
    if (auto it = reading.transforms.find(i); it != reading.transforms.end()) {
        for (std::string& c : it->second)
            candidates.push_back(std::move(c));
        reading.transforms.erase(it);
    }
    return candidates;
}

// One name an argument may mean: refused when it reaches a protected place, or noted in
// `outside` (the first note kept) when it reaches out of the project.
std::optional<ConfinedRefused> check_name(const std::string& c, const fs::path& base,
                                          const fs::path& root, const CommandReading& reading,
                                          std::optional<std::string>& outside) {
    if (reading.curl_patterns && !outside && is_curl_pattern(c))
        outside = curl_pattern_text(c);
    const auto resolved = resolve_candidate(c, base, true);
    if (!resolved)
        return std::nullopt;
    if (!is_inside(*resolved, root)) {
        auto reason = workspace::protection_reason(plain_components(resolved->native()));
        if (!reason)
            reason = workspace::protection_reason(plain_components(c));
        if (reason)
            return ConfinedRefused{refusal_text(c, *reason, kUseRule) + " (Settings → Agent)"};
        if (!outside) {
            outside = c +
                      " is outside the project folder; commands are kept inside it "
                      "(Settings → Agent)";
        }
        return std::nullopt;
    }
    if (!contains_separator(c) && !reading.writer && !entry_exists(*resolved))
        return std::nullopt;
    if (const auto reason = workspace::protection_reason(relative_to(*resolved, root))) {
        return ConfinedRefused{refusal_text(c, *reason, kUseRule) + " " + std::string(kTheyRule)};
    }
    if (!outside && has_other_names(*resolved)) {
        outside = c +
                  " is a file with other names (hard links), which may be outside the "
                  "project folder; commands are kept inside it (Settings → Agent)";
    }
    return std::nullopt;
}

// A command that reaches outside may mean a protected file by a bare name there too.
std::optional<ConfinedRefused> bare_name_refusal(const std::vector<std::string>& bare_names) {
    for (const std::string& name : bare_names) {
        if (const auto reason = workspace::protection_reason(name)) {
            return ConfinedRefused{
                name + ": " + std::string(*reason) +
                ", and this command also reaches outside the project, where it may be that "
                "file, so it may not run " +
                std::string(kConfinedRule)};
        }
    }
    return std::nullopt;
}

}  // namespace

ConfinementVerdict check_confined_command(std::string_view program, ArgList args,
                                          const std::filesystem::path& project_root,
                                          const std::filesystem::path& working_folder,
                                          const GuardGit& git) {
    if (has_nul(program, args))
        return ConfinedRefused{"program and arguments may not contain NUL characters"};
    // Both compared in their resolved form, as every candidate is.
    const fs::path root = resolve_candidate_path("", project_root).value_or(project_root);
    const fs::path cwd = resolve_candidate_path("", working_folder).value_or(working_folder);

    WalkState state;
    state.confinement = Confinement{root, cwd};
    state.program_folder = cwd;
    state.git = &git;
    if (auto refusal = walk_command_args(program, args, state))
        return ConfinedRefused{*refusal};
    // A read through a link out of the project: outside, unless something later refuses.
    std::optional<std::string> outside = std::move(state.outside_note);
    if (auto refusal = protected_folder_refusal(cwd, root, working_folder))
        return ConfinedRefused{*refusal};

    CommandReading reading = read_command(program, args, cwd);
    std::vector<std::string> bare_names;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto folder = reading.link_folders.find(i);
        const fs::path& base = folder != reading.link_folders.end() ? folder->second : cwd;
        std::vector<std::string> candidates = argument_names(reading, args, i, base);
        if (reading.not_paths[i])
            continue;
        for (const std::string& c : candidates) {
            if ((c.empty() || c[0] != '-') && !contains_separator(c))
                bare_names.push_back(c);
            if (auto refusal = check_name(c, base, root, reading, outside))
                return *refusal;
        }
    }
    if (!outside)
        return ConfinedFine{};
    if (auto refusal = bare_name_refusal(bare_names))
        return *refusal;
    return ConfinedOutside{*outside};
}

}  // namespace praxle::agent
