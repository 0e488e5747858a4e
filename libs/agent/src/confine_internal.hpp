#pragma once
// What the confine sources share: name lists looked up by program key, the refusal texts and a
// few text helpers.

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "confine_rules.hpp"

namespace praxle::agent::confine_detail {

using Names = std::span<const std::string_view>;

// Whether `key` counts as one of `names`: the key itself, its alias (nodejs is node, luajit is
// lua), or the key without a trailing version ("perl5.36", "gcc-12", "ksh93", "perf_5").
bool key_in(std::string_view key, Names names);
bool key_in(std::string_view key, std::initializer_list<std::string_view> names);
bool key_is(std::string_view key, std::string_view name);
// is_never_run for a key, also with its version removed ("sudo-1" from "sudo-1.9").
bool is_never_run_key(std::string_view key);

// Exact membership, no versions or aliases.
bool in_names(Names names, std::string_view text);
bool in_names(std::initializer_list<std::string_view> names, std::string_view text);
// The first argument before "--" that is --NAME or --NAME=VALUE with NAME exactly among `names`.
std::optional<std::string_view> named_long_option(ArgList args, Names names);

bool is_separator(char c);  // '/' or '\'
bool is_ascii_letter(char c);
bool is_ascii_digit(char c);
bool is_ascii_alnum(char c);
bool contains(std::string_view text, std::string_view part);
bool contains_separator(std::string_view text);

// Any White_Space character or one of | & ; < > $ ` * ? ( ) { }.
bool has_shell_syntax(std::string_view text);

// A short option cluster: '-' and at least one more byte, the second not '-'.
bool is_short_cluster(std::string_view arg);

// Refusal texts. {key} is always the program key of the walk that refuses.
std::string never_run_text(std::string_view name);
std::string runs_anything_text(std::string_view key);
std::string inline_code_text(std::string_view key, std::string_view option);
std::string program_text(std::string_view key, std::string_view option);

inline constexpr std::string_view kConfinedRule =
    "while commands are kept inside the project folder (Settings → Agent)";
inline constexpr std::string_view kTheyRule =
    "while they are kept inside the project folder (Settings → Agent)";

// The nested walks a command may open inside each other; a deeper command is refused rather than
// checked on a stack that may not hold it.
inline constexpr std::size_t kMaxWalkDepth = 200;

// Key lists shared between the walk and the confinement check.
inline constexpr auto kAwkFamily =
    std::to_array<std::string_view>({"awk", "gawk", "mawk", "nawk", "original-awk"});
inline constexpr auto kSedFamily = std::to_array<std::string_view>({"sed", "gsed"});
inline constexpr auto kGrepFamily =
    std::to_array<std::string_view>({"grep", "egrep", "fgrep", "ggrep", "rg", "ugrep", "ug"});
inline constexpr auto kTarPrograms = std::to_array<std::string_view>({"tar", "gtar", "bsdtar"});
// curl's short options that take a value: the rest of a letter cluster, or the next argument.
inline constexpr std::string_view kCurlValueLetters = "AbcCdDeEFHKmoPQrtTuUwxXyYz";
// fd's short options that take a value: the rest of a letter cluster, or the next argument.
inline constexpr std::string_view kFdValueLetters = "dtexXEcjSo";

// resolve_candidate_path; with `base_resolved`, the base folder is known to be resolved already
// (links followed) and is not walked again.
std::optional<std::filesystem::path> resolve_candidate(std::string_view candidate,
                                                       const std::filesystem::path& base_folder,
                                                       bool base_resolved);

// Whether anything stands at `path`, a link counting whatever it leads to.
bool entry_exists(const std::filesystem::path& path);
// Whether `path` is a folder, links followed.
bool is_folder(const std::filesystem::path& path);
// `path`, which `root` holds, as a path relative to it ("" for the root itself).
std::string relative_to(const std::filesystem::path& path, const std::filesystem::path& root);

// The folder-reading check of grep, rg, diff and find (confine_reads.cpp): a read by recursion or
// by a name pattern that may reach a protected file. Confined walks only.
std::optional<std::string> check_tree_reads(std::string_view key, ArgList args, WalkState& state);

// The awk and sed rows of the walk (confine_scripts.cpp): program texts and program files.
// Confined walks only.
std::optional<std::string> check_awk_row(std::string_view key, ArgList args,
                                         const WalkState& state);
std::optional<std::string> check_sed_row(std::string_view key, ArgList args,
                                         const WalkState& state);

// substitution_replacements; with `raw`, the replacement texts exactly as written.
std::vector<std::pair<char, std::string>> substitution_parts(std::string_view expression, bool raw);

// Walks `words` as a command of its own (a command held in one argument or a setting, no suffix
// of the top-level arguments) with a state of its own that keeps the confinement of `state`.
std::optional<std::string> walk_detached(const std::vector<std::string>& words, WalkState& state);

// The words of a text split at white space.
std::vector<std::string> words_of(std::string_view text);

// An environment assignment NAME=VALUE handed to the command by `key` (cross-env, dotenv -v,
// cmake -E env, make): refused when the variable loads code, names a program or points a program
// at settings the model could write, or when its value walked as a command is refused (a value
// of a *FLAGS variable is read as compiler options). Confined walks only.
std::optional<std::string> check_assignment(std::string_view key, std::string_view assignment,
                                            WalkState& state);

// make's command-line variables: assignments whose value holds shell syntax or make's own
// expansion, and the assignment rules above. Confined walks only.
std::optional<std::string> check_make_assignments(std::string_view key, ArgList args,
                                                  WalkState& state);

// The repository a git command would use (after -C, --git-dir and --bare, or found upward from
// the working folder): one inside the project whose settings are not protected like .git (a bare
// repository, a .git file pointing elsewhere) is refused. Confined walks only.
std::optional<std::string> check_git_repository(ArgList args, const WalkState& state);

// The refusal of a command `key` that would read the protected file `path` under `operand`.
std::string tree_read_text(std::string_view operand, std::string_view key, std::string_view path,
                           std::string_view reason);

// What git grep and git archive read from revisions: the arguments Git takes as revisions (or
// trees), and the pathspecs that pick files from them.
struct GitTreeOperands {
    std::vector<std::size_t> revisions;
    std::vector<std::string> pathspecs;
};
// For the subcommand at `p`: git grep's operands after its pattern (those that name no file in
// `cwd` are revisions), or git archive's tree and paths (none for --list and --remote).
GitTreeOperands git_grep_operands(ArgList args, std::size_t p, const std::filesystem::path& cwd);
std::optional<GitTreeOperands> git_archive_operands(ArgList args, std::size_t p);

// Git run in `folder` with `args` and `input` on its standard input, through the Git runner
// (safe_git.cpp): how the objects check asks when no other asker is given.
GuardGitAnswer run_guard_git(const std::filesystem::path& folder,
                             const std::vector<std::string>& args, const std::string& input);

// The objects a git command names (confine_objects.cpp), as git cat-file tells them: a blob or a
// tree named other than by a commit and a path is refused, as is a name Git reads as more than
// one object and a folder of a commit holding a file that only the folder's name protects. What
// Git cannot answer becomes the walk's outside note, so the command asks. Confined walks only;
// runs git once, and once more per folder named.
std::optional<std::string> check_git_objects(ArgList args, WalkState& state);

// The options before a git command's subcommand that choose the repository or how its objects
// are read (-C, --git-dir, --work-tree, --namespace, --bare, --no-replace-objects), for questions
// to Git to see what the command sees.
std::vector<std::string> repository_options(ArgList args, std::size_t subcommand);

// Git reads that print the repository's settings (confine_git_settings.cpp): config reads and
// git var -l always become the walk's outside note; git remote and ls-remote, which print the
// remotes' addresses, do when an address (or a url.*.insteadOf rewrite) holds a password or
// token, or when Git cannot tell. Confined walks only; runs git once for remote and ls-remote.
void note_git_settings_reads(ArgList args, WalkState& state);

// A git command whose subcommand is an alias of the repository's (or the user's) settings
// (confine_git_settings.cpp): Git runs a shell alias ("!…") as a shell command, which is refused,
// and expands any other alias into the git command it names, which `expanded` receives (the
// options before the subcommand, the alias's words, then the command's other arguments; aliases
// of aliases are followed). `expanded` stays empty for Git's own subcommands and names that are
// no alias; when Git cannot tell, the walk's outside note says so. Confined walks only; runs git
// once per alias followed.
std::optional<std::string> expand_git_aliases(ArgList args, WalkState& state,
                                              std::vector<std::string>& expanded);

// Options that make a program work on what another file names (confine_lists.cpp): lists of
// files (tar -T, --files0-from of sort, wc and du, rsync --files-from, 7z @list, git
// --pathspec-from-file), files of
// options (curl -K, wget --config), dotenv -e, and curl --proto-redir letting redirects read
// local files. What those files name is not read, so each becomes the walk's outside note; a
// list read from standard input ("-") names nothing. A pattern in curl's upload file asks too.
// Confined walks only.
void note_unread_files(std::string_view key, ArgList args, WalkState& state);

// curl's --proto-default is file: curl reads an address without a scheme as a file: URL.
bool curl_default_is_file(ArgList args);
// curl's -g or --globoff, the last of them and --no-globoff: curl expands no {…} or […] patterns
// in the addresses and upload files.
bool curl_globs_off(ArgList args);
// The outside note of a file address or upload file `c` holding such a pattern.
std::string curl_pattern_text(std::string_view c);

// Whether Git finds a repository from `folder` (a .git entry or a repository folder at it or
// above it, up to the file system's root).
bool in_git_repository(const std::filesystem::path& folder);

// hg: inline settings (--config) and the repository's own settings file, which may name hooks,
// aliases and extensions. svn: inline settings and the programs its options name. Confined walks
// only.
std::optional<std::string> check_hg(std::string_view key, ArgList args, const WalkState& state);
std::optional<std::string> check_svn(std::string_view key, ArgList args);

// The rows of build, transfer, archive and other tools whose options run a named program
// (confine_tools.cpp), for the keys is_tool_row_key accepts. Confined walks only.
bool is_tool_row_key(std::string_view key);
std::optional<std::string> check_tool_rows(std::string_view key, std::string_view program,
                                           ArgList args, const WalkState& state);

}  // namespace praxle::agent::confine_detail
