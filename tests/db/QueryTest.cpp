/*
 * Tests db::Query on table V, which Schema builds, through its own connection conn_ that stays
 * open for each test. RoundTrip writes one value through a named parameter and reads it back. Each
 * call uses the next key, so cases never share a row, and key_ afterwards names the row last
 * written. The tests cover conversion per column type, exact NUMERIC(15,3) values, parameter
 * parsing, character sets, server errors that leave nothing changed, field metadata and row
 * iteration.
 */
#include <gtest/gtest.h>

#include "tests/db/DbFixture.h"

namespace {

class QueryTest : public DbTest {
protected:
    std::vector<std::string> Schema() const override {
        return {"CREATE DOMAIN T_QUANTIDADE AS NUMERIC(15,3)",
                "CREATE TABLE V (K INTEGER NOT NULL PRIMARY KEY, I INTEGER, B BIGINT, "
                "S VARCHAR(20), C CHAR(5), N T_QUANTIDADE, D TIMESTAMP, F DOUBLE PRECISION)"};
    }
    // DbTest::SetUp must run first, because it creates the database that conn_ then opens.
    void SetUp() override {
        DbTest::SetUp();
        conn_ = std::make_unique<db::Connection>(params_);
        conn_->Open();
    }

    // Writes one column of row K through a parameter and reads it back.
    db::Value RoundTrip(const std::string& column, const db::Value& v, db::FieldType* type = nullptr) {
        // ++key_ runs before the write, so the first call uses row 1. The same Query is then
        // pointed at the SELECT, and K is bound again for that statement.
        db::Query q(*conn_);
        // With MATCHING (K) the statement inserts row K or updates it if it exists, so it works
        // for either case.
        q.SetSQL("UPDATE OR INSERT INTO V (K, " + column + ") VALUES (:K, :VAL) MATCHING (K)");
        q.ParamByName("K").AsInteger(++key_);
        q.ParamByName("VAL").SetValue(v);
        q.ExecSQL();
        q.SetSQL("SELECT " + column + " FROM V WHERE K = :K");
        q.ParamByName("K").AsInteger(key_);
        q.Open();
        EXPECT_FALSE(q.Eof());
        if (type) *type = q.Fields(0).Type();
        return q.Fields(0).Value();
    }

