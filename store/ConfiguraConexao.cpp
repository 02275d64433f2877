// The two connection set-ups of a store service's start and continue.

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>

#include "common/DoSaveLog.h"
#include "platform/settings/IniFile.h"
#include "store/TStoreService.h"

namespace store {

namespace {

constexpr const char* kSection = "Tolvena";

// Lowercases the ASCII letters only, so the search below ignores case.
std::string LowerAscii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

}  // namespace

void ConfiguraConexaoCentral(TStoreService& Module) {
    // Closed before its parameters change, so the next Open uses the new values.
    Module.ConnServer.Close();

    std::string servidor, usuario, senha;
    {
        // The INI object lives in its own scope, so it is released before the connection attempt.
        settings::IniFile ini(TStoreService::IniFileName());
        servidor = ini.ReadString(kSection, "ServidorCentral", "localhost");
        usuario = ini.ReadString(kSection, "UsuarioServidorCentral", "");
        senha = ini.ReadString(kSection, "SenhaServidorCentral", "");
    }

    auto& params = Module.ConnServer.Params();
    params.SetValue("HostName", servidor);
    params.SetValue("DSAuthenticationUser", usuario);
    params.SetValue("DSAuthenticationPassword", senha);

    try {
        Module.ConnServer.Open();
        common::DoSaveLog("Conectou no Servidor Central");
    } catch (const std::exception& e) {
        // A failed connection is only logged; the error does not reach the caller.
        common::DoSaveLog(e.what());
    }
}

void ConfiguraConexaoLocal(TStoreService& Module) {
    std::string servidor, caminho, vendorLib, senha, senhaAlternativa;
    {
        settings::IniFile ini(TStoreService::IniFileName());
        servidor = ini.ReadString(kSection, "Servidor", "localhost");
        // Defaults to a Windows path when the INI has no entry.
        caminho = ini.ReadString(kSection, "Caminho", "C:\\TESTE SPED\\TOLVENA.FDB");
        vendorLib = ini.ReadString(kSection, "VendorLib", "");
        senha = ini.ReadString(kSection, "Senha", "");
        senhaAlternativa = ini.ReadString(kSection, "SenhaAlternativa", "");
    }
    // The client library is set before any Open, which needs it.
    Module.FDPhysFBDriverLink1.SetVendorLib(vendorLib);

    Module.ConnBrestovia.Close();

    auto& params = Module.ConnBrestovia.Params();
    params.SetValue("Server", servidor);  // "host/port" names a port of its own
    params.SetValue("Database", caminho);
    // Only Server, Database and Password are written here; every other parameter keeps its current
    // value.
    params.SetValue("Password", senha);

    try {
        Module.ConnBrestovia.Open();
        common::DoSaveLog("Conectou no Servidor Local");
    } catch (const std::exception& e) {
        // Only a refused login is worth the alternative password; the cycles keep whichever
        // password was written last.
        if (LowerAscii(e.what()).find("password") == std::string::npos) return;
        params.SetValue("Password", senhaAlternativa);
        try {
            Module.ConnBrestovia.Open();
            common::DoSaveLog("Conectou no Servidor Local");
        } catch (const std::exception& retry) {
            // The error of the second attempt is logged, and the alternative password stays in the
            // parameters.
            common::DoSaveLog(retry.what());
        }
    }
}

}  // namespace store
