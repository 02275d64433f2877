// The checks of the installation and the removal, and the operations they rest on, run
// under a stand-in dialog in a folder without a store database.

#include <gtest/gtest.h>

#include "FakeDialog.h"
#include "TestFolder.h"
#include "setup/TForm1Procedures.h"

using setup::TForm1Procedures;
using setup_test::FakeDialog;
using setup_test::TestFolder;

namespace {

// kCnpjA, kCnpjB and kCnpjC each hold fourteen digits once punctuation is dropped; k13 holds
// thirteen and so trips the length checks.
const std::string kCnpjA = "11.222.333/0001-81";
const std::string kCnpjB = "22333444000190";
const std::string kCnpjC = "33.444.555/0001-02";
const std::string k13 = "1122233300018";
// The title caption shown while a run is busy.
const std::string kBusy = "Realizando integração norva, por favor aguarde...";

}  // namespace

TEST(ExtraiNumero, KeepsTheAsciiDigitsInOrder) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"11.222.333/0001-81", "11222333000181"},
        {"abc./- ", ""},
        {"١٢٣ ４５", ""},  // Arabic-Indic and full-width digits are no digits here
        {"a1b2c3", "123"},
        {"00012", "00012"},
    };
    // Only ASCII 0-9 survive, in their order, and leading zeros are kept; "a1b2c3" gives "123".
    for (const auto& [text, digits] : cases) EXPECT_EQ(TForm1Procedures::ExtraiNumero(text), digits) << text;
}

TEST(GetLocalIP, GivesOneDottedAddressOrNothing) {
    // With an empty separator a single address comes back; with ";" all of them come back. The
    // full list must start with that single address, which holds trivially when the machine
    // reports none.
    const std::string ip = TForm1Procedures::GetLocalIP("");
    if (!ip.empty()) {
        EXPECT_TRUE(ip.find_first_not_of("0123456789.") == std::string::npos) << ip;
    }
    const std::string all = TForm1Procedures::GetLocalIP(";");
    EXPECT_EQ(all.substr(0, ip.size()), ip);
}

// One rejected input: the boxes to fill and the single message the run must show.
struct CheckCase {
    const char* what;
    std::map<std::string, std::string> texts;
    std::string message;
};

class InstallChecks : public ::testing::TestWithParam<CheckCase> {};

// Each case fills the boxes so that the earlier checks pass and one fails. The run must then show
// only that message and no error box, and launch nothing. It must also collect no rows and extract
// nothing, leaving only the file WritePasswords wrote. It ends idle after a single busy phase.
TEST_P(InstallChecks, ShowTheFirstFailingCheckAndStop) {
    TestFolder folder;
    folder.WritePasswords();
    FakeDialog dialog;
    for (const auto& [box, text] : GetParam().texts) dialog.texts[box] = text;
    TForm1Procedures procs(dialog, folder.Path());

    procs.btnConfigurarClick();

    EXPECT_EQ(dialog.messages, std::vector<std::string>{GetParam().message});
    EXPECT_TRUE(dialog.errors.empty());
    EXPECT_EQ(dialog.captions["lbTitulo"], kBusy);
    EXPECT_TRUE(dialog.launches.empty());
    EXPECT_TRUE(procs.FDMemTable().empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1) << "nothing may be extracted";
    EXPECT_EQ(dialog.Events("busy").size(), 1u);
    EXPECT_EQ(dialog.events.back(), "idle");
}

