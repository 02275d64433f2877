#pragma once
// The Server entry of a Firebird parameter list from a "Servidor" setting.
//
// The setting names the host, optionally followed by "/port" as Firebird writes it
// ("192.168.0.10/3051"). The host goes into Server at its place; a port goes into a Port
// entry right after it, and without one no Port entry is left (the standard 3050).

#include <string_view>

#include "platform/db/ConnectionParams.h"

namespace store {

void SetServerEntry(db::ConnectionParams& params, std::string_view servidor);

}  // namespace store
