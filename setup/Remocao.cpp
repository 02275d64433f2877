// btnRemoverIntegracaoClick: takes the integration apart again on this server.

#include "setup/FileUtil.h"
#include "setup/ServiceCommands.h"
#include "setup/TForm1Procedures.h"

namespace setup {

void TForm1Procedures::btnRemoverIntegracaoClick() { RunProcedure(&TForm1Procedures::Remover); }

// Unlike installation, only the head office CNPJ is required; VerificaMatriz then decides whether
// the hub service and central database are also taken down.
void TForm1Procedures::Remover() {
    if (ExtraiNumero(dialog_.Text("edtMatriz")).empty()) {
        dialog_.ShowMessage("É NECESSÁRIO PREENCHER O CNPJ DA MATRIZ PARA REMOVER OS SERVIÇOS E INTEGRAÇÃO!!!");
        return;
    }
    dialog_.SetCaption("lbTitulo", kBusyCaption);
    dialog_.ProcessMessages();

    PreparaConexao("TOLVENA.FDB", "localhost");
    const bool matriz = VerificaMatriz();

    // Services are stopped before their programs are uninstalled, and both happen before the files
    // are deleted, because DeleteFile refuses a file that a running process still holds.
    if (matriz) Comando(Net("stop StockHub"), 1000, nullptr);
    Comando(Net("stop StockPullClient"), 3000, nullptr);
    Comando(Net("stop StockHubClient"), 3000, nullptr);
    if (matriz)
        Comando(ServiceProgram("StockHubService.exe", "/uninstall"), 1000,
                "SERVIÇO STOCKRHUB MATRIZ PARADO E REMOVIDO COM SUCESSO!!!");
    Comando(ServiceProgram("StockPullService.exe", "/uninstall"), 1000, nullptr);
    Comando(ShellCommand{}, 1000, "SERVIÇO STOCKPULLCLIENT PARADO E REMOVIDO COM SUCESSO!!!");
    Comando(ServiceProgram("StockPushService.exe", "/uninstall"), 1000,
            "SERVIÇOS PARADOS E REMOVIDOS COM SUCESSO!!!");

    LimpaTabelas();
    Executa("update padrao p set p.codigoloja = null, p.rpl_logestoque = null, p.rpl_ultimaatualizacao = null");

    if (matriz) {
        DeleteFile(FolderFile(programFolder_, "StockHubService.exe"));
        DeleteFile(FolderFile(programFolder_, "CENTRAL.FDB"));
    }
    // Every deletion is attempted even after one fails; a single message covers any failure, and
    // the final success message is shown after it either way.
    bool falhou = false;
    for (const char* name : {"StockPushService.exe", "StockPullService.exe", "CENTRAL.ini"})
        if (!DeleteFile(FolderFile(programFolder_, name))) falhou = true;
    if (falhou)
        dialog_.ShowMessage(
            "ARQUIVOS NÃO ENCONTRADOS NO DIRETÓRIO OU AINDA EM USO, VERIFIQUE SE OS SERVIÇOS PARARAM!!!");

    dialog_.ShowMessage("DESINSTALAÇÃO E REMOÇÃO DA INTEGRAÇÃO EFETUADA COM SUCESSO!!!");
    dialog_.SetCaption("lbTitulo", kCaption);
    dialog_.ProcessMessages();
}

}  // namespace setup
