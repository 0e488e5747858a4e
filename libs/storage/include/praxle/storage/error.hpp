#pragma once
// The error of every storage routine: a kind and the text the user is shown.

#include <cstdint>
#include <string>

namespace praxle::storage {

struct StorageError {
    enum class Kind {
        Sqlite,        // a failure of the database library, or of reading a column
        Json,          // stored JSON that cannot be read, or a value that cannot be written
        SchemaTooNew,  // the file was written by a later build
        Invalid,       // a stored value that cannot become the record's type
        Refused,       // a refusal a record routine makes itself
    };

    Kind kind = Kind::Sqlite;
    // Sqlite: the library's words; Json: the reader's message; Invalid and Refused: their text.
    std::string message;
    std::uint32_t found = 0;      // SchemaTooNew only
    std::uint32_t supported = 0;  // SchemaTooNew only

    static StorageError sqlite(std::string message) { return {Kind::Sqlite, std::move(message)}; }
    static StorageError json(std::string message) { return {Kind::Json, std::move(message)}; }
    static StorageError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
    static StorageError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
    static StorageError schema_too_new(std::uint32_t found, std::uint32_t supported) {
        return {Kind::SchemaTooNew, {}, found, supported};
    }

    bool is_invalid() const { return kind == Kind::Invalid; }

    // The full text: "stored value is invalid: …", "stored JSON is invalid: …", and so on.
    std::string display() const;
};

}  // namespace praxle::storage
