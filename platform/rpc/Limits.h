#pragma once
// Bounds on everything a peer can make us allocate or loop over.

#include <chrono>
#include <cstddef>

namespace rpc::limits {

// One frame on the wire (after the filters), and one message after inflating.
inline constexpr std::size_t MaxFrame = 16u << 20;
inline constexpr std::size_t MaxMessage = 16u << 20;
// Before admission a connection may send no more than this (frame and message): the
// credentials are small, and nobody unknown gets a large buffer.
inline constexpr std::size_t MaxAdmissionMessage = 64u << 10;
// Nesting of arrays and maps inside one message.
inline constexpr int MaxNesting = 16;
// Rows in one packet of a read, changes in one apply, fields of a dataset, parameters.
inline constexpr std::size_t MaxPacketRecords = 100000;
inline constexpr std::size_t MaxChanges = 100000;
inline constexpr std::size_t MaxFields = 1024;
inline constexpr std::size_t MaxParams = 256;
// Names (user, class, provider, method, field, parameter).
inline constexpr std::size_t MaxName = 1024;

// A client must present its credentials this soon after the connection opens.
inline constexpr std::chrono::milliseconds AdmissionTimeout{30000};

}  // namespace rpc::limits