INSTANTIATE_TEST_SUITE_P(
    Messages, InstallChecks,
    ::testing::Values(
        CheckCase{"MatrizEmpty", {{"edtMatriz", "abc"}}, "CNPJ DA MATRIZ/CENTRAL NÃO PREENCHIDO!!!"},
        CheckCase{"MatrizShort", {{"edtMatriz", k13}}, "CNPJ DA MATRIZ/CENTRAL INCORRETO!!!"},
        CheckCase{"Filial2Empty",
                  {{"edtMatriz", kCnpjA}, {"edtFilial3", kCnpjB}},
                  "PELO MENOS O CNPJ DE UMA FILIAL DEVE SER PREENCHIDO PARA REALIZAR A CONFIGURAÇÃO!!!"},
        CheckCase{"Filial2Short", {{"edtMatriz", kCnpjA}, {"edtFilial2", k13}}, "CNPJ FILIAL CÓDIGO 2 INCORRETO!!!"},
        CheckCase{"Filial3Short",
                  {{"edtMatriz", kCnpjA}, {"edtFilial2", kCnpjB}, {"edtFilial3", k13}},
                  "CNPJ FILIAL CÓDIGO 3 INCORRETO!!! POR FAVOR CONFIRA!!!"},
        CheckCase{"Filial7Short",
                  {{"edtMatriz", kCnpjA}, {"edtFilial2", kCnpjB}, {"edtFilial7", "1"}},
                  "CNPJ FILIAL CÓDIGO 7 INCORRETO!!! POR FAVOR CONFIRA!!!"},
        CheckCase{"Filial10Short",
                  {{"edtMatriz", kCnpjA}, {"edtFilial2", kCnpjB}, {"edtFilial10", k13}},
                  "CNPJ FILIAL CÓDIGO 10 INCORRETO!!! POR FAVOR CONFIRA!!!"},
        // Letters and punctuation alone count as an empty box: no length check.
        CheckCase{"IpEmpty",
                  {{"edtMatriz", kCnpjA}, {"edtFilial2", kCnpjB}, {"edtFilial4", "abc./-"}},
                  "O IP DO SERVIDOR NÃO PODE SER EM BRANCO!!!"},
        CheckCase{"MatrizRepeatedInBox7",
                  {{"edtMatriz", kCnpjA}, {"edtFilial2", kCnpjB}, {"edtFilial7", "11222333000181"},
                   {"edtIPServidor", " "}},
                  "PARA CONFIGURAR A INTEGRAÇÃO DE ESTOQUE NÃO PODE HAVER NENHUM CNPJ REPETIDO"},
        CheckCase{"BranchesRepeated",
                  {{"edtMatriz", kCnpjA}, {"edtFilial2", kCnpjB}, {"edtFilial5", "22.333.444/0001-90"},
                   {"edtIPServidor", "10.0.0.1"}},
                  "PARA CONFIGURAR A INTEGRAÇÃO DE ESTOQUE NÃO PODE HAVER NENHUM CNPJ REPETIDO"},
        CheckCase{"AddressEqualsACnpj",
                  {{"edtMatriz", kCnpjA}, {"edtFilial2", kCnpjB}, {"edtFilial3", kCnpjC},
                   {"edtIPServidor", "33444555000102"}},
                  "PARA CONFIGURAR A INTEGRAÇÃO DE ESTOQUE NÃO PODE HAVER NENHUM CNPJ REPETIDO"}),
    [](const auto& info) { return std::string(info.param.what); });

// The head office box holds fifteen digits, one more than kCnpjA, and still passes. The stored
// number is its first fourteen digits, and two rows are collected, one for the head office and one
// for box 2.
TEST(InstallChecks, PassWithFifteenDigitsAndStopAtTheMissingArchiveOrDatabase) {
    // Every check passes; with no store database the run ends in an error box after them.
    TestFolder folder;
    folder.WritePasswords();
    FakeDialog dialog;
    dialog.texts["edtMatriz"] = "112223330001810";
    dialog.texts["edtFilial2"] = kCnpjB;
    dialog.texts["edtIPServidor"] = "10.0.0.1";
    TForm1Procedures procs(dialog, folder.Path());
    procs.btnConfigurarClick();
    EXPECT_TRUE(dialog.messages.empty());
    ASSERT_EQ(procs.FDMemTable().size(), 2u);
    EXPECT_EQ(procs.FDMemTable()[0].CNPJ, "11222333000181");
    EXPECT_EQ(dialog.errors.size(), 1u);
}

// A head office box with no digits stops the removal before any caption changes or anything is
// launched.
TEST(RemovalChecks, NoDigitsInTheHeadOfficeBox) {
    TestFolder folder;
    FakeDialog dialog;
    dialog.texts["edtMatriz"] = "CNPJ ./-";
    TForm1Procedures procs(dialog, folder.Path());
    procs.btnRemoverIntegracaoClick();
    EXPECT_EQ(dialog.messages,
              std::vector<std::string>{
                  "É NECESSÁRIO PREENCHER O CNPJ DA MATRIZ PARA REMOVER OS SERVIÇOS E INTEGRAÇÃO!!!"});
    EXPECT_EQ(dialog.Events("caption").size(), 0u);
    EXPECT_TRUE(dialog.launches.empty());
}

TEST(Runs, AClickDuringARunIsIgnored) {
    TestFolder folder;
    folder.WritePasswords();
    struct Reentering : FakeDialog {
        TForm1Procedures* procs = nullptr;
        int clicks = 0;
        // During the first message pump of the run, this clicks all three buttons. The run guard
        // must ignore them, so only one busy phase and one message appear, and the run ends with
        // nothing busy.
        void ProcessMessages() override {
            FakeDialog::ProcessMessages();
            if (clicks++ == 0) {
                procs->btnConfigurarClick();
                procs->btnRemoverIntegracaoClick();
                procs->btnTesteConnMatrizClick();
            }
        }
    } reentering;
    reentering.texts["edtMatriz"] = "abc";
    TForm1Procedures guarded(reentering, folder.Path());
    reentering.procs = &guarded;
    guarded.btnConfigurarClick();
    EXPECT_EQ(reentering.messages, std::vector<std::string>{"CNPJ DA MATRIZ/CENTRAL NÃO PREENCHIDO!!!"});
    EXPECT_EQ(reentering.Events("busy").size(), 1u);
    EXPECT_FALSE(guarded.Running());
    EXPECT_FALSE(reentering.busyNow);
}
