#pragma once
// Rules over the argument texts of a git command line. Neither looks at the file system or runs
// Git; letter case matters everywhere, as Git spells its options.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace praxle::agent {

// The refusal text for a Git command line (the arguments after `git`) that configures Git on the
// command line, writes configuration, runs commands per commit or submodule, or reaches another
// repository through a transport program; none when it passes.
std::optional<std::string> check_git_args(std::span<const std::string> args);

// The refusal text for a Git command line that prints or writes out what objects hold whatever
// the secret-attributes file says: the plumbing that prints or packs objects by their ids
// (cat-file, fast-export, pack-objects, unpack-file, bundle create, the old merge-tree), an
// archive from another repository, diffs in text mode (--text, -a) and binary patches (--binary,
// format-patch without --no-binary), the index's objects (--indexed-objects), show over sets of
// refs (--all, --tags ...) and the raw atoms of ref formats; none when it passes.
std::optional<std::string> check_git_content_args(std::span<const std::string> args);

// The arguments after "config" only read configuration.
bool git_config_is_read_only(std::span<const std::string> args);

// The argument is the long option --word or an abbreviation of it ("--e" for exec), with or
// without "=value".
bool is_long_option_abbrev(std::string_view arg, std::string_view word);
// A short option cluster reaches a letter of `danger` before a letter of `value` (which takes the
// rest as its value).
bool short_cluster_has_letter(std::string_view arg, std::string_view danger,
                              std::string_view value);
bool has_exact_arg(std::span<const std::string> args, std::string_view word);
// The first argument that is_long_option_abbrev accepts for `word`.
std::optional<std::string> find_long_option(std::span<const std::string> args,
                                            std::string_view word);

// A pathspec that only leaves paths out: short magic holding '!' or '^' (":!x", ":/^x") or long
// magic naming exclude (":(top,exclude)x").
bool is_exclusion_pathspec(std::string_view arg);

// An argument that names a protected file: a pathspec, a blob named by revision and path
// ("HEAD:.env") or by stage and path (":0:.env"), or the file of a log -L range ("-L1,5:.env").
// Gives the argument as written and the reason protection_reason gives. Arguments that are not
// paths (messages, exclusions, operands of rm --cached and the like) are passed over. With
// `every_positional_is_path` each positional argument counts as a path; otherwise only those
// after "--", those holding ':' and the operands of blame and annotate (which print a file of a
// revision whether or not the working tree has it) do.
std::optional<std::pair<std::string, std::string>> find_protected_git_path(
    std::span<const std::string> args, bool every_positional_is_path);

// A path text of a Git argument as the protected-path rules read it: '/' and '\' both separate,
// "." is dropped, ".." takes the last kept component off (and vanishes at the top); joined with
// '/'.
std::string normalise_git_path(std::string_view text);

}  // namespace praxle::agent
