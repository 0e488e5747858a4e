// Options that make a program work on what another file names: lists of files (tar -T, the
// --files0-from of sort, wc and du, rsync --files-from, 7z's @list files, git's
// --pathspec-from-file), files of options (curl
// -K, wget --config), dotenv's environment files, curl redirects let through to local files, and
// curl's patterns of names in the files it uploads.
// The list file's own path is checked like every argument; what it names is not read, so such a
// command asks. Confined walks only.

#include <array>

#include "confine_internal.hpp"
#include "praxle/agent/confine.hpp"
#include "praxle/agent/git_args.hpp"
#include "praxle/base/text.hpp"

namespace praxle::agent::confine_detail {

namespace {

constexpr std::string_view kAsk =
    "; commands are kept inside the project folder (Settings → Agent)";

// GNU tar's short options that take a value (the rest of the cluster, or the next argument).
constexpr std::string_view kTarValueLetters = "bCfFgHIKLNTVX";

// The text after the dashes of a long option, up to its first '='.
std::string_view long_name(std::string_view arg) {
    const std::string_view rest = arg.substr(2);
    return rest.substr(0, rest.find('='));
}

// A long option's name is `word` or a prefix of it at least `shortest` characters long.
bool long_prefix(std::string_view arg, std::string_view word, std::size_t shortest) {
    if (!arg.starts_with("--"))
        return false;
    const std::string_view name = long_name(arg);
    return name.size() >= shortest && word.starts_with(name);
}

// The value of the long option at `i`: after its '=', or the next argument (taken).
std::optional<std::string> long_value(ArgList args, std::size_t& i) {
    const std::string_view a = args[i];
    if (const auto eq = a.find('='); eq != std::string_view::npos)
        return std::string(a.substr(eq + 1));
    if (i + 1 < args.size())
        return args[++i];
    return std::nullopt;
}

// The value of the short option whose letter stands at `letter` of the cluster at `i`: the rest
// of the cluster, or the next argument (taken).
std::optional<std::string> short_value(ArgList args, std::size_t& i, std::size_t letter) {
    const std::string_view a = args[i];
    if (letter + 1 < a.size())
        return std::string(a.substr(letter + 1));
    if (i + 1 < args.size())
        return args[++i];
    return std::nullopt;
}

std::string list_text(std::string_view file, std::string_view key) {
    return std::string(file) + ": " + std::string(key) +
           " reads the names of the files it works on from this file, which the guard doesn't "
           "check" +
           std::string(kAsk);
}

std::string options_text(std::string_view file, std::string_view key) {
    return std::string(file) + ": " + std::string(key) +
           " reads more of its options from this file, and they can name any file or address, "
           "which the guard doesn't check" +
           std::string(kAsk);
}

// Standard input is empty for a command run here, so a list read from it names nothing.
bool is_standard_input(std::string_view file) {
    return file == "-";
}

// The list file of tar -T or --files-from, also in a traditional bundle ("cfT a.tar list").
std::optional<std::string> tar_list(ArgList args) {
    if (!args.empty() && !args[0].empty() && !args[0].starts_with('-')) {
        std::size_t next = 1;
        for (const char letter : args[0]) {
            if (kTarValueLetters.find(letter) == std::string_view::npos)
                continue;
            if (next >= args.size())
                break;
            if (letter == 'T' && !is_standard_input(args[next]))
                return args[next];
            ++next;
        }
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        if (long_prefix(a, "files-from", 5)) {
            if (auto file = long_value(args, i); file && !is_standard_input(*file))
                return file;
            continue;
        }
        if (!is_short_cluster(a))
            continue;
        for (std::size_t c = 1; c < a.size(); ++c) {
            if (kTarValueLetters.find(a[c]) == std::string_view::npos)
                continue;
            const bool list = a[c] == 'T';
            auto value = short_value(args, i, c);
            if (list && value && !is_standard_input(*value))
                return value;
            break;
        }
    }
    return std::nullopt;
}

// The list file of a long option `word` (sort, wc and du --files0-from; rsync --files-from).
std::optional<std::string> long_list(ArgList args, std::string_view word, std::size_t shortest) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--")
            break;
        if (!long_prefix(args[i], word, shortest))
            continue;
        if (auto file = long_value(args, i); file && !is_standard_input(*file))
            return file;
    }
    return std::nullopt;
}

// 7z's list files: an "@list" operand and the include switch "-i@list" ("-ir@list").
std::optional<std::string> seven_zip_list(ArgList args) {
    for (const std::string& arg : args) {
        const std::string_view a = arg;
        if (a == "--")
            break;
        if (a.size() > 1 && a.starts_with('@'))
            return std::string(a.substr(1));
        if (a.starts_with("-i")) {
            if (const auto at = a.find('@'); at != std::string_view::npos && at + 1 < a.size())
                return std::string(a.substr(at + 1));
        }
    }
    return std::nullopt;
}

// dotenv -e FILE (also -eFILE, --e FILE, --e=FILE).
std::optional<std::string> dotenv_file(ArgList args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        if ((a == "-e" || a == "--e") && i + 1 < args.size())
            return args[i + 1];
        if (a.starts_with("--e="))
            return std::string(a.substr(4));
        if (a.starts_with("-e") && a.size() > 2 && !a.starts_with("--"))
            return std::string(a.substr(2));
    }
    return std::nullopt;
}

