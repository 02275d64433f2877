// The parameter list that ConnectionBeforeConnect builds from "ServidorCentral.ini".

#include <gtest/gtest.h>

#include "HubProcess.h"
#include "central/ServerMethodsUnit1.h"
#include "platform/settings/ProgramFolder.h"

namespace {

TEST(ConnectionSetUpTest, BuildsTheListInItsOrderFromTheFileOrTheDefaults) {
    testdb::TempDir dir;
    // Points the program folder at an empty temporary directory, so no ServidorCentral.ini exists
    // and the first call must yield the defaults.
    settings::SetProgramFolderForTesting(dir.Path());
    EXPECT_EQ(CentralConnectionParams().List(),
              (std::vector<std::string>{"User_Name=SYSDBA", "Password=", "Protocol=TCPIP", "Server=localhost",
                                        "CharacterSet=ISO8859_1", "PageSize=8192",
                                        "Database=C:\\VELDO SYSTEM\\BRESTOVIA\\CENTRAL.FDB", "DriverID=FB"}));

    // Sets only password, server and path, under a lower-case section header. The expected list
    // has those three values replaced in place, with every other entry and the order unchanged.
    hubtest::WriteFile(dir.File("ServidorCentral.ini"),
                       "[banco]\r\nSenha=k3y\r\nServidor=matriz/3051\r\nCaminho=D:\\DADOS\\CENTRAL.FDB\r\n");
    EXPECT_EQ(CentralConnectionParams().List(),
              (std::vector<std::string>{"User_Name=SYSDBA", "Password=k3y", "Protocol=TCPIP", "Server=matriz/3051",
                                        "CharacterSet=ISO8859_1", "PageSize=8192",
                                        "Database=D:\\DADOS\\CENTRAL.FDB", "DriverID=FB"}));
    // Clears the override so later tests do not read a folder that is deleted when dir goes out of
    // scope.
    settings::SetProgramFolderForTesting("");
}

}  // namespace
