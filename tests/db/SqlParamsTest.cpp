/*
 * Table-driven tests of db::ParseSql. It rewrites each :name to ? and returns the distinct names
 * in first-seen order. For each ?, it also gives the index of its name. The cases check that
 * quoted text, comments, q'{...}' literals, numeric :1, variables inside PSQL bodies and an
 * unterminated quote stay untouched.
 */
#include <gtest/gtest.h>

#include "platform/db/SqlParams.h"

namespace {

// positions holds one entry per ? in order, each indexing names. In the UPDATE case, {0, 1, 0}
// means :V, then :K, then :v matched to V without regard to case.
struct Case {
    const char* sql;
    const char* expected;
    std::vector<std::string> names;
    std::vector<size_t> positions;
};

class ParseSqlTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseSqlTest, FindsOnlyRealParameters) {
    const Case& c = GetParam();
    db::ParsedSql p = db::ParseSql(c.sql);
    EXPECT_EQ(p.sql, c.expected);
    EXPECT_EQ(p.names, c.names);
    EXPECT_EQ(p.positions, c.positions);
}

// EXECUTE BLOCK yields only its input list, while a trigger body yields no parameters at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSqlTest,
    ::testing::Values(
        Case{"SELECT * FROM T WHERE A = :A", "SELECT * FROM T WHERE A = ?", {"A"}, {0}},
        Case{"UPDATE T SET X = :V WHERE K = :K OR J = :v", "UPDATE T SET X = ? WHERE K = ? OR J = ?",
             {"V", "K"}, {0, 1, 0}},
        Case{"SELECT ':A', \":B\" FROM T WHERE C = :C", "SELECT ':A', \":B\" FROM T WHERE C = ?",
             {"C"}, {0}},
        Case{"SELECT 'it''s :X' FROM T WHERE Y=:Y", "SELECT 'it''s :X' FROM T WHERE Y=?", {"Y"}, {0}},
        Case{"SELECT 1 -- :NOT\nFROM T WHERE A=:A", "SELECT 1 -- :NOT\nFROM T WHERE A=?", {"A"}, {0}},
        Case{"SELECT /* :NOT */ 1 FROM T WHERE A=:A_1", "SELECT /* :NOT */ 1 FROM T WHERE A=?",
             {"A_1"}, {0}},
        Case{"SELECT q'{:NOT}' FROM T WHERE A=:A", "SELECT q'{:NOT}' FROM T WHERE A=?", {"A"}, {0}},
        Case{"SELECT * FROM RDB$DATABASE", "SELECT * FROM RDB$DATABASE", {}, {}},
        Case{"SELECT 1 FROM T WHERE A = :1", "SELECT 1 FROM T WHERE A = :1", {}, {}},
        Case{"EXECUTE BLOCK (P INT = :P) AS DECLARE X INT; BEGIN SELECT 1 FROM RDB$DATABASE INTO :X; END",
             "EXECUTE BLOCK (P INT = ?) AS DECLARE X INT; BEGIN SELECT 1 FROM RDB$DATABASE INTO :X; END",
             {"P"}, {0}},
        Case{"CREATE TRIGGER X FOR T AS BEGIN SELECT 1 FROM T INTO :V; END",
             "CREATE TRIGGER X FOR T AS BEGIN SELECT 1 FROM T INTO :V; END", {}, {}},
        Case{"SELECT 'unterminated :X", "SELECT 'unterminated :X", {}, {}}));

}  // namespace