// curl -K or --config (curl takes any unambiguous beginning of a long option's name).
std::optional<std::string> curl_config(ArgList args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        std::optional<std::string> file;
        if (is_long_option_abbrev(a, "config")) {
            file = long_value(args, i);
        } else if (short_cluster_has_letter(a, "K", kCurlValueLetters)) {
            file = short_value(args, i, a.find('K'));
        }
        if (file && !is_standard_input(*file))
            return file;
    }
    return std::nullopt;
}

// Whether a --proto-redir list leaves redirects to file: URLs allowed ("=all", "+file", "all");
// without the option they are not.
bool redirects_reach_files(std::string_view list) {
    bool file = false;
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto end = std::min(list.find(',', start), list.size());
        std::string_view item = list.substr(start, end - start);
        char mode = '+';
        if (!item.empty() && (item[0] == '+' || item[0] == '-' || item[0] == '=')) {
            mode = item[0];
            item.remove_prefix(1);
        }
        const std::string name = ascii_lower(item);
        const bool names_file = name == "all" || name == "file";
        if (mode == '=')
            file = names_file;
        else if (names_file)
            file = mode == '+';
        start = end + 1;
    }
    return file;
}

// The --proto-redir argument that lets a redirect read a local file, with its value.
std::optional<std::string> curl_file_redirects(ArgList args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        if (!long_prefix(a, "proto-redir", 7))
            continue;
        const std::string option(a);
        if (auto value = long_value(args, i); value && redirects_reach_files(*value))
            return option.find('=') == std::string::npos ? option + " " + *value : option;
    }
    return std::nullopt;
}

// The file of curl -T or --upload-file when it holds a pattern of names ("{a,b}", "[1-3]").
std::optional<std::string> curl_upload_pattern(ArgList args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            break;
        std::optional<std::string> file;
        if (is_long_option_abbrev(a, "upload-file"))
            file = long_value(args, i);
        else if (short_cluster_has_letter(a, "T", kCurlValueLetters))
            file = short_value(args, i, a.find('T'));
        if (file && file->find_first_of("{[") != std::string::npos)
            return file;
    }
    return std::nullopt;
}

void note(WalkState& state, std::string text) {
    if (!state.outside_note)
        state.outside_note = std::move(text);
}

}  // namespace

bool curl_globs_off(ArgList args) {
    bool off = false;
    for (const std::string& a : args) {
        if (a == "--")
            break;
        if (is_long_option_abbrev(a, "no-globoff"))
            off = false;
        else if (is_long_option_abbrev(a, "globoff") ||
                 short_cluster_has_letter(a, "g", kCurlValueLetters))
            off = true;
    }
    return off;
}

std::string curl_pattern_text(std::string_view c) {
    return std::string(c) +
           ": curl reads {…} and […] in it as a pattern of names, which the guard doesn't "
           "expand" +
           std::string(kAsk);
}

bool curl_default_is_file(ArgList args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--")
            break;
        if (!long_prefix(args[i], "proto-default", 7))
            continue;
        if (const auto value = long_value(args, i); value && ascii_lower(*value) == "file")
            return true;
    }
    return false;
}

void note_unread_files(std::string_view key, ArgList args, WalkState& state) {
    if (!state.confinement || state.outside_note)
        return;
    if (key_in(key, kTarPrograms)) {
        if (const auto file = tar_list(args))
            note(state, list_text(*file, key));
    } else if (key_in(key, {"sort", "wc", "du"})) {
        if (const auto file = long_list(args, "files0-from", 1))
            note(state, list_text(*file, key));
    } else if (key_is(key, "git")) {
        // add, commit, reset, restore, checkout, rm and stash take their pathspecs from it.
        if (const auto file = long_list(args, "pathspec-from-file", 9))
            note(state, list_text(*file, key));
    } else if (key_is(key, "rsync")) {
        if (const auto file = long_list(args, "files-from", 3))
            note(state, list_text(*file, key));
    } else if (key_in(key, {"7z", "7za", "7zr"})) {
        if (const auto file = seven_zip_list(args))
            note(state, list_text(*file, key));
    } else if (key_is(key, "dotenv")) {
        if (const auto file = dotenv_file(args)) {
            note(state, *file +
                            ": dotenv sets the command's environment from this file, which can "
                            "make programs run code or read other files, and the guard doesn't "
                            "check it" +
                            std::string(kAsk));
        }
    } else if (key_is(key, "curl")) {
        if (const auto file = curl_config(args)) {
            note(state, options_text(*file, key));
        } else if (const auto option = curl_file_redirects(args)) {
            note(state, "curl " + *option +
                            " lets a server's redirect make curl read any file on this computer" +
                            std::string(kAsk));
        } else if (const auto upload = curl_upload_pattern(args); upload && !curl_globs_off(args)) {
            note(state, curl_pattern_text(*upload));
        }
    } else if (key_is(key, "wget")) {
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--")
                break;
            if (!is_long_option_abbrev(args[i], "config"))
                continue;
            if (const auto file = long_value(args, i)) {
                note(state, options_text(*file, key));
                break;
            }
        }
    }
}

}  // namespace praxle::agent::confine_detail