    std::unique_ptr<db::Connection> conn_;
    int key_ = 0;
};

// A value of another type is converted to the column's type. int64 42 into INTEGER reads back as
// int32 42, and "17" becomes 17. Decimal{12345, 4}, that is 1.2345, is rounded to scale 3 as
// {1235, 3}. "2.5" becomes {2500, 3}, and int 7 becomes {7000, 3}. CHAR(5) 'ab' reads back without
// padding.
TEST_F(QueryTest, EveryParameterTypeRoundTrips) {
    struct Case {
        const char* column;
        db::Value in;
        db::Value out;
        db::FieldType type;
    } cases[] = {
        {"I", int32_t{-2147483647 - 1}, int32_t{-2147483647 - 1}, db::FieldType::Integer},
        {"I", int64_t{42}, int32_t{42}, db::FieldType::Integer},
        {"I", std::string("17"), int32_t{17}, db::FieldType::Integer},
        {"B", int64_t{9223372036854775807}, int64_t{9223372036854775807}, db::FieldType::LargeInt},
        {"B", int32_t{-5}, int64_t{-5}, db::FieldType::LargeInt},
        {"S", std::string("abc"), std::string("abc"), db::FieldType::String},
        {"S", std::string(""), std::string(""), db::FieldType::String},
        {"S", int32_t{12}, std::string("12"), db::FieldType::String},
        {"C", std::string("ab"), std::string("ab"), db::FieldType::String},
        {"N", db::Decimal{5000, 3}, db::Decimal{5000, 3}, db::FieldType::Decimal},
        {"N", db::Decimal{12345, 4}, db::Decimal{1235, 3}, db::FieldType::Decimal},
        {"N", std::string("2.5"), db::Decimal{2500, 3}, db::FieldType::Decimal},
        {"N", int32_t{7}, db::Decimal{7000, 3}, db::FieldType::Decimal},
        {"D", db::DateTime{2024, 2, 29, 23, 59, 58, 1234}, db::DateTime{2024, 2, 29, 23, 59, 58, 1234},
         db::FieldType::DateTime},
        {"F", 1.5, 1.5, db::FieldType::Double},
    };
    for (const auto& c : cases) {
        db::FieldType type{};
        db::Value got = RoundTrip(c.column, c.in, &type);
        // RoundTrip advances key_ once per case, so key_ in the message tells which case failed: 1
        // for the first, up to 15.
        EXPECT_EQ(got, c.out) << c.column << " case " << key_;
        EXPECT_EQ(type, c.type) << c.column;
    }
    for (const char* column : {"I", "B", "S", "C", "N", "D", "F"}) {
        // std::monostate as input writes NULL, and every column must give it back as a value
        // IsNull accepts.
        EXPECT_TRUE(db::IsNull(RoundTrip(column, std::monostate{}))) << column;
    }
}

// These are the edges of NUMERIC(15,3), with twelve digits before the point. The currency column
// shows AsCurrency counts ten-thousandths: 0.001 gives 10 units, and 999999999999.999 gives
// 9999999999999990.
TEST_F(QueryTest, NumericExtremesAreExact) {
    struct {
        const char* text;
        int64_t currency;
    } cases[] = {{"999999999999.999", 9999999999999990},
                 {"-999999999999.999", -9999999999999990},
                 {"0.001", 10},
                 {"-0.001", -10},
                 {"0.000", 0}};
    for (const auto& c : cases) {
        db::Decimal d = db::Decimal::Parse(c.text);
        EXPECT_EQ(RoundTrip("N", d), db::Value(d)) << c.text;
        // key_ still names the row RoundTrip just wrote, so this re-reads it to check text,
        // currency and scale.
        db::Query q(*conn_);
        q.SetSQL("SELECT N FROM V WHERE K = :K");
        q.ParamByName("K").AsInteger(key_);
        q.Open();
        // The text keeps all three decimals, even for zero ("0.000").
        EXPECT_EQ(q.Fields(0).AsString(), c.text);
        EXPECT_EQ(q.Fields(0).AsCurrency().units, c.currency) << c.text;
        EXPECT_EQ(q.Fields(0).Scale(), 3);
        // and back in as a Currency
        db::Query u(*conn_);
        u.SetSQL("UPDATE V SET N = :N WHERE K = :K");
        // Writes the currency form back into the same row. The re-read must equal the original
        // Decimal, so the round trip through Currency loses nothing at scale 3.
        u.ParamByName("N").AsCurrency(db::Currency{c.currency});
        u.ParamByName("K").AsInteger(key_);
        u.ExecSQL();
        EXPECT_EQ(u.RowsAffected(), 1);
        // Close then Open runs the SELECT again with the K already bound.
        q.Close();
        q.Open();
        EXPECT_EQ(q.Fields(0).AsDecimal(), d) << c.text;
    }
    db::Value null = RoundTrip("N", std::monostate{});
    EXPECT_TRUE(db::IsNull(null));
}

TEST_F(QueryTest, RepeatedNamesLiteralsAndComments) {
    db::Query q(*conn_);
    // :X, :x, the literal and both comment styles are all present. Names match without regard to
    // case, and text inside quotes or comments is skipped. So X is the only parameter, used three
    // times.
    q.SetSQL("INSERT INTO V (K, I, B, S) VALUES (:X, :X, :x, ':X --/*:Y*/') -- :Y\n");
    ASSERT_EQ(q.Params().size(), 1u);
    // A lowercase lookup finds the parameter named X.
    q.ParamByName("x").AsInteger(9);
    q.ExecSQL();
    // The new text uses the same name, so no bind is needed before Open.
    q.SetSQL("SELECT K, I, B, S FROM V /* :Z */ WHERE K = :X AND S = ':X --/*:Y*/'");
    ASSERT_EQ(q.Params().size(), 1u);  // still one name
    EXPECT_EQ(std::get<int32_t>(q.ParamByName("X").Value()), 9);  // value kept across SetSQL
    q.Open();
    ASSERT_FALSE(q.Eof());
    // FieldByName also ignores case.
    EXPECT_EQ(q.FieldByName("k").AsInteger(), 9);
    EXPECT_EQ(q.FieldByName("I").AsInteger(), 9);
    EXPECT_EQ(q.FieldByName("B").AsLargeInt(), 9);
    EXPECT_EQ(q.FieldByName("S").AsString(), ":X --/*:Y*/");
    // An unknown field or parameter name throws rather than returning an empty item.
    EXPECT_THROW(q.FieldByName("NOPE"), db::Error);
    EXPECT_THROW(q.ParamByName("NOPE"), db::Error);
}

TEST_F(QueryTest, ExecuteBlockTakesOnlyItsInputList) {
    db::Query q(*conn_);
    // Only :K and :S in the input list become parameters. :K, :X and :S in the body stay as the
    // block's own variables. X = K * 2, so row 2 gets I = 4.
    q.SetSQL("EXECUTE BLOCK (K INTEGER = :K, S VARCHAR(20) = :S) AS "
             "DECLARE X INTEGER; BEGIN X = :K * 2; INSERT INTO V (K, I, S) VALUES (:K, :X, :S); END");
    ASSERT_EQ(q.Params().size(), 2u);
    for (int k = 1; k <= 2; ++k) {
        q.ParamByName("K").AsInteger(k);
        q.ParamByName("S").AsString("s" + std::to_string(k));
        q.ExecSQL();
    }
    // CountFromOutside uses another connection, so 2 shows that each ExecSQL committed on its own.
    EXPECT_EQ(CountFromOutside("V"), 2);
    q.SetSQL("SELECT I, S FROM V WHERE K = 2");
    q.Open();
    EXPECT_EQ(q.Fields(0).AsInteger(), 4);
    EXPECT_EQ(q.Fields(1).AsString(), "s2");
}

TEST_F(QueryTest, AccentedTextRoundTripsAsLatin1) {
    const std::string text = "A\xC3\xA7\xC3\xA3o Farmac\xC3\xAAutica \xC3\xBF";  // "Ação Farmacêutica ÿ"
    // The connection character set is ISO8859_1, as OpensAndCloses shows. UTF-8 text from the
    // caller is stored as one byte per character.
    EXPECT_EQ(RoundTrip("S", text), db::Value(text));
    db::Query q(*conn_);
    q.SetSQL("SELECT CHAR_LENGTH(S), OCTET_LENGTH(S), S = 'A\xC3\xA7\xC3\xA3o Farmac\xC3\xAAutica \xC3\xBF' "
             "FROM V WHERE K = :K");
    q.ParamByName("K").AsInteger(key_);
    q.Open();
    EXPECT_EQ(q.Fields(0).AsInteger(), 19);  // one byte per character on the server
    EXPECT_EQ(q.Fields(1).AsInteger(), 19);
    // The literal in the SQL text compares equal, so statement text is converted the same way as
    // parameters. The Boolean result reads as 1 through AsInteger.
    EXPECT_EQ(q.Fields(2).AsInteger(), 1);
    EXPECT_EQ(q.Fields(2).Type(), db::FieldType::Boolean);
}

TEST_F(QueryTest, ColumnsOfOtherCharacterSetsArriveAsUtf8) {
    // UTF8 and NONE columns come back as the same UTF-8 text. The OCTETS column is typed Blob and
    // gives its raw bytes. A text blob cast arrives as a String.
    conn_->ExecSQL("CREATE TABLE W (U VARCHAR(10) CHARACTER SET UTF8, N VARCHAR(10) CHARACTER SET NONE, "
                   "O VARCHAR(4) CHARACTER SET OCTETS)");
    const std::string text = "p\xC3\xA3o";  // "pão"
    db::Query q(*conn_);
    q.SetSQL("INSERT INTO W (U, N, O) VALUES (:T, :T, x'01FF')");
    q.ParamByName("T").AsString(text);
    q.ExecSQL();
    q.SetSQL("SELECT U, N, O, CAST(U AS BLOB SUB_TYPE TEXT) FROM W");
    q.Open();
    EXPECT_EQ(q.Fields(0).AsString(), text);
    // Size is the declared length of 10, not a byte count.
    EXPECT_EQ(q.Fields(0).Size(), 10);
    EXPECT_EQ(q.Fields(1).AsString(), text);
    EXPECT_EQ(q.Fields(2).Type(), db::FieldType::Blob);
    EXPECT_EQ(q.Fields(2).AsString(), std::string("\x01\xFF", 2));
    EXPECT_EQ(q.Fields(3).Type(), db::FieldType::String);
    EXPECT_EQ(q.Fields(3).AsString(), text);
}

TEST_F(QueryTest, CharacterOutsideLatin1IsRefusedAndNothingWritten) {
    db::Query q(*conn_);
    q.SetSQL("INSERT INTO V (K, S) VALUES (1, :S)");
    // This character has no ISO8859_1 form, so the statement fails. The error names the character
    // set, no automatic transaction stays active, and no row reaches the table.
    q.ParamByName("S").AsString("5 \xE2\x82\xAC");  // euro sign
    try {
        q.ExecSQL();
        FAIL() << "no error";
    } catch (const db::Error& e) {
        EXPECT_NE(std::string(e.what()).find("ISO8859_1"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(conn_->DefaultTransaction().Active());
    EXPECT_EQ(CountFromOutside("V"), 0);
}

TEST_F(QueryTest, TooWideValueGivesTheServersTextAndChangesNothing) {
    conn_->ExecSQL("INSERT INTO V (K, S) VALUES (1, 'a')");
    conn_->ExecSQL("INSERT INTO V (K, S) VALUES (2, '12345678901234567890')");
    db::Query q(*conn_);
    // The statement updates both rows, but appending 'x' overflows row 2's twenty characters. The
    // count that follows shows row 1 still holds 'a' with I NULL, so the whole statement was
    // undone.
    q.SetSQL("UPDATE V SET S = S || 'x', I = :I");
    q.ParamByName("I").AsInteger(1);
    try {
        q.ExecSQL();
        FAIL() << "no error";
    } catch (const db::Error& e) {
        EXPECT_NE(std::string(e.what()).find("string right truncation"), std::string::npos) << e.what();
        EXPECT_NE(e.gdscode(), 0);
    }
    q.SetSQL("SELECT COUNT(*) FROM V WHERE S = 'a' AND I IS NULL");
    q.Open();
    EXPECT_EQ(q.Fields(0).AsInteger(), 1);

    q.SetSQL("INSERT INTO V (K, I) VALUES (3, :I)");
    // 2^40 does not fit column I, which is INTEGER. The insert fails and the outside count stays
    // at the two earlier rows.
    q.ParamByName("I").AsLargeInt(int64_t{1} << 40);
    EXPECT_THROW(q.ExecSQL(), db::Error);
    EXPECT_EQ(CountFromOutside("V"), 2);
}

TEST_F(QueryTest, FieldsDescribeTheirColumns) {
    db::Query q(*conn_);
    // Schema inserts no rows, so the query is open and already at Eof. Its fields still describe
    // the columns: Size is the declared length and Scale is 3 for N.
    q.SetSQL("SELECT K, S, C, N, D, F, B FROM V");
    q.Open();
    EXPECT_TRUE(q.Active());
    EXPECT_TRUE(q.Eof());
    ASSERT_EQ(q.FieldCount(), 7u);
    EXPECT_EQ(q.Fields(1).Size(), 20);
    EXPECT_EQ(q.Fields(2).Size(), 5);
    EXPECT_EQ(q.Fields(3).Scale(), 3);
    EXPECT_EQ(q.Fields(3).Type(), db::FieldType::Decimal);
    EXPECT_EQ(q.Fields(6).Type(), db::FieldType::LargeInt);
    EXPECT_TRUE(q.Fields(0).IsNull());
    // On an empty result, fields read as NULL and convert to zero or empty text.
    EXPECT_EQ(q.Fields(0).AsInteger(), 0);  // NULL reads as 0 / ""
    EXPECT_EQ(q.Fields(1).AsString(), "");
}

TEST_F(QueryTest, PreparedFieldsNameTheTableColumnBehindThem) {
    db::Query q(*conn_);
    q.SetSQL("SELECT S AS APELIDO, CURRENT_TIMESTAMP AS AGORA, K + 1 AS K, V.N FROM V");
    // Prepare alone fills the field list without running the statement.
    q.Prepare();
    ASSERT_EQ(q.FieldCount(), 4u);
    struct Want {
        const char* name;
        const char* relation;
        const char* column;
    } want[] = {{"APELIDO", "V", "S"}, {"AGORA", "", ""}, {"K", "", ""}, {"N", "V", "N"}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(q.Fields(i).Name(), want[i].name);
        EXPECT_EQ(q.Fields(i).Origin().relation, want[i].relation);
        EXPECT_EQ(q.Fields(i).Origin().column, want[i].column);
    }
}

TEST_F(QueryTest, ServerErrorsPassUnchanged) {
    db::Query q(*conn_);
    q.SetSQL("SELECT * FROM NO_SUCH_TABLE");
    try {
        q.Open();
        FAIL() << "no error";
    } catch (const db::Error& e) {
        // The server's message lines are joined by newlines and passed on unchanged. sqlcode
        // carries the SQL error code. The failed Open leaves no automatic transaction active.
        EXPECT_EQ(std::string(e.what()),
                  "Dynamic SQL Error\nSQL error code = -204\nTable unknown\nNO_SUCH_TABLE\n"
                  "At line 1, column 15");
        EXPECT_EQ(e.sqlcode(), -204);
    }
    EXPECT_FALSE(conn_->DefaultTransaction().Active());
}

TEST_F(QueryTest, IteratesRowsAndReturningClause) {
    db::Query q(*conn_);
    // With RETURNING, each insert opens as a one-row cursor. Next moves it to Eof, and Close ends
    // it before the next Open with a new K.
    q.SetSQL("INSERT INTO V (K, I) VALUES (:K, :K * 10) RETURNING K, I");
    for (int k = 1; k <= 3; ++k) {
        q.ParamByName("K").AsInteger(k);
        q.Open();
        ASSERT_FALSE(q.Eof());
        EXPECT_EQ(q.FieldByName("I").AsInteger(), k * 10);
        q.Next();
        EXPECT_TRUE(q.Eof());
        q.Close();
    }
    q.SetSQL("SELECT K FROM V ORDER BY K");
    q.Open();
    std::vector<int> keys;
    // Fields read the current row; Next advances until Eof.
    for (; !q.Eof(); q.Next()) keys.push_back(q.Fields(0).AsInteger());
    EXPECT_EQ(keys, (std::vector<int>{1, 2, 3}));
}

}  // namespace
