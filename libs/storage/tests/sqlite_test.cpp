// The SQLite layer: strict column reads, parameter counts and transactions.

#include <gtest/gtest.h>

#include "test_db.hpp"

namespace praxle::storage {
namespace {

using testing::ok;

class SqliteTest : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    Connection conn = ok(Connection::open((dir / "t.sqlite").string()));

    // Runs one SELECT and reads its first column with the given reader.
    template <typename Read>
    auto read(const std::string& expr, Read reader) {
        return query_one(conn, "SELECT " + expr, {},
                         [&](const Row& row) { return reader(row, 0); });
    }
};

TEST_F(SqliteTest, ColumnReadsAreStrict) {
    EXPECT_EQ(ok(read("'abc'", row_get_text)), "abc");
    EXPECT_FALSE(read("42", row_get_text)) << "text from an integer is refused";
    EXPECT_FALSE(read("NULL", row_get_text));
    EXPECT_FALSE(read("x'C3'", row_get_text)) << "a blob is not text";
    EXPECT_FALSE(read("CAST(x'FF41' AS TEXT)", row_get_text)) << "invalid UTF-8";
    EXPECT_EQ(ok(read("NULL", row_get_opt_text)).value(), std::nullopt);
    EXPECT_FALSE(read("1.5", row_get_opt_text));

    EXPECT_EQ(ok(read("2", row_get_flag)), std::optional<bool>(true));
    EXPECT_EQ(ok(read("0", row_get_flag)), std::optional<bool>(false));
    EXPECT_FALSE(read("NULL", row_get_flag));
    EXPECT_FALSE(read("'1'", row_get_flag));

    EXPECT_EQ(ok(read("4294967295", row_get_u32)), std::optional<std::uint32_t>(4294967295u));
    EXPECT_FALSE(read("4294967296", row_get_u32));
    EXPECT_FALSE(read("-1", row_get_u32));
    EXPECT_FALSE(read("-1", row_get_opt_u32));
    EXPECT_EQ(ok(read("NULL", row_get_opt_u32)).value(), std::nullopt);
    EXPECT_FALSE(read("256", row_get_u8));
    EXPECT_FALSE(read("1.0", row_get_i64)) << "a real is not an integer";
    EXPECT_EQ(ok(read("2.5", row_get_opt_f64)).value(), std::optional<double>(2.5));

    auto out_of_range =
        query_one(conn, "SELECT 1", {}, [](const Row& row) { return row_get_text(row, 1); });
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().kind, StorageError::Kind::Sqlite);
}

TEST_F(SqliteTest, ParameterCountMustMatch) {
    ok(conn.execute("CREATE TABLE t (a TEXT, b INTEGER)"));
    EXPECT_FALSE(conn.execute("INSERT INTO t VALUES (?1, ?2)", {"x"}));
    EXPECT_FALSE(conn.execute("INSERT INTO t VALUES (?1, ?2)", {"x", 1, 2}));
    EXPECT_EQ(ok(conn.execute("INSERT INTO t VALUES (?1, ?2)", {"x", std::nullopt})), 1);
    const std::optional<std::string> none;
    EXPECT_EQ(ok(conn.execute("UPDATE t SET a = ?1 WHERE a = ?2", {none, "x"})), 1);
}

TEST_F(SqliteTest, TransactionRollsBackOnAnyError) {
    ok(conn.execute("CREATE TABLE t (a INTEGER NOT NULL)"));
    auto failed = in_transaction(conn, [&]() -> Result<void> {
        TRY(conn.execute("INSERT INTO t VALUES (1)"));
        TRY(conn.execute("INSERT INTO t VALUES (NULL)"));
        return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "NOT NULL constraint failed: t.a");
    EXPECT_FALSE(conn.in_transaction());

    auto early = in_transaction(conn, [&]() -> Result<int> {
        TRY(conn.execute("INSERT INTO t VALUES (2)"));
        return unexpected(StorageError::refused("no"));
    });
    ASSERT_FALSE(early);
    EXPECT_EQ(ok(query_one(conn, "SELECT COUNT(*) FROM t", {},
                           [](const Row& r) { return row_get_i64(r, 0); })),
              0);

    EXPECT_EQ(ok(in_transaction(conn,
                                [&]() -> Result<int> {
                                    TRY(conn.execute("INSERT INTO t VALUES (3)"));
                                    return 7;
                                })),
              7);
    EXPECT_EQ(ok(query_one(conn, "SELECT COUNT(*) FROM t", {},
                           [](const Row& r) { return row_get_i64(r, 0); })),
              1);
}

TEST(StorageErrorText, EachVariantHasItsText) {
    EXPECT_EQ(StorageError::sqlite("database is locked").display(), "database is locked");
    EXPECT_EQ(StorageError::json("EOF while parsing").display(),
              "stored JSON is invalid: EOF while parsing");
    EXPECT_EQ(StorageError::schema_too_new(31, 30).display(),
              "database schema version 31 is newer than this build supports (30)");
    EXPECT_EQ(StorageError::invalid("unknown task status \"done\"").display(),
              "stored value is invalid: unknown task status \"done\"");
    EXPECT_EQ(StorageError::refused("job j has already been decided").display(),
              "job j has already been decided");
}

}  // namespace
}  // namespace praxle::storage
