// The objects a git command names. The secret-attributes file keeps protected files out of what
// Git prints only where Git knows their paths: a blob named by its id (or by a tag pointing at
// it) prints whole, and a folder of a commit named on its own gives its files shorter paths that
// may no longer be protected (the config of ".kube"). So, while commands are confined, every
// name a git command may read as an object is shown to `git cat-file --batch-check` first: blobs
// and trees are accepted only when named by a commit and a path that the path rules have checked,
// and a named folder must not hold a file that only its folder's name protects.

#include <algorithm>
#include <array>
#include <set>

#include "confine_internal.hpp"
#include "praxle/agent/git_args.hpp"
#include "praxle/base/text.hpp"
#include "praxle/workspace/protection.hpp"

namespace praxle::agent::confine_detail {

namespace {

namespace fs = std::filesystem;

// Subcommands that never print or store what an object they are given holds: they take paths,
// or commits only (and fail on anything else), or print names and ids.
constexpr auto kNoObjectContents = std::to_array<std::string_view>(
    {"status",     "add",         "rm",           "mv",         "commit",      "log",
     "shortlog",   "whatchanged", "rev-parse",    "rev-list",   "ls-files",    "ls-tree",
     "branch",     "switch",      "merge",        "rebase",     "cherry-pick", "revert",
     "cherry",     "merge-base",  "name-rev",     "describe",   "blame",       "annotate",
     "init",       "clean",       "check-ignore", "check-attr", "config",      "help",
     "version",    "worktree",    "clone",        "remote",     "gc",          "format-patch",
     "range-diff", "bisect"});

// Without the marks Git reads around a revision: "^A", "+A:B" (a forced refspec), ".A" (the
// rest of "..."), and "A^!", "A^@", "A^-", "A^-2".
std::string_view without_marks(std::string_view text) {
    while (!text.empty() && (text.front() == '^' || text.front() == '+' || text.front() == '.'))
        text.remove_prefix(1);
    if (text.ends_with("^!") || text.ends_with("^@"))
        return text.substr(0, text.size() - 2);
    std::size_t end = text.size();
    while (end > 0 && is_ascii_digit(text[end - 1]))
        --end;
    if (end >= 2 && text.substr(end - 2, 2) == "^-")
        return text.substr(0, end - 2);
    return text;
}

// The pieces of `text` between the separators `cut` (all of it when there is none).
void add_pieces(std::string_view text, std::string_view cut, std::vector<std::string_view>& out) {
    std::size_t start = 0;
    for (auto at = text.find(cut); at != std::string_view::npos; at = text.find(cut, start)) {
        out.push_back(text.substr(start, at - start));
        start = at + cut.size();
    }
    out.push_back(text.substr(start));
}

// The texts of an argument Git may read as an object name: the whole text, the ends of a range
// ("A..B", "A...B") and the fields of a list ("100644,<id>,path" of update-index --cacheinfo),
// each also without its marks.
void add_names(std::string_view text, std::set<std::string>& names) {
    if (text.empty() || text.find('\n') != std::string_view::npos)
        return;  // one question per line; Git reads such a text as no object either
    std::vector<std::string_view> pieces{text};
    add_pieces(text, "..", pieces);
    add_pieces(text, ",", pieces);
    for (const std::string_view piece : pieces) {
        if (!piece.empty())
            names.emplace(piece);
        const std::string_view plain = without_marks(piece);
        if (!plain.empty())
            names.emplace(plain);
    }
}

// Where Git splits "revision:path": the first ':' outside braces ("HEAD^{/fix: x}:a").
std::optional<std::size_t> revision_colon(std::string_view name) {
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '{')
            ++depth;
        else if (name[i] == '}' && depth > 0)
            --depth;
        else if (name[i] == ':' && depth == 0)
            return i;
    }
    return std::nullopt;
}

