#pragma once
// Encoding of fields, values, parameters, packets and change sets inside messages.
//
// A value travels by the type of its field: integers as integers, text as text, a Decimal
// as its integer count of units at the field's scale, a date-time as
// [year, month, day, hour, minute, second, fraction], a double as a float, NULL as nil.

#include <vector>

#include "platform/rpc/Message.h"
#include "platform/rpc/Provider.h"

namespace rpc::wire {

json EncodeFields(const std::vector<FieldDef>& fields);
std::vector<FieldDef> DecodeFields(const json& list);

json EncodeValue(const db::Value& value, const FieldDef& field);
db::Value DecodeValue(const json& value, const FieldDef& field);

json EncodeRow(const Row& row, const std::vector<FieldDef>& fields);
Row DecodeRow(const json& row, const std::vector<FieldDef>& fields);

json EncodeParams(const std::vector<ParamValue>& params);
std::vector<ParamValue> DecodeParams(const json& list);

json EncodeDelta(const Delta& delta);
Delta DecodeDelta(const json& message);

const char* TypeName(db::FieldType type);

// Part i of a date-time as it travels (year, month, day, hour, minute, second, fraction):
// whether x is a valid value of it.
bool DateTimePartInRange(std::size_t i, int64_t x);

}  // namespace rpc::wire
