/*
 * Carries out the setup dialog's procedures against the store database through one connection,
 * FDConn_, and one query, FDQuery_, that is bound to it. PreparaConexao fills the connection
 * parameters from tolvena.ini in the program folder, and Conecta, LeCgc and VerificaMatriz open
 * and read through them. The button handlers go through RunProcedure, which lets only one
 * procedure run at a time and sends its errors to the error box. FormShow runs outside that guard
 * and closes the connection again once it has read the CNPJ.
 */
#include "setup/TForm1Procedures.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "setup/FileUtil.h"
#include "setup/SetupPlatform.h"

namespace setup {
namespace {

// "first 1" keeps a single row, and rows with a null cgc are skipped, so an empty result from
// LeCgc means no row has one.
constexpr const char* kCgcSql = "select first 1 p.cgc as cgc from padrao p where p.cgc is not null";

}  // namespace

// FDQuery_ is built on FDConn_, which the header declares first, so the connection already exists
// when the query binds to it.
TForm1Procedures::TForm1Procedures(SetupDialog& dialog, std::string programFolder)
    : dialog_(dialog), programFolder_(std::move(programFolder)), FDQuery_(FDConn_) {
    // An empty folder stays empty rather than becoming "/".
    if (!programFolder_.empty() && programFolder_.back() != '/') programFolder_ += '/';
}

// Keeps only the digits, so formatted and bare CNPJs compare equal: "12.345.678/0001-90" gives
// "12345678000190", and text with no digit gives "".
std::string TForm1Procedures::ExtraiNumero(std::string_view Texto) {
    std::string digits;
    for (char c : Texto)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

std::string TForm1Procedures::GetLocalIP(std::string_view ASeparator) {
    char name[64] = {};
    // gethostname may fill the buffer without a terminator when the name is too long. A non-zero
    // last byte means the name did not fit in 63 characters, and the result is then "" rather than
    // a cut-off name.
    if (gethostname(name, sizeof name) != 0 || name[sizeof name - 1] != '\0') return "";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
    // The list is freed on every return, including the early return of the first address.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    std::string result;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        // An address that cannot be turned into text is skipped, not reported.
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        if (ASeparator.empty()) return text;
        if (!result.empty()) result += ASeparator;
        result += text;
    }
    return result;
}

void TForm1Procedures::PreparaConexao(const std::string& F, const std::string& H) {
    // Closes a live connection first, so the next Open uses the new parameters.
    if (FDConn_.Connected()) FDConn_.Close();
    const std::string ini = FolderFile(programFolder_, "tolvena.ini");
    const std::string senha = IniReadString(ini, "Tolvena", "Senha", "");
    const std::string senhaAlternativa = IniReadString(ini, "Tolvena", "SenhaAlternativa", "");
    // Each call clears and rebuilds the whole list, so the second fill leaves only the password
    // different from the first.
    auto fill = [&](const std::string& password) {
        db::ConnectionParams& p = FDConn_.Params();
        p.Clear();
        p.Add("Database=" + FolderFile(programFolder_, F));
        p.Add("User_Name=SYSDBA");
        p.Add("OSAuthent=No");
        p.Add("Protocol=TCPIP");
        p.Add("Server=" + H);
        p.Add("Port=3050");
        p.Add("CharacterSet=ISO8859_1");
        p.Add("Password=" + password);
        p.Add("DriverID=FB");
    };
    fill(senha);
    try {
        FDConn_.Open();
    } catch (const std::exception&) {
        // The error is dropped and the connection stays closed with the alternative password in
        // place. The caller's next Open is the attempt that uses it.
        fill(senhaAlternativa);
    }
}

void TForm1Procedures::Conecta() {
    if (!FDConn_.Connected()) FDConn_.Open();
}

std::string TForm1Procedures::LeCgc() {
    FDQuery_.Close();
    FDQuery_.SetSQL(kCgcSql);
    Conecta();
    FDQuery_.Open();
    return FDQuery_.Eof() ? "" : FDQuery_.FieldByName("cgc").AsString();
}

bool TForm1Procedures::VerificaMatriz() {
    // Both sides pass through ExtraiNumero, so punctuation is ignored. An empty CGC also matches
    // an empty edtMatriz.
    return ExtraiNumero(LeCgc()) == ExtraiNumero(dialog_.Text("edtMatriz"));
}

void TForm1Procedures::RunProcedure(void (TForm1Procedures::*procedure)()) {
    // A call made while a procedure is running returns at once. The guard turns the buttons back
    // on when it goes out of scope, which is after any error box has been closed.
    RunGuard run(*this);
    if (!run) return;
    try {
        (this->*procedure)();
    } catch (const std::exception& e) {
        dialog_.ShowError(e.what());
    }
}

void TForm1Procedures::FormShow() {
    // When PreparaConexao's own attempt failed, the Open below is the one that tries the
    // alternative password.
    PreparaConexao("TOLVENA.FDB", "localhost");
    try {
        FDConn_.Open();
    } catch (const std::exception&) {
        dialog_.ShowMessage(
            "BANCO DE DADOS TOLVENA DO BRESTOVIA NÃO ENCONTRADO!!!\r\r"
            "ESTE COMPUTADOR POSSIVELMENTE NÃO É O SERVIDOR\r\r"
            "OU O EXECUTÁVEL ESTÁ NA PASTA ERRADA, POR FAVOR CONFIRA!");
        dialog_.Close();
        return;
    }
    try {
        // Once the CNPJ is read, the query and the connection are closed, so no connection is held
        // while the dialog sits idle.
        dialog_.SetCaption("lbCNPJLocal", "CNPJ deste Servidor= " + LeCgc());
        FDQuery_.Close();
        FDConn_.Close();
        dialog_.SetCaption("lbIPLocal", "IP deste Servidor=" + GetLocalIP(""));
    } catch (const std::exception& e) {
        dialog_.ShowError(e.what());
    }
}

void TForm1Procedures::btnTesteConnMatrizClick() { RunProcedure(&TForm1Procedures::TestaConexaoMatriz); }

void TForm1Procedures::TestaConexaoMatriz() {
    dialog_.SetCaption("lbTitulo", "Testando conexão com a Matriz...");
    // Repaints the new caption before the connection attempt blocks.
    dialog_.ProcessMessages();
    PreparaConexao("TOLVENA.FDB", dialog_.Text("edtIPServidor"));
    bool connected = false;
    try {
        FDConn_.Open();
        // If Open returns without a live connection, connected stays false: no box appears and the
        // testing caption remains.
        connected = FDConn_.Connected();
    } catch (const std::exception&) {
        dialog_.ShowMessage(
            "CONEXÃO COM O BANCO \"TOLVENA.FDB\" DO BRESTOVIA DA MATRIZ \r"
            "FALHOU, VERIFIQUE O IP DA MATRIZ, FIREWALL E SE FUNCIONA\r"
            "CONECTANDO AO BANCO DE DADOS PELO IB-EXPERT !");
        return;
    }
    if (connected) {
        dialog_.ShowMessage(
            "A CONEXÃO COM O BANCO \"TOLVENA.FDB\" DO BRESTOVIA DA MATRIZ \r"
            "FOI REALIZADA COM SUCESSO PODE PROSSEGUIR COM A CONFIGURAÇÃO!!!");
        // The title returns to kCaption only after a successful test.
        dialog_.SetCaption("lbTitulo", kCaption);
        dialog_.ProcessMessages();
    }
}

}  // namespace setup