// The path of a "revision:path" or ":stage:path" name, as the path rules read it; a path Git
// reads from the working folder ("./", "../") gets the folder's place in the project in front.
std::string named_path(std::string_view name, std::size_t colon, const std::string& cwd_in_root) {
    std::string_view path = name.substr(colon + 1);
    if (colon == 0 && path.size() >= 2 && path[1] == ':' && is_ascii_digit(path[0]))
        path.remove_prefix(2);
    const bool from_cwd =
        path == "." || path == ".." || path.starts_with("./") || path.starts_with("../");
    if (from_cwd && !cwd_in_root.empty())
        return normalise_git_path(cwd_in_root + "/" + std::string(path));
    return normalise_git_path(path);
}

struct Question {
    std::string text;  // one line to cat-file
    enum class Role { Peeled, Revision, Named } role;
    std::size_t name;  // index into the names
};

struct Answer {
    enum class Kind { Missing, Ambiguous, Found } kind;
    std::string type;
    std::string id;
};

std::optional<std::vector<Answer>> parse_answers(std::string_view output, std::size_t count) {
    std::vector<Answer> answers;
    std::size_t start = 0;
    while (start < output.size()) {
        const auto end = std::min(output.find('\n', start), output.size());
        const std::string_view line = output.substr(start, end - start);
        start = end + 1;
        const auto space = line.rfind(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        const std::string_view head = line.substr(0, space);
        const std::string_view tail = line.substr(space + 1);
        if (tail == "missing") {
            answers.push_back({Answer::Kind::Missing, {}, {}});
        } else if (tail == "ambiguous") {
            answers.push_back({Answer::Kind::Ambiguous, {}, {}});
        } else if (in_names({"blob", "tree", "commit", "tag"}, head) && !tail.empty() &&
                   std::all_of(tail.begin(), tail.end(), [](char c) {
                       return is_ascii_digit(c) || (c >= 'a' && c <= 'f');
                   })) {
            answers.push_back({Answer::Kind::Found, std::string(head), std::string(tail)});
        } else {
            return std::nullopt;
        }
    }
    if (answers.size() != count)
        return std::nullopt;
    return answers;
}

std::string not_commit_text(std::string_view argument, std::string_view type) {
    return std::string(argument) + ": names a Git " + std::string(type) +
           " rather than a commit, and it may hold a protected file, so commands may not use it " +
           std::string(kTheyRule) +
           "; name files by revision and path instead, as in HEAD:src/main.c";
}

std::string ambiguous_text(std::string_view argument) {
    return std::string(argument) +
           ": Git reads it as more than one object, and one may hold a protected file, so "
           "commands may not use it " +
           std::string(kTheyRule) + "; give more of the object id";
}

std::string unchecked_note(std::string_view subcommand, std::string_view detail) {
    return "git " + std::string(subcommand) +
           ": Praxle could not check which Git objects it names (" + std::string(detail) +
           "), and one may hold a protected file; commands are kept inside the project folder "
           "(Settings → Agent)";
}

class ObjectCheck {
  public:
    ObjectCheck(ArgList args, std::size_t subcommand, WalkState& state)
        : args_(args), subcommand_(subcommand), state_(state) {
        const GuardGit* given = state.git;
        git_ = given && *given ? *given : GuardGit(run_guard_git);
        const Confinement& confinement = *state.confinement;
        if (is_inside(confinement.working_folder, confinement.project_root) &&
            confinement.working_folder != confinement.project_root)
            cwd_in_root_ = confinement.working_folder.lexically_relative(confinement.project_root)
                               .generic_string();
    }

    std::optional<std::string> run() {
        gather_names();
        const std::string_view sub = args_[subcommand_];
        if (sub == "grep") {
            tree_operands_ =
                git_grep_operands(args_, subcommand_, state_.confinement->working_folder);
        } else if (sub == "archive") {
            tree_operands_ = git_archive_operands(args_, subcommand_).value_or(GitTreeOperands{});
        }
        const bool reads_index = sub == "grep" && searches_index();
        if (names_.empty() && !reads_index)
            return std::nullopt;
        if (state_.per_folder) {
            note(unchecked_note(sub, "find runs it in every folder it reaches"));
            return std::nullopt;
        }
        if (reads_index) {
            if (auto refusal = check_index_files())
                return refusal;
            if (state_.outside_note || names_.empty())
                return std::nullopt;
        }
        const std::vector<Question> questions = questions_of_names();
        const std::optional<std::vector<Answer>> answers = ask_git(sub, questions);
        if (!answers)
            return std::nullopt;
        return check_answers(questions, *answers);
    }

  private:
    // For each name: its peeled object, or its revision part peeled and the object it names.
    std::vector<Question> questions_of_names() const {
        std::vector<Question> questions;
        for (std::size_t n = 0; n < names_.size(); ++n) {
            const std::string& name = names_[n].first;
            const auto colon = revision_colon(name);
            if (!colon)
                questions.push_back({name + "^{}", Question::Role::Peeled, n});
            else if (*colon > 0)
                questions.push_back({name.substr(0, *colon) + "^{}", Question::Role::Revision, n});
            if (colon)
                questions.push_back({name, Question::Role::Named, n});
        }
        return questions;
    }

    // Git's answers to the questions, one each; none when there is nothing to check (no
    // repository) or Git could not say, which is noted.
    std::optional<std::vector<Answer>> ask_git(std::string_view sub,
                                               const std::vector<Question>& questions) {
        std::string input;
        for (const Question& q : questions)
            input += q.text + "\n";
        std::vector<std::string> command = repository_options(args_, subcommand_);
        command.insert(command.end(), {"cat-file", "--batch-check=%(objecttype) %(objectname)"});
        const GuardGitAnswer answer = git_(state_.confinement->working_folder, command, input);
        if (answer.kind == GuardGitAnswer::Kind::NotRepository)
            return std::nullopt;  // no repository: the command names no objects either
        if (answer.kind == GuardGitAnswer::Kind::Failed) {
            note(unchecked_note(sub, answer.text));
            return std::nullopt;
        }
        auto answers = parse_answers(answer.text, questions.size());
        if (!answers)
            note(unchecked_note(sub, "git cat-file gave an answer Praxle could not read"));
        return answers;
    }

    // Per name: what its revision part is, and what the whole names; then each name's rules.
    std::optional<std::string> check_answers(const std::vector<Question>& questions,
                                             const std::vector<Answer>& answers) {
        std::vector<const Answer*> revision(names_.size(), nullptr);
        std::vector<const Answer*> whole(names_.size(), nullptr);
        for (std::size_t i = 0; i < questions.size(); ++i) {
            const Question& q = questions[i];
            const Answer& a = answers[i];
            const std::string& argument = args_[names_[q.name].second];
            if (a.kind == Answer::Kind::Ambiguous)
                return ambiguous_text(argument);
            (q.role == Question::Role::Revision ? revision : whole)[q.name] = &a;
        }
        for (std::size_t n = 0; n < names_.size(); ++n) {
            if (auto refusal = check_named(n, revision[n], whole[n]))
                return refusal;
            // A folder or a commit whose files were looked at may have noted a way outside.
            if (state_.outside_note && reads_content(n, whole[n]))
                return std::nullopt;
        }
        return std::nullopt;
    }

    // The name is a folder by path, or a commit whose files the command reads.
    bool reads_content(std::size_t n, const Answer* named) const {
        if (!named || named->kind != Answer::Kind::Found)
            return false;
        return (named->type == "tree" && revision_colon(names_[n].first)) ||
               (named->type == "commit" && reads_tree(names_[n]));
    }

    // One name's rules: a path is read in a commit's tree, its path is no protected one, and a
    // folder or a commit whose files are read holds none.
    std::optional<std::string> check_named(std::size_t n, const Answer* r, const Answer* named) {
        const std::string& name = names_[n].first;
        const std::string& argument = args_[names_[n].second];
        const auto colon = revision_colon(name);
        const bool found = named && named->kind == Answer::Kind::Found;
        const bool content = found && (named->type == "blob" || named->type == "tree");
        if (r) {
            // The folder a path is read in must be a commit's, whose paths are whole.
            const bool not_commit =
                r->kind == Answer::Kind::Found && (r->type == "blob" || r->type == "tree");
            if (not_commit)
                return not_commit_text(argument, r->type);
            if (r->kind == Answer::Kind::Missing && content)
                return not_commit_text(argument, named->type);
        } else if (!colon && content) {
            return not_commit_text(argument, named->type);
        }
        // The path as Git splits it, which a brace of the revision ("HEAD^{/fix: x}:.env") may
        // hide from the path rules.
        if (content && colon) {
            if (const auto reason =
                    workspace::protection_reason(named_path(name, *colon, cwd_in_root_)))
                return argument + ": " + std::string(*reason) + ", so commands may not use it " +
                       std::string(kTheyRule);
        }
        if (found && named->type == "tree" && colon)
            return check_folder(argument, name, named->id, reads_tree(names_[n]));
        if (found && named->type == "commit" && reads_tree(names_[n]))
            return check_commit_files(argument, named->id);
        return std::nullopt;
    }

    // Every text after the subcommand and before "--" that Git may read as an object name:
    // operands, the values of long options and what follows a short option's letter.
    void gather_names() {
        std::set<std::string> seen;
        for (std::size_t i = subcommand_ + 1; i < args_.size(); ++i) {
            const std::string_view a = args_[i];
            if (a == "--")
                break;
            std::set<std::string> texts;
            if (a.starts_with("--")) {
                if (const auto eq = a.find('='); eq != std::string_view::npos)
                    add_names(a.substr(eq + 1), texts);
            } else if (a.starts_with('-')) {
                if (a.size() > 2)
                    add_names(a.substr(2), texts);
            } else {
                add_names(a, texts);
            }
            for (const std::string& text : texts) {
                if (seen.insert(text).second)
                    names_.emplace_back(text, i);
            }
        }
    }

    // Whether the name is a whole operand that git grep or git archive reads the files of.
    bool reads_tree(const std::pair<std::string, std::size_t>& name) const {
        const auto& revisions = tree_operands_.revisions;
        return name.first == args_[name.second] &&
               std::find(revisions.begin(), revisions.end(), name.second) != revisions.end();
    }

    // The files of a commit that git grep or git archive reads: its tree under their pathspecs
    // (the working folder's part of it when there are none), whether the working tree holds them
    // or not.
    std::optional<std::string> check_commit_files(const std::string& argument,
                                                  const std::string& id) {
        constexpr std::string_view kEmptyTreeSha1 = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
        constexpr std::string_view kEmptyTreeSha256 =
            "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321";
        std::vector<std::string> command = repository_options(args_, subcommand_);
        command.insert(
            command.end(),
            {"diff-tree", "-r", "--name-only", "-z", "--no-renames",
             std::string(id.size() == 64 ? kEmptyTreeSha256 : kEmptyTreeSha1), id, "--"});
        return check_listed_files(argument, std::move(command));
    }

    // git grep --cached searches the files of the index, which the working folder may no longer
    // hold.
    bool searches_index() const {
        for (std::size_t i = subcommand_ + 1; i < args_.size() && args_[i] != "--"; ++i) {
            if (args_[i].size() >= 4 && is_long_option_abbrev(args_[i], "cached"))
                return true;
        }
        return false;
    }

    std::optional<std::string> check_index_files() {
        std::vector<std::string> command = repository_options(args_, subcommand_);
        command.insert(command.end(), {"ls-files", "-z", "--"});
        return check_listed_files("--cached", std::move(command));
    }

    // The files git lists for `command` under the pathspecs (the working folder's part when
    // there are none): the first protected one refuses `argument`.
    std::optional<std::string> check_listed_files(const std::string& argument,
                                                  std::vector<std::string> command) {
        if (tree_operands_.pathspecs.empty())
            command.emplace_back(".");
        command.insert(command.end(), tree_operands_.pathspecs.begin(),
                       tree_operands_.pathspecs.end());
        const auto listing = list_files(command);
        if (!listing)
            return std::nullopt;
        for (const std::string_view file : *listing) {
            if (const auto reason = workspace::protection_reason(file))
                return tree_read_text(argument, "git", file, *reason);
        }
        return std::nullopt;
    }

    // The NUL-separated names git prints for `command`; none (and the note) when it fails.
    std::optional<std::vector<std::string_view>> list_files(
        const std::vector<std::string>& command) {
        listing_ = git_(state_.confinement->working_folder, command, "");
        if (listing_.kind != GuardGitAnswer::Kind::Output) {
            note(unchecked_note(args_[subcommand_], listing_.kind == GuardGitAnswer::Kind::Failed
                                                        ? listing_.text
                                                        : "no repository answered"));
            return std::nullopt;
        }
        std::vector<std::string_view> files;
        for (std::string_view file : split_nul(listing_.text)) {
            if (!file.empty())
                files.push_back(file);
        }
        return files;
    }

    // A folder named by a commit and a path: its files keep only the part of their path below
    // it, which must stay protected wherever the whole path is; and none of them may be
    // protected when git grep or git archive reads them all (`reads_all`).
    std::optional<std::string> check_folder(const std::string& argument, std::string_view name,
                                            const std::string& id, bool reads_all) {
        std::vector<std::string> command = repository_options(args_, subcommand_);
        command.insert(command.end(), {"ls-tree", "-r", "--name-only", "-z", id});
        const auto listing = list_files(command);
        if (!listing)
            return std::nullopt;
        const std::string folder = named_path(name, *revision_colon(name), cwd_in_root_);
        for (const std::string_view file : *listing) {
            const auto kept = workspace::protection_reason(file);
            if (kept && reads_all)
                return tree_read_text(argument, "git", file, *kept);
            if (kept)
                continue;
            const std::string whole =
                folder.empty() ? std::string(file) : folder + "/" + std::string(file);
            if (const auto reason = workspace::protection_reason(whole)) {
                return argument + ": the folder it names holds " + whole + ": " +
                       std::string(*reason) + ", so commands may not use it " +
                       std::string(kTheyRule);
            }
        }
        return std::nullopt;
    }

    void note(std::string text) {
        if (!state_.outside_note)
            state_.outside_note = std::move(text);
    }

    ArgList args_;
    std::size_t subcommand_;
    WalkState& state_;
    GuardGit git_;
    std::string cwd_in_root_;
    GitTreeOperands tree_operands_;
    GuardGitAnswer listing_;
    // Each name once, with the index of the argument it came from.
    std::vector<std::pair<std::string, std::size_t>> names_;
};

}  // namespace

