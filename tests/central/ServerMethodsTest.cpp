// The server module over the wire: the six providers, the three server methods and the
// connection set-up, against a running StockHub service and its central database.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "HubProcess.h"
#include "platform/db/Query.h"
#include "platform/rpc/DataSetProvider.h"
#include "platform/rpc/Error.h"

namespace fs = std::filesystem;
using hubtest::HubProcess;
using hubtest::Session;

namespace {

// Drives the central StockHub service through its RPC providers and server methods, each test
// against its own freshly started process whose central database the fixture seeds with active
// stores 1, 2 and 3. Helpers run SQL straight on that database to arrange rows and check results,
// while Session objects connect over the wire to open provider datasets or call methods. LogRow
// inserts stock-log rows with chosen sequence numbers and raises the generator so later
// server-numbered rows don't collide. Cases cover field lists and types, watermarks,
// all-or-nothing applies, refused conflicting updates, fetch paging, refused client SQL, the log
// file and reconnects.
class ServerMethodsTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub_ = std::make_unique<HubProcess>();
        hub_->Start();
        // CNPJ is thirteen zeros followed by the code, so store 2 gets the 14-character
        // '00000000000002'.
        for (int code : {1, 2, 3})
            Exec("INSERT INTO FILIAIS (CODIGO, CNPJ, ATIVA) VALUES (" + std::to_string(code) + ", '0000000000000" +
                 std::to_string(code) + "', 'Y')");
    }

    // Every SQL helper works on the central database the running service uses, bypassing the RPC
    // layer.
    const db::ConnectionParams& Db() { return hub_->Central().Params(); }
    void Exec(const std::string& sql) { hubtest::Exec(Db(), sql); }
    int64_t Scalar(const std::string& sql) { return hubtest::Scalar(Db(), sql); }
    Session NewSession() { return Session(hub_->Connect()); }

    // A log row as the central server would hold it, with the number given; the generator
    // is moved along, as the server's own numbering would have left it.
    void LogRow(int64_t seq, int store, const std::string& product, const std::string& stock, int64_t origin = 1) {
        // SEQUENCIAL is set explicitly; stock goes into the SQL unquoted, so callers must pass a
        // numeric literal such as "1.000".
        Exec("INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIAL, SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, "
             "ESTOQUEATUAL) VALUES (" +
             std::to_string(seq) + ", " + std::to_string(origin) + ", " + std::to_string(store) + ", '" + product +
             "', " + stock + ")");
        // GEN_ID with increment 0 reads the generator without moving it; the generator is only
        // ever raised, so rows added as 5 then 2 leave it at 5.
        if (seq > Scalar("SELECT GEN_ID(GEN_RPL_LOGESTOQUE_REC_ID, 0) FROM RDB$DATABASE"))
            Exec("SET GENERATOR GEN_RPL_LOGESTOQUE_REC_ID TO " + std::to_string(seq));
    }

    // Returns SendLog's result, which the tests expect to be 0 when every row applies and 1 when
    // one row fails; errors, when given, receives the messages.
    int Send(Session& s, int store, const std::vector<std::pair<std::string, std::string>>& rows,
             int64_t firstOrigin, std::vector<std::string>* errors = nullptr) {
        return s.SendLog(store, rows, firstOrigin, errors);
    }

    // A separate service process per test, released with the fixture.
    std::unique_ptr<HubProcess> hub_;
};

// Keeps the dataset's field order, so comparing against a list also checks column order.
std::vector<std::string> FieldNames(rpc::ClientDataSet& cds) {
    std::vector<std::string> names;
    for (size_t i = 0; i < cds.FieldCount(); ++i) names.push_back(cds.Fields(i).FieldName());
    return names;
}

