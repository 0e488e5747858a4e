// The file changes of a team job's stored result, as the answer check writes them and from_job
// reads them back.
#include "praxle/agent/worker_answer.hpp"
#include "praxle/base/json_write.hpp"

namespace praxle::agent {

namespace {

constexpr json::Field kReplacementFields[] = {{"path"}, {"old_text"}, {"new_text"}, {"file_hash"}};
constexpr json::Record kReplacementRecord{"struct Replacement", kReplacementFields};

constexpr json::Field kNewFileFields[] = {
    {"path"}, {"content"}, {"covers"}, {"file_hash", json::kDefaulted}};
constexpr json::Record kNewFileRecord{"struct NewFile", kNewFileFields};

}  // namespace

void read_json(json::Reader& r, Replacement& value) {
    r.read_fields(kReplacementRecord, value.path, value.old_text, value.new_text, value.file_hash);
}

void read_json(json::Reader& r, NewFile& value) {
    value.file_hash.reset();
    r.read_fields(kNewFileRecord, value.path, value.content, value.covers, value.file_hash);
}

Expected<Replacement, json::Error> read_replacement_json(std::string_view text) {
    return json::parse<Replacement>(text);
}

Expected<NewFile, json::Error> read_new_file_json(std::string_view text) {
    return json::parse<NewFile>(text);
}

Expected<std::vector<NewFile>, json::Error> read_new_files_json(std::string_view text) {
    return json::parse<std::vector<NewFile>>(text);
}

void write_replacement(std::string& out, const Replacement& replacement) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "path", replacement.path);
    json::write_str_field(obj, "old_text", replacement.old_text);
    json::write_str_field(obj, "new_text", replacement.new_text);
    json::write_str_field(obj, "file_hash", replacement.file_hash);
    obj.close();
}

void write_new_file(std::string& out, const NewFile& file) {
    json::ObjectWriter obj(out);
    json::write_str_field(obj, "path", file.path);
    json::write_str_field(obj, "content", file.content);
    json::write_str_list_field(obj, "covers", file.covers);
    json::write_opt_str_field(obj, "file_hash", file.file_hash);
    obj.close();
}

}  // namespace praxle::agent
