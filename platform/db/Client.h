#pragma once
// The Firebird client library, loaded once per process with dlopen.

#include <string>

namespace db {

// File name or path of the client library. Only the value in force when the library is
// first needed counts; later calls have no effect in this process. Empty: "libfbclient.so.2".
void SetVendorLib(const std::string& path);

// The library actually loaded ("" while none is loaded yet).
std::string LoadedVendorLib();

}  // namespace db