TEST_F(ServerMethodsTest, IndiceGivesTheWatermarkAsText) {
    Exec("UPDATE FILIAIS SET RPL_INDICEESTOQUE = 17 WHERE CODIGO = 3");
    Session s = NewSession();
    // Store 2 was never given a watermark and reads "0", store 3 reads the 17 set above, and store
    // 9 doesn't exist and yields no row.
    struct Case {
        int code;
        bool row;
        std::string watermark;
    } cases[] = {{2, true, "0"}, {3, true, "17"}, {9, false, ""}};
    auto cds = s.DataSet("DPIndice");
    // The parameter is created once and reused; closing before each change makes Open fetch again
    // with the new value.
    cds->Params().CreateParam("CODIGO");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        cds->Close();
        cds->Params().ParamByName("CODIGO").AsInteger(c.code);
        cds->Open();
        EXPECT_EQ(FieldNames(*cds), (std::vector<std::string>{"CODIGO", "RPL_INDICEESTOQUE"}));
        // The watermark arrives as a string field even though the column holds a number.
        EXPECT_EQ(cds->FieldByName("RPL_INDICEESTOQUE").DataType(), db::FieldType::String);
        ASSERT_EQ(cds->IsEmpty(), !c.row);
        if (c.row) {
            EXPECT_EQ(cds->FieldByName("RPL_INDICEESTOQUE").AsString(), c.watermark);
        }
    }
}

