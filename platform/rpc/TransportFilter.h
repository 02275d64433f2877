#pragma once
// Transport filters: transforms every message of a connection passes, in both directions.
//
// The server owns the list; it announces it when a connection opens and the client builds
// the same filters from it, so both ends transform every later message alike.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace rpc {

class TransportFilter {
public:
    virtual ~TransportFilter() = default;
    virtual std::string Id() const = 0;
    // Message -> bytes on the wire.
    virtual std::string ProcessOutput(std::string_view message) const = 0;
    // Bytes from the wire -> message of at most maxMessage bytes; rpc::ProtocolError when
    // they cannot be one.
    virtual std::string ProcessInput(std::string_view data, std::size_t maxMessage) const = 0;
};

// One filter of a transport with its properties ("CompressMoreThan" -> "1024").
struct TransportFilterItem {
    std::string FilterId;
    std::vector<std::pair<std::string, std::string>> Properties;

    std::string Property(std::string_view name) const;  // "" when absent
};

class TransportFilterCollection {
public:
    // properties: "Key=Value" entries, e.g. {"CompressMoreThan=1024"}.
    TransportFilterItem& AddFilter(std::string filterId, const std::vector<std::string>& properties = {});
    void Clear() { items_.clear(); }
    bool Empty() const { return items_.empty(); }
    const std::vector<TransportFilterItem>& Items() const { return items_; }

    nlohmann::json ToJson() const;
    // The list as announced by a server; rpc::ProtocolError when malformed.
    static TransportFilterCollection FromJson(const nlohmann::json& list);

private:
    std::vector<TransportFilterItem> items_;
};

// Creates a filter by id; rpc::Error for an id that no filter answers to or a bad property.
std::unique_ptr<TransportFilter> CreateTransportFilter(const TransportFilterItem& item);

// The filters of one connection: outgoing in list order, incoming in reverse.
class FilterChain {
public:
    FilterChain() = default;
    explicit FilterChain(const TransportFilterCollection& filters);

    std::string Output(std::string message) const;
    std::string Input(std::string data, std::size_t maxMessage) const;

private:
    std::vector<std::unique_ptr<TransportFilter>> filters_;
};

}  // namespace rpc
