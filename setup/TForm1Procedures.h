#pragma once
// The procedures of the setup dialog TForm1: start, connection test, installation and
// removal, with the operations they share. They reach the dialog only through SetupDialog.

#include <string>
#include <string_view>
#include <vector>

#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "setup/SetupDialog.h"

namespace setup {

// One row of the list of typed stores, named like the columns of FILIAIS it is copied to.
struct TLojaDigitada {
    std::string CODIGO, CNPJ, INSCRICAOESTADUAL, INSCRICAOMUNICIPAL, RAZAOSOCIAL, NOMEFANTASIA,
        ENDERECO, NUMERO, COMPLEMENTO, BAIRRO, CODIGOCIDADE, CEP, EMAIL, TELEFONE, ATIVA;
};

class TForm1Procedures {
public:
    // programFolder ends in '/': the store database, the extracted files and the INI
    // files are all named by it.
    TForm1Procedures(SetupDialog& dialog, std::string programFolder);
    TForm1Procedures(const TForm1Procedures&) = delete;
    TForm1Procedures& operator=(const TForm1Procedures&) = delete;

    void FormShow();
    void btnTesteConnMatrizClick();
    void btnConfigurarClick();
    void btnRemoverIntegracaoClick();

    // FDConn gets the parameters of database file F in the program folder on host H and
    // connects with the primary password; when that fails, silently, the alternative
    // password is put in place and nothing more is tried.
    void PreparaConexao(const std::string& F, const std::string& H);
    // True when this server is the head office: the digits of PADRAO.CGC equal those of
    // edtMatriz. Leaves FDQuery open on its row.
    bool VerificaMatriz();
    // The characters '0'..'9' of Texto, in order.
    static std::string ExtraiNumero(std::string_view Texto);
    // With an empty separator, this machine's first IPv4 address by its host name, or "";
    // otherwise all of them, joined by the separator.
    static std::string GetLocalIP(std::string_view ASeparator);

    db::Connection& FDConn() { return FDConn_; }
    const std::vector<TLojaDigitada>& FDMemTable() const { return FDMemTable_; }
    bool Running() const { return running_; }

private:
    // One procedure at a time: the buttons are off while it runs, and a click that reaches
    // a handler while another runs (through the pending messages it processes) is ignored.
    class RunGuard {
    public:
        explicit RunGuard(TForm1Procedures& p) : p_(p), owner_(!p.running_) {
            if (owner_) p_.running_ = true, p_.dialog_.SetBusy(true);
        }
        ~RunGuard() {
            if (owner_) p_.running_ = false, p_.dialog_.SetBusy(false);
        }
        RunGuard(const RunGuard&) = delete;
        RunGuard& operator=(const RunGuard&) = delete;
        explicit operator bool() const { return owner_; }

    private:
        TForm1Procedures& p_;
        bool owner_;
    };

    static constexpr const char* kCaption = "Integração de Estoque Norva";
    static constexpr const char* kBusyCaption = "Realizando integração norva, por favor aguarde...";

    // A button's procedure under RunGuard; an error that ends it goes to the error box.
    void RunProcedure(void (TForm1Procedures::*procedure)());

    void TestaConexaoMatriz();
    void Instalar();
    void Remover();
    // PADRAO.CGC of the store database, "" when no row has one; leaves FDQuery open on it.
    std::string LeCgc();
    bool ChecaEntradas();
    bool CnpjRepetido();
    void MontaListaLojas();
    int CodigoDaLoja();
    void LimpaTabelas();
    void CopiaCadastroFiliais();
    void Executa(const std::string& sql);
    void Conecta();
    void Comando(const ShellCommand& cmd, int pauseMs, const char* message);

    SetupDialog& dialog_;
    std::string programFolder_;
    db::Connection FDConn_;
    db::Query FDQuery_;
    std::vector<TLojaDigitada> FDMemTable_;
    bool running_ = false;
};

}  // namespace setup