TEST_F(ServerMethodsTest, LogEstoqueRecOffersItsFieldsOnAnEmptyLogAndNumbersTheRows) {
    Session s = NewSession();
    auto cds = s.DataSet("DPLogEstoqueRec");
    cds->Open();
    // An empty log still yields the field definitions, and SEQUENCIAL is not among them.
    EXPECT_TRUE(cds->IsEmpty());
    EXPECT_EQ(FieldNames(*cds),
              (std::vector<std::string>{"SEQUENCIALLOJAORIGEM", "CODIGOLOJA", "CODIGOPRODUTO", "ESTOQUEATUAL"}));
    cds->Close();

    // Three rows for store 2 with origin numbers from 11; P1 appears twice, so its later value
    // 4.000 must be the one left in ESTOQUEFILIAIS.
    ASSERT_EQ(Send(s, 2, {{"P1", "5.000"}, {"P2", "1.250"}, {"P1", "4.000"}}, 11), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC"), 3);
    // MIN*10+MAX checks both ends in one number: sequences 1 to 3 give 1*10+3 = 13.
    EXPECT_EQ(Scalar("SELECT MIN(SEQUENCIAL) * 10 + MAX(SEQUENCIAL) FROM RPL_LOGESTOQUE_REC"), 13);
    // With firstOrigin 11 and three rows the last origin number is 13, which the store's watermark
    // must equal.
    EXPECT_EQ(Scalar("SELECT RPL_INDICEESTOQUE FROM FILIAIS WHERE CODIGO = 2"), 13);
    // Multiplying by 1000 turns 4.000 into the integer 4000 that Scalar can return.
    EXPECT_EQ(Scalar("SELECT ESTOQUEATUAL * 1000 FROM ESTOQUEFILIAIS WHERE CODIGOLOJA = 2 AND CODIGOPRODUTO = 'P1'"),
              4000);

    // With rows in the log it still returns at most one.
    cds->Open();
    EXPECT_EQ(cds->RecordCount(), 1u);
}

TEST_F(ServerMethodsTest, ApplyWithOneFailingRowStoresNone) {
    Session s = NewSession();
    // Baseline: one log row, one stock row and watermark 100.
    ASSERT_EQ(Send(s, 2, {{"P0", "1.000"}}, 100), 0);
    std::vector<std::pair<std::string, std::string>> rows;
    // Row 30 of 50 gets the product "<null>", the one row expected to be refused, with an error
    // naming CODIGOPRODUTO.
    for (int i = 1; i <= 50; ++i) rows.push_back({i == 30 ? "<null>" : "P" + std::to_string(i), "2.000"});
    std::vector<std::string> errors;
    EXPECT_EQ(Send(s, 2, rows, 101, &errors), 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("CODIGOPRODUTO"), std::string::npos) << errors[0];
    // The baseline counts and watermark are unchanged, so the 49 good rows were rolled back along
    // with the bad one.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RPL_LOGESTOQUE_REC"), 1);
    EXPECT_EQ(Scalar("SELECT RPL_INDICEESTOQUE FROM FILIAIS WHERE CODIGO = 2"), 100);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM ESTOQUEFILIAIS"), 1);
}

TEST_F(ServerMethodsTest, FiliaisStampsTheServerTimeAndRefusesAChangedRow) {
    Session s = NewSession();
    auto cds = s.DataSet("DPFiliais");
    cds->Params().CreateParam("CODIGO").AsInteger(2);
    cds->Open();
    EXPECT_EQ(FieldNames(*cds), (std::vector<std::string>{"CODIGO", "DATAHORA", "RPL_ULTIMAATUALIZACAO"}));
    ASSERT_EQ(cds->RecordCount(), 1u);
    // DATAHORA holds the server's clock; only the year is compared, leaving room for skew between
    // server and test.
    db::DateTime now = cds->FieldByName("DATAHORA").AsDateTime();
    EXPECT_EQ(now.year, db::DateTime::Now().year);
    cds->Edit();
    cds->FieldByName("RPL_ULTIMAATUALIZACAO").AsDateTime(now);
    // Writing the server time back into an unchanged row, with no errors allowed, must apply.
    cds->Post();
    ASSERT_EQ(cds->ApplyUpdates(0), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM FILIAIS WHERE CODIGO = 2 AND RPL_ULTIMAATUALIZACAO IS NOT NULL"), 1);

    // Another writer changes the row between the read and the stamp.
    cds->Close();
    cds->Open();
    // This direct update between Open and ApplyUpdates makes the row differ from what was read, so
    // the apply must be refused with RecordChanged and the 2020 value kept.
    Exec("UPDATE FILIAIS SET RPL_ULTIMAATUALIZACAO = '2020-01-01 10:00:00' WHERE CODIGO = 2");
    std::vector<std::string> errors;
    // The handler only records each message, so the test can check that exactly RecordChanged was
    // reported.
    cds->OnReconcileError = [&](rpc::ClientDataSet&, const rpc::ReconcileError& E, rpc::UpdateKind,
                                rpc::ReconcileAction&) { errors.push_back(E.what()); };
    cds->Edit();
    cds->FieldByName("RPL_ULTIMAATUALIZACAO").AsDateTime(cds->FieldByName("DATAHORA").AsDateTime());
    cds->Post();
    EXPECT_EQ(cds->ApplyUpdates(0), 1);
    EXPECT_EQ(errors, (std::vector<std::string>{rpc::RecordChanged}));
    EXPECT_EQ(Scalar("SELECT EXTRACT(YEAR FROM RPL_ULTIMAATUALIZACAO) FROM FILIAIS WHERE CODIGO = 2"), 2020);
}

TEST_F(ServerMethodsTest, CadFiliaisGivesEveryColumnInTableOrder) {
    Session s = NewSession();
    auto cds = s.DataSet("DPCadFiliais");
    cds->Open();
    // All three seeded stores come back, with every column in table order.
    EXPECT_EQ(cds->RecordCount(), 3u);
    EXPECT_EQ(FieldNames(*cds),
              (std::vector<std::string>{"CODIGO", "CNPJ", "INSCRICAOESTADUAL", "INSCRICAOMUNICIPAL", "RAZAOSOCIAL",
                                        "NOMEFANTASIA", "ENDERECO", "NUMERO", "COMPLEMENTO", "BAIRRO", "CODIGOCIDADE",
                                        "CODIGOESTADO", "CEP", "EMAIL", "TELEFONE", "RPL_INDICEESTOQUE",
                                        "RPL_ULTIMAATUALIZACAO", "ATIVA"}));
}

TEST_F(ServerMethodsTest, CadLogEstoqueRecGivesOtherStoresRowsInAscendingOrder) {
    // Numbers stored out of order, and one row without a store (only possible with the
    // central trigger switched off).
    LogRow(5, 3, "A", "1.000");
    // Numbers go in as 5, 2, 7, 9; row 7 is store 2's own and must be left out for the asking
    // store 2.
    LogRow(2, 3, "B", "2.000");
    LogRow(7, 2, "A", "3.000");
    LogRow(9, 1, "C", "4.500");
    // With the trigger off, row 4 goes in without CODIGOLOJA; the trigger is turned back on before
    // the session starts, and row 4 must not be returned.
    Exec("ALTER TRIGGER TRIG_RPL_LOGESTOQUE_REC_AI INACTIVE");
    Exec("INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIAL, CODIGOPRODUTO, ESTOQUEATUAL) VALUES (4, 'X', 1)");
    Exec("ALTER TRIGGER TRIG_RPL_LOGESTOQUE_REC_AI ACTIVE");

    Session s = NewSession();
    auto cds = s.DataSet("DPCadLogEstoqueREC");
    // SEQUENCIAL is the watermark, sent as text, with "0" asking from the start; CODIGOLOJA is the
    // asking store.
    cds->Params().CreateParam("SEQUENCIAL").AsString("0");
    cds->Params().CreateParam("CODIGOLOJA").AsInteger(2);
    cds->Open();
    EXPECT_EQ(FieldNames(*cds), (std::vector<std::string>{"SEQUENCIAL", "SEQUENCIALLOJAORIGEM", "CODIGOLOJA",
                                                          "CODIGOPRODUTO", "ESTOQUEATUAL"}));
    std::vector<int64_t> seen;
    for (cds->First(); !cds->Eof(); cds->Next()) seen.push_back(cds->FieldByName("SEQUENCIAL").AsLargeInt());
    // Ascending despite insertion order, without 7 (store 2's own) and 4 (no store).
    EXPECT_EQ(seen, (std::vector<int64_t>{2, 5, 9}));

    // The horizon is the server's: a client cannot move it.
    cds->Close();
    // A HORIZONTE sent by the client is ignored: the count stays 3 and the provider still declares
    // only its two parameters.
    cds->Params().CreateParam("HORIZONTE").AsLargeInt(1);
    cds->Open();
    EXPECT_EQ(cds->RecordCount(), 3u);
    // Back to the two declared parameters before the next open.
    cds->Params().Clear();
    cds->Params().CreateParam("SEQUENCIAL").AsString("0");
    cds->Params().CreateParam("CODIGOLOJA").AsInteger(2);
    EXPECT_EQ(s.server.GetParams("DPCadLogEstoqueREC").size(), 2u);

    cds->Close();
    // With watermark "5" only numbers above it come back, which leaves just 9.
    cds->Params().ParamByName("SEQUENCIAL").AsString("5");
    cds->Open();
    ASSERT_EQ(cds->RecordCount(), 1u);
    EXPECT_EQ(cds->FieldByName("SEQUENCIAL").AsLargeInt(), 9);
    // 4.500 comes back as currency 4.5, so the decimals survive.
    EXPECT_EQ(cds->FieldByName("ESTOQUEATUAL").AsCurrency(), db::Currency::Parse("4.5"));
}

TEST_F(ServerMethodsTest, FetchOfExactlyOnePacketEndsWithAnEmptyOne) {
    // 500 rows for store 3 with SEQUENCIAL left to the database.
    Exec("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 500) DO BEGIN "
         "INSERT INTO RPL_LOGESTOQUE_REC (SEQUENCIALLOJAORIGEM, CODIGOLOJA, CODIGOPRODUTO, ESTOQUEATUAL) "
         "VALUES (:I, 3, 'P' || :I, 1); I = I + 1; END END");
    Session s = NewSession();
    rpc::GetRecordsRequest first;
    // A first request for exactly 500 rows gets a full packet that cannot yet tell it reached the
    // end, so Eof stays false.
    first.Count = 500;
    first.MetaData = true;
    first.Reset = true;
    first.Params = std::vector<rpc::ParamValue>{{"SEQUENCIAL", std::string("0")}, {"CODIGOLOJA", int32_t(2)}};
    rpc::DataPacket a = s.server.GetRecords("DPCadLogEstoqueREC", first);
    EXPECT_EQ(a.Rows.size(), 500u);
    EXPECT_FALSE(a.Eof);
    rpc::GetRecordsRequest next;
    next.Count = 500;
    // The follow-up asks for no metadata, so it is read with the first packet's fields, and must
    // come back empty with Eof set.
    rpc::DataPacket b = s.server.GetRecords("DPCadLogEstoqueREC", next, &a.Fields);
    EXPECT_EQ(b.Rows.size(), 0u);
    EXPECT_TRUE(b.Eof);
}

TEST_F(ServerMethodsTest, CargaInicialGivesTheNewestRowOfEachOtherStoreAndProduct) {
    // Store 1 asks; the newest row per other store and product is 3 (store 2, A), 7 (store 2, B),
    // 6 (store 3, A) and 4 (store 3, B); 5 is store 1's own, and 1 and 2 are superseded.
    LogRow(1, 2, "A", "1.000");
    LogRow(2, 3, "A", "2.000");
    LogRow(3, 2, "A", "3.000");
    LogRow(4, 3, "B", "4.000");
    LogRow(5, 1, "A", "5.000");
    LogRow(6, 3, "A", "6.000");
    LogRow(7, 2, "B", "7.000");
    Session s = NewSession();
    auto cds = s.DataSet("DPCargaInicial");
    cds->Params().CreateParam("CODIGOLOJA").AsInteger(1);
    cds->Open();
    std::vector<int64_t> seen;
    for (cds->First(); !cds->Eof(); cds->Next()) seen.push_back(cds->FieldByName("SEQUENCIAL").AsLargeInt());
    EXPECT_EQ(seen, (std::vector<int64_t>{3, 4, 6, 7}));
}

TEST_F(ServerMethodsTest, ServerMethods) {
    Session s = NewSession();
    // An empty string echoes as empty rather than as no value.
    EXPECT_EQ(s.server.CallMethod("EchoString", {""}).value(), "");
    EXPECT_EQ(s.server.CallMethod("EchoString", {"Ação"}).value(), "Ação");
    EXPECT_EQ(s.server.CallMethod("ReverseString", {"abc"}).value(), "cba");
    // A character of four bytes is not reversed byte by byte: the expected result is seven bytes
    // long against an input of five.
    EXPECT_EQ(s.server.CallMethod("ReverseString", {"x\xF0\x9F\x98\x80"}).value(), "\xED\xB8\x80\xED\xA0\xBDx");
    // LogErro returns no value; its effect is the line checked below in the monthly log file.
    EXPECT_FALSE(s.server.CallMethod("LogErro", {"falha na loja 3"}).has_value());

    std::time_t t = std::time(nullptr);
    char month[8];
    // Builds the MMYYYY suffix of the log file's name from the local clock.
    std::strftime(month, sizeof month, "%m%Y", std::localtime(&t));
    std::string log = hubtest::ReadFile(hub_->Folder() + "ZIRAVIVUZODIZ_" + month + ".LOG");
    ASSERT_GE(log.size(), 22u) << log;
    // From offset 19 on the file must hold exactly the separator, the message and CRLF, so it
    // contains a single entry.
    EXPECT_EQ(log.substr(19), " - falha na loja 3\r\n") << log;
}

TEST_F(ServerMethodsTest, BadParametersFailTheCallAndTheSessionGoesOn) {
    LogRow(1, 3, "A", "1.000");
    Session s = NewSession();
    auto cds = s.DataSet("DPCadLogEstoqueREC");
    // A watermark that is no number must fail the open with a conversion error.
    cds->Params().CreateParam("SEQUENCIAL").AsString("abc");
    cds->Params().CreateParam("CODIGOLOJA").AsInteger(2);
    try {
        cds->Open();
        ADD_FAILURE() << "a watermark that is no number was read";
    } catch (const rpc::Error& e) {
        EXPECT_NE(std::string(e.what()).find("conversion"), std::string::npos) << e.what();
    }
    // The same dataset opens again with a valid watermark, so the failure ended only that call.
    cds->Close();
    cds->Params().ParamByName("SEQUENCIAL").AsString("0");
    cds->Open();
    EXPECT_EQ(cds->RecordCount(), 1u);

    // SQL text from a client is refused.
    auto text = s.DataSet("DPCadFiliais");
    // Client-supplied SQL must be refused before it runs; the store count staying at 3 shows
    // nothing was deleted.
    text->CommandText = "DELETE FROM FILIAIS";
    try {
        text->Open();
        ADD_FAILURE();
    } catch (const rpc::Error& e) {
        EXPECT_EQ(std::string(e.what()), rpc::CommandTextRefused);
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM FILIAIS"), 3);

    // A provider that reads in the read-only transaction cannot write.
    auto indice = s.DataSet("DPIndice");
    indice->Params().CreateParam("CODIGO").AsInteger(2);
    indice->Open();
    indice->Edit();
    // Changing the key on a provider that reads in the read-only transaction must fail at apply
    // with a read-only error, and no store 8 may appear.
    indice->FieldByName("CODIGO").AsInteger(8);
    indice->Post();
    std::vector<std::string> errors;
    indice->OnReconcileError = [&](rpc::ClientDataSet&, const rpc::ReconcileError& E, rpc::UpdateKind,
                                   rpc::ReconcileAction&) { errors.push_back(E.what()); };
    EXPECT_EQ(indice->ApplyUpdates(0), 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("read-only"), std::string::npos) << errors[0];
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM FILIAIS WHERE CODIGO = 8"), 0);

    // An unknown provider name throws, and the echo after it shows the session is still usable.
    EXPECT_THROW(s.server.GetRecords("DPNenhum", {}), rpc::Error);
    EXPECT_EQ(s.server.CallMethod("EchoString", {"ainda"}).value(), "ainda");
}

TEST_F(ServerMethodsTest, ConnectionSettingsAreReadAgainAtEveryConnect) {
    // A second central database holding only store 7.
    testdb::TestDatabase other(testdb::Kind::Central);
    hubtest::Exec(other.Params(), "INSERT INTO FILIAIS (CODIGO) VALUES (7)");
    auto count = [](Session& s) {
        auto cds = s.DataSet("DPCadFiliais");
        cds->Open();
        return cds->RecordCount();
    };
    Session before = NewSession();
    EXPECT_EQ(count(before), 3u);
    // PointAt changes the settings; the existing session keeps its attachment, while a new session
    // reads them again and sees one row.
    hub_->PointAt(other.Path());
    EXPECT_EQ(count(before), 3u);  // a session keeps its attachment
    Session after = NewSession();
    EXPECT_EQ(count(after), 1u);
}

TEST_F(ServerMethodsTest, FailedConnectIsTriedAgainByTheNextCall) {
    auto env = testdb::Server();
    const std::string good = hubtest::ReadFile(hub_->Folder() + "ServidorCentral.ini");
    std::string bad = good;
    // Overwrites the real password's characters right after "Senha=" with "errada", leaving the
    // rest of the file as it was.
    bad.replace(bad.find("Senha=") + 6, env.password.size(), "errada");
    hubtest::WriteFile(hub_->Folder() + "ServidorCentral.ini", bad);

    Session s = NewSession();
    auto cds = s.DataSet("DPCadFiliais");
    try {
        cds->Open();
        ADD_FAILURE() << "connected with a wrong password";
    } catch (const rpc::Error& e) {
        EXPECT_NE(std::string(e.what()).find("password"), std::string::npos) << e.what();
    }
    // With the good file back, closing and reopening the same dataset connects, so the failed
    // connect is not remembered.
    hubtest::WriteFile(hub_->Folder() + "ServidorCentral.ini", good);
    cds->Close();
    cds->Open();
    EXPECT_EQ(cds->RecordCount(), 3u);
}

}  // namespace
