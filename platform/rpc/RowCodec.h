#pragma once
// The rows of a packet as one binary member: each row a MessagePack array of its values, one
// after another, each value as Wire.h describes it. Written and read here directly, without
// building a JSON value per field: a packet of 500 rows is the channel's bulk traffic.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rpc/Provider.h"

namespace rpc::wire {

void AppendRow(std::string& out, const Row& row, const std::vector<FieldDef>& fields);
std::string PackRows(const std::vector<Row>& rows, const std::vector<FieldDef>& fields);
// rpc::ProtocolError for anything but whole rows matching the fields, or more than maxRows.
std::vector<Row> UnpackRows(std::string_view bytes, const std::vector<FieldDef>& fields, std::size_t maxRows);

}  // namespace rpc::wire
