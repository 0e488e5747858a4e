#include "praxle/base/ids.hpp"

#include <gtest/gtest.h>

#include <string>

namespace praxle {
namespace {

TEST(Ids, NewIdsAreVersionFourInLowerCase) {
    const std::string a = new_uuid_v4();
    const std::string b = new_uuid_v4();
    EXPECT_NE(a, b);
    for (const std::string& id : {a, b}) {
        EXPECT_TRUE(is_uuid_text(id)) << id;
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
}

TEST(Ids, OnlyTheHyphenatedLowerCaseFormIsAnId) {
    EXPECT_TRUE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e"));
    for (const char* text :
         {"", "0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
          "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
          "0f8fad5b-d9cb-469f-a165_70867728950e", "0f8fad5g-d9cb-469f-a165-70867728950e",
          "{0f8fad5b-d9cb-469f-a165-70867728950e}"}) {
        EXPECT_FALSE(is_uuid_text(text)) << text;
    }
}

}  // namespace
}  // namespace praxle
