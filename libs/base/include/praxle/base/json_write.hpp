#pragma once
// JSON writing for records of fixed shape: compact text, members in the record's order, written
// straight into one output buffer.
//
//   std::string out;
//   json::ObjectWriter task(out);                      // {
//   json::write_str_field(task, "id", id);             // "id":"…"
//   json::write_i64_field(task, "position", -3);       // ,"position":-3
//   json::write_opt_str_field(task, "error", nullopt); // ,"error":null
//   task.close();                                      // }
//
// Every member writer writes a comma unless the object has no member yet, then the key, a colon
// and the value, with no white space, and records that the object has a member. Writing into a
// growing std::string cannot fail and the writers have no object kinds to refuse, so they return
// nothing.
//
// Strings are escaped as \" \\ \b \t \n \f \r, other characters below U+0020 as \u00xx (lower-case
// hex); "/", DEL and non-ASCII characters are written unchanged. Invalid UTF-8 is replaced by
// U+FFFD (one per maximal invalid subpart), so the output is always valid UTF-8.
//
// Generic values (nlohmann::json, keys in byte order) are written by json_value.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "praxle/base/words.hpp"

namespace praxle::json {

// ---- Bare values ------------------------------------------------------------------------------

// Appends `text` as a JSON string, quotation marks included.
void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, uint64_t value);
void write_i64(std::string& out, int64_t value);
void write_bool(std::string& out, bool value);
// Shortest decimal text that reads back as the same number; whole values keep ".0" (42.0);
// no exponent below 1e16; non-finite values are written as null.
void write_f64(std::string& out, double value);
// The same for a 32-bit float, judged as a float: 42.1f is written 42.1.
void write_f32(std::string& out, float value);

template <HasWords E>
void write_word(std::string& out, E value) {
    write_string(out, to_word(value));
}

// ---- Objects and arrays -----------------------------------------------------------------------

// An object being written: the output buffer and whether a member was written into it yet.
// The constructor appends "{"; close() appends "}".
class ObjectWriter {
  public:
    explicit ObjectWriter(std::string& out) : out_(&out) { out.push_back('{'); }

    // Starts a member: a comma unless it is the first, the key and a colon. The caller appends
    // exactly one value to the returned buffer.
    std::string& key(std::string_view key);

    bool has_member() const { return has_member_; }
    std::string& out() { return *out_; }
    void close() { out_->push_back('}'); }

  private:
    std::string* out_;
    bool has_member_ = false;
};

// An array being written. The constructor appends "[", close() appends "]".
class ArrayWriter {
  public:
    explicit ArrayWriter(std::string& out) : out_(&out) { out.push_back('['); }

    // Starts an element: a comma unless it is the first. The caller appends exactly one value.
    std::string& next();
    ObjectWriter next_object() { return ObjectWriter(next()); }

    std::string& out() { return *out_; }
    void close() { out_->push_back(']'); }

  private:
    std::string* out_;
    bool first_ = true;
};

// A member whose value is an object or array, returned open; the caller closes it.
ObjectWriter write_object_field(ObjectWriter& obj, std::string_view key);
ArrayWriter write_array_field(ObjectWriter& obj, std::string_view key);

// ---- Generic member writers -------------------------------------------------------------------

void write_str_field(ObjectWriter& obj, std::string_view key, std::string_view value);
// The text, or null when absent.
void write_opt_str_field(ObjectWriter& obj, std::string_view key,
                         std::optional<std::string_view> value);
void write_bool_field(ObjectWriter& obj, std::string_view key, bool value);
void write_u8_field(ObjectWriter& obj, std::string_view key, uint8_t value);
void write_u32_field(ObjectWriter& obj, std::string_view key, uint32_t value);
void write_opt_u32_field(ObjectWriter& obj, std::string_view key, std::optional<uint32_t> value);
void write_u64_field(ObjectWriter& obj, std::string_view key, uint64_t value);
void write_i64_field(ObjectWriter& obj, std::string_view key, int64_t value);
void write_opt_f32_field(ObjectWriter& obj, std::string_view key, std::optional<float> value);
void write_null_field(ObjectWriter& obj, std::string_view key);
// `json` must be one complete JSON value; it is appended unchanged.
void write_raw_field(ObjectWriter& obj, std::string_view key, std::string_view json);
// A JSON array of the texts as JSON strings, in list order ([] when empty).
void write_str_list_field(ObjectWriter& obj, std::string_view key,
                          std::span<const std::string> values);

template <HasWords E>
void write_word_field(ObjectWriter& obj, std::string_view key, E value) {
    write_word(obj.key(key), value);
}
template <HasWords E>
void write_opt_word_field(ObjectWriter& obj, std::string_view key, std::optional<E> value) {
    if (value) {
        write_word(obj.key(key), *value);
    } else {
        write_null_field(obj, key);
    }
}

}  // namespace praxle::json
