#include "praxle/storage/error.hpp"

#include <fmt/format.h>

namespace praxle::storage {

std::string StorageError::display() const {
    switch (kind) {
        case Kind::Sqlite:
            return message;
        case Kind::Json:
            return "stored JSON is invalid: " + message;
        case Kind::SchemaTooNew:
            return fmt::format("database schema version {} is newer than this build supports ({})",
                               found, supported);
        case Kind::Invalid:
            return "stored value is invalid: " + message;
        case Kind::Refused:
            return message;
    }
    return message;
}

}  // namespace praxle::storage