// The options before the subcommand that choose the repository or how its objects are read, for
// the questions to see what the command sees.
std::vector<std::string> repository_options(ArgList args, std::size_t subcommand) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < subcommand; ++i) {
        const std::string& a = args[i];
        if (in_names({"-C", "--git-dir", "--work-tree", "--namespace"}, a)) {
            if (i + 1 < subcommand) {
                kept.push_back(a);
                kept.push_back(args[i + 1]);
            }
            ++i;
            continue;
        }
        if (in_names({"-c", "--config-env", "--attr-source", "--shallow-file", "--super-prefix"},
                     a)) {
            ++i;
            continue;
        }
        const std::string_view name = std::string_view(a).substr(0, a.find('='));
        if (in_names({"--git-dir", "--work-tree", "--namespace"}, name) ||
            in_names({"--bare", "--no-replace-objects"}, a))
            kept.push_back(a);
    }
    return kept;
}

std::optional<std::string> check_git_objects(ArgList args, WalkState& state) {
    if (!state.confinement)
        return std::nullopt;
    const auto p = git_subcommand_index(args);
    // cat-file gets here only to tell an object's type, size or existence.
    if (!p || in_names(kNoObjectContents, args[*p]) || args[*p] == "cat-file")
        return std::nullopt;
    return ObjectCheck(args, *p, state).run();
}

}  // namespace praxle::agent::confine_detail
