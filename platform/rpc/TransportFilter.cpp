/*
 * Builds and runs the transport filters of a connection from their announced list. A
 * TransportFilterCollection holds filter ids with key/value properties and converts to and from
 * the JSON the server puts in its hello. FilterChain turns each item into a filter through
 * CreateTransportFilter. Output applies the filters in list order, and Input undoes them in
 * reverse before enforcing the message size limit. Only the ZLib compression id is recognised, so
 * any other id fails when the chain is built.
 */
#include "platform/rpc/TransportFilter.h"

#include <charconv>

#include "platform/rpc/Error.h"
#include "platform/rpc/Limits.h"
#include "platform/rpc/SameText.h"
#include "platform/rpc/ZLibCompression.h"

namespace rpc {

// Keys are matched with SameText and the first match wins. An absent key and an empty value both
// give "".
std::string TransportFilterItem::Property(std::string_view name) const {
    for (const auto& [key, value] : Properties)
        if (SameText(key, name)) return value;
    return {};
}

TransportFilterItem& TransportFilterCollection::AddFilter(std::string filterId,
                                                          const std::vector<std::string>& properties) {
    TransportFilterItem item{std::move(filterId), {}};
    for (const std::string& p : properties) {
        // The split is at the first '=', so "A=b=c" gives key "A" and value "b=c"; an entry with
        // no '=' gets an empty value.
        auto eq = p.find('=');
        if (eq == std::string::npos)
            item.Properties.emplace_back(p, "");
        else
            item.Properties.emplace_back(p.substr(0, eq), p.substr(eq + 1));
    }
    items_.push_back(std::move(item));
    return items_.back();
}

nlohmann::json TransportFilterCollection::ToJson() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : items_) {
        nlohmann::json props = nlohmann::json::array();
        // Each property becomes a two-element array [key, value], the shape FromJson requires.
        for (const auto& [key, value] : item.Properties) props.push_back({key, value});
        list.push_back({{"id", item.FilterId}, {"properties", props}});
    }
    return list;
}

TransportFilterCollection TransportFilterCollection::FromJson(const nlohmann::json& list) {
    auto bad = [] { throw ProtocolError("Malformed message: invalid filter list"); };
    // At most 16 filters with 64 properties each, and ids up to limits::MaxName; any violation is
    // a ProtocolError, not a generic Error.
    if (!list.is_array() || list.size() > 16) bad();
    TransportFilterCollection out;
    for (const auto& f : list) {
        if (!f.is_object() || !f.contains("id") || !f["id"].is_string() || !f.contains("properties") ||
            !f["properties"].is_array() || f["properties"].size() > 64)
            bad();
        TransportFilterItem item{f["id"].get<std::string>(), {}};
        for (const auto& p : f["properties"]) {
            if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string()) bad();
            item.Properties.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
        }
        if (item.FilterId.size() > limits::MaxName) bad();
        out.items_.push_back(std::move(item));
    }
    return out;
}

std::unique_ptr<TransportFilter> CreateTransportFilter(const TransportFilterItem& item) {
    if (SameText(item.FilterId, ZLibCompression::FilterId)) {
        std::size_t threshold = ZLibCompression::DefaultCompressMoreThan;
        std::string text = item.Property("CompressMoreThan");
        // An empty property keeps the default threshold. Otherwise the whole text must be a
        // decimal number, so "1024" is accepted while "1k" or " 1024" throws.
        if (!text.empty()) {
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), threshold);
            if (ec != std::errc() || end != text.data() + text.size())
                throw Error("ZLibCompression: invalid CompressMoreThan \"" + text + "\"");
        }
        return std::make_unique<ZLibCompression>(threshold);
    }
    throw Error("Transport filter \"" + item.FilterId + "\" is not registered");
}

FilterChain::FilterChain(const TransportFilterCollection& filters) {
    for (const auto& item : filters.Items()) filters_.push_back(CreateTransportFilter(item));
}

std::string FilterChain::Output(std::string message) const {
    for (const auto& f : filters_) message = f->ProcessOutput(message);
    return message;
}

std::string FilterChain::Input(std::string data, std::size_t maxMessage) const {
    // Reverse order, so the filter applied last on output is undone first on input.
    for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) data = (*it)->ProcessInput(data, maxMessage);
    // The limit is checked on the fully unfiltered message, so a small compressed frame that
    // inflates past maxMessage is still rejected.
    if (data.size() > maxMessage)
        throw ProtocolError("Message of " + std::to_string(data.size()) + " bytes exceeds the limit of " +
                            std::to_string(maxMessage) + " bytes");
    return data;
}

}  // namespace rpc
