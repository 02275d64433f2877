// btnConfigurarClick: installs the integration on this server.

#include <charconv>
#include <stdexcept>

#include "setup/EmbeddedArchive.h"
#include "setup/FileUtil.h"
#include "setup/Resources.h"
#include "setup/SetupPlatform.h"
#include "setup/ServiceCommands.h"
#include "setup/TForm1Procedures.h"

namespace setup {
namespace {

// Edit box names indexed by store code minus one: code 1 is the head office box, and codes 2 to 10
// are the branch boxes.
const char* const kCnpjBoxes[10] = {"edtMatriz",  "edtFilial2", "edtFilial3", "edtFilial4",
                                    "edtFilial5", "edtFilial6", "edtFilial7", "edtFilial8",
                                    "edtFilial9", "edtFilial10"};

// The list holds store codes as decimal text; anything else is refused like the
// platform's text-to-integer conversion refuses it.
int StrToInt(const std::string& text) {
    int value = 0;
    // The end check refuses trailing text, so "12a" and " 12" throw while "12" gives 12; empty
    // text throws as well.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw std::runtime_error("'" + text + "' is not a valid integer value");
    return value;
}

}  // namespace

void TForm1Procedures::btnConfigurarClick() { RunProcedure(&TForm1Procedures::Instalar); }

// Checks run in this order and stop at the first failure with its own message: head office CNPJ
// present with at least 14 digits, branch 2 the same, branches 3 to 10 empty or at least 14
// digits, server IP filled, then no repeated CNPJ. Only a minimum length is enforced.
bool TForm1Procedures::ChecaEntradas() {
    const std::string matriz = ExtraiNumero(dialog_.Text("edtMatriz"));
    if (matriz.empty()) return dialog_.ShowMessage("CNPJ DA MATRIZ/CENTRAL NÃO PREENCHIDO!!!"), false;
    if (matriz.size() < 14) return dialog_.ShowMessage("CNPJ DA MATRIZ/CENTRAL INCORRETO!!!"), false;
    const std::string filial2 = ExtraiNumero(dialog_.Text("edtFilial2"));
    if (filial2.empty()) {
        dialog_.ShowMessage(
            "PELO MENOS O CNPJ DE UMA FILIAL DEVE SER PREENCHIDO PARA REALIZAR A CONFIGURAÇÃO!!!");
        return false;
    }
    if (filial2.size() < 14) return dialog_.ShowMessage("CNPJ FILIAL CÓDIGO 2 INCORRETO!!!"), false;
    for (int code = 3; code <= 10; ++code) {
        // kCnpjBoxes[code - 1]: code 3 reads "edtFilial3".
        const std::string digits = ExtraiNumero(dialog_.Text(kCnpjBoxes[code - 1]));
        if (!digits.empty() && digits.size() < 14) {
            dialog_.ShowMessage("CNPJ FILIAL CÓDIGO " + std::to_string(code) +
                                " INCORRETO!!! POR FAVOR CONFIRA!!!");
            return false;
        }
    }
    if (dialog_.Text("edtIPServidor").empty())
        return dialog_.ShowMessage("O IP DO SERVIDOR NÃO PODE SER EM BRANCO!!!"), false;
    if (CnpjRepetido()) {
        dialog_.ShowMessage("PARA CONFIGURAR A INTEGRAÇÃO DE ESTOQUE NÃO PODE HAVER NENHUM CNPJ REPETIDO");
        return false;
    }
    return true;
}

// Any non-empty edit box whose digits equal those of a different CNPJ box counts as a repeat;
// empty boxes are skipped, so two blank branches never clash.
bool TForm1Procedures::CnpjRepetido() {
    for (const std::string& box : dialog_.EditBoxes()) {
        const std::string digits = ExtraiNumero(dialog_.Text(box));
        if (digits.empty()) continue;
        for (const char* cnpjBox : kCnpjBoxes)
            if (box != cnpjBox && digits == ExtraiNumero(dialog_.Text(cnpjBox))) return true;
    }
    return false;
}

void TForm1Procedures::MontaListaLojas() {
    FDMemTable_.clear();
    for (int code = 1; code <= 10; ++code) {
        const std::string digits = ExtraiNumero(dialog_.Text(kCnpjBoxes[code - 1]));
        // Codes 1 and 2 always get a row, since ChecaEntradas has required them; codes 3 to 10 get
        // one only when filled. The CNPJ is cut to 14 digits, so a 15-digit entry keeps its first
        // 14.
        if (code > 2 && digits.empty()) continue;
        TLojaDigitada row;
        row.CODIGO = std::to_string(code);
        row.CNPJ = digits.substr(0, 14);
        row.ATIVA = "Y";
        FDMemTable_.push_back(std::move(row));
    }
}

// Reads the CNPJ from the query's current "cgc" row and finds the typed row holding it. With no
// open row or no match, codigo stays empty, StrToInt throws, and the procedure ends there.
int TForm1Procedures::CodigoDaLoja() {
    const std::string cgc = (FDQuery_.Active() && !FDQuery_.Eof())
                                ? ExtraiNumero(FDQuery_.FieldByName("cgc").AsString())
                                : std::string();
    std::string codigo;
    for (const TLojaDigitada& row : FDMemTable_)
        if (row.CNPJ == cgc) {
            codigo = row.CODIGO;
            break;
        }
    const int code = StrToInt(codigo);
    FDQuery_.Close();
    return code;
}

// Closes any open result so the query can take new SQL; each statement in this file follows the
// same Close, SetSQL, Conecta, ExecSQL order.
void TForm1Procedures::Executa(const std::string& sql) {
    FDQuery_.Close();
    FDQuery_.SetSQL(sql);
    Conecta();
    FDQuery_.ExecSQL();
}

// Empties the branch table and both stock log tables of whichever database PreparaConexao last
// selected.
void TForm1Procedures::LimpaTabelas() {
    Executa("delete from filiais");
    Executa("delete from rpl_logestoque_env");
    Executa("delete from rpl_logestoque_rec");
}

// Each row is posted on its own, and committed with it.
void TForm1Procedures::CopiaCadastroFiliais() {
    FDQuery_.Close();
    FDQuery_.SetSQL(
        "insert into filiais (codigo, cnpj, inscricaoestadual, inscricaomunicipal, razaosocial, "
        "nomefantasia, endereco, numero, complemento, bairro, codigocidade, cep, email, telefone, ativa) "
        "values (:CODIGO, :CNPJ, :INSCRICAOESTADUAL, :INSCRICAOMUNICIPAL, :RAZAOSOCIAL, "
        ":NOMEFANTASIA, :ENDERECO, :NUMERO, :COMPLEMENTO, :BAIRRO, :CODIGOCIDADE, :CEP, :EMAIL, "
        ":TELEFONE, :ATIVA)");
    Conecta();
    // Empty text becomes a SQL null; any other text must be a whole decimal number, or StrToInt
    // throws and stops the copy with the earlier rows already inserted.
    auto integer = [this](const char* name, const std::string& text) {
        if (text.empty())
            FDQuery_.ParamByName(name).Clear();
        else
            FDQuery_.ParamByName(name).AsInteger(StrToInt(text));
    };
    auto string = [this](const char* name, const std::string& text) { FDQuery_.ParamByName(name).AsString(text); };
    for (const TLojaDigitada& row : FDMemTable_) {
        integer("CODIGO", row.CODIGO);
        string("CNPJ", row.CNPJ);
        string("INSCRICAOESTADUAL", row.INSCRICAOESTADUAL);
        string("INSCRICAOMUNICIPAL", row.INSCRICAOMUNICIPAL);
        string("RAZAOSOCIAL", row.RAZAOSOCIAL);
        string("NOMEFANTASIA", row.NOMEFANTASIA);
        string("ENDERECO", row.ENDERECO);
        integer("NUMERO", row.NUMERO);
        string("COMPLEMENTO", row.COMPLEMENTO);
        string("BAIRRO", row.BAIRRO);
        integer("CODIGOCIDADE", row.CODIGOCIDADE);
        string("CEP", row.CEP);
        string("EMAIL", row.EMAIL);
        string("TELEFONE", row.TELEFONE);
        string("ATIVA", row.ATIVA);
        FDQuery_.ExecSQL();
    }
    FDQuery_.Close();
    FDQuery_.SetSQL("");
}

// Waits first, launches only when a file is given, then shows the message, so an empty
// ShellCommand just pauses and shows text.
void TForm1Procedures::Comando(const ShellCommand& cmd, int pauseMs, const char* message) {
    dialog_.Sleep(pauseMs);
    if (!cmd.file.empty()) dialog_.Launch(cmd);
    if (message) dialog_.ShowMessage(message);
}

// The order matters. Inputs are checked before anything is written, and the archive is unpacked
// before VerificaMatriz decides whether the head office files stay. The store code is read from
// the query before LimpaTabelas closes it, and the local database is updated before the central
// one.
void TForm1Procedures::Instalar() {
    dialog_.SetCaption("lbTitulo", kBusyCaption);
    dialog_.ProcessMessages();

    PreparaConexao("TOLVENA.FDB", "localhost");

    if (!ChecaEntradas()) return;
    MontaListaLojas();

    // Every archive entry is written into the program folder, including CENTRAL.FDB and
    // StockHubService.exe, which a branch server then deletes just below.
    ExtractArchive(LoadResource(ARCHIVE_RESOURCE, RT_RCDATA), programFolder_);

    const bool matriz = VerificaMatriz();
    if (!matriz) {
        // DeleteFile's result is not checked here; a file still in use stays in the folder.
        DeleteFile(FolderFile(programFolder_, "CENTRAL.FDB"));
        DeleteFile(FolderFile(programFolder_, "StockHubService.exe"));
    }

    const int codigoLoja = CodigoDaLoja();

    LimpaTabelas();
    // The one value in a statement: a parameter, never text joined into the SQL.
    FDQuery_.Close();
    FDQuery_.SetSQL(
        "update padrao p set p.codigoloja = :CODIGOLOJA, p.rpl_logestoque = null, "
        "p.rpl_ultimaatualizacao = null");
    FDQuery_.ParamByName("CODIGOLOJA").AsInteger(codigoLoja);
    Conecta();
    FDQuery_.ExecSQL();
    CopiaCadastroFiliais();

    if (matriz) {
        PreparaConexao("CENTRAL.FDB", "localhost");
        LimpaTabelas();
        CopiaCadastroFiliais();
    }

    // The head office points both INI files at itself, and a branch points them at the IP typed in
    // the dialog.
    const std::string servidor = matriz ? "localhost" : dialog_.Text("edtIPServidor");
    IniWriteString(FolderFile(programFolder_, "Tolvena.ini"), "TOLVENA", "ServidorCentral", servidor);
    IniWriteString(FolderFile(programFolder_, "Central.ini"), "Banco", "Servidor", servidor);

    // The hub service is installed and started only on the head office; the pull and push services
    // are on every server. Each step waits one or three seconds before launching.
    if (matriz) Comando(ServiceProgram("StockHubService.exe", "/install"), 1000, nullptr);
    Comando(ServiceProgram("StockPullService.exe", "/install"), 1000, nullptr);
    Comando(ShellCommand{}, 1000, "SERVIÇO STOCKPULLCLIENT INSTALADO E INICIADO COM SUCESSO!!!");
    Comando(ServiceProgram("StockPushService.exe", "/install"), 1000, "SERVIÇOS INSTALADOS COM SUCESSO!!!");
    if (matriz) Comando(Net("start StockHub"), 1000, nullptr);
    Comando(Net("start StockPullClient"), 3000, nullptr);
    Comando(Net("start StockHubClient"), 3000, nullptr);

    if (matriz)
        dialog_.ShowMessage(
            "CONFIGURAÇÃO NO SERVIDOR DA MATRIZ REALIZADA COM SUCESSO!!! "
            "REALIZE O MESMO PROCESSO NOS SERVIDORES DAS FILIAIS!!!!!");
    else
        dialog_.ShowMessage("CONFIGURAÇÃO NO SERVIDOR DA FILIAL " + std::to_string(codigoLoja) +
                            " REALIZADA COM SUCESSO!!!");
    dialog_.SetCaption("lbTitulo", "Integração de Estoque Norva concluída!!!");
    dialog_.ProcessMessages();
}

}  // namespace setup
