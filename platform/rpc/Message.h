#pragma once
// One message of the channel: a JSON value carried as MessagePack.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rpc {

using json = nlohmann::json;

std::string PackMessage(const json& message);

// Throws rpc::ProtocolError for anything that is not exactly one well-formed MessagePack
// value within the nesting limit.
json UnpackMessage(std::string_view bytes);

// Accessors for a decoded message: each throws rpc::ProtocolError naming the member when it
// is missing or has another type.
const json& Member(const json& object, const char* name);
std::string StringMember(const json& object, const char* name, std::size_t maxLength);
int64_t IntegerMember(const json& object, const char* name);
bool BoolMember(const json& object, const char* name, bool fallback);
const json& ArrayMember(const json& object, const char* name, std::size_t maxItems);

}  // namespace rpc
