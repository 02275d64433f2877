/*
 * Encodes messages as MessagePack, decodes them into a json tree under a nesting bound, and
 * provides accessors that check a member's presence, type and size. Decoding drives a SAX handler,
 * BoundedDom, which refuses a container beyond limits::MaxNesting the moment it opens. Every
 * failure, whether in parsing or in an accessor, becomes a ProtocolError beginning with "Malformed
 * message: ".
 */
#include "platform/rpc/Message.h"

#include <vector>

#include "platform/rpc/Error.h"
#include "platform/rpc/Limits.h"

namespace rpc {

namespace {

// Builds the DOM like nlohmann's own parser, but refuses to nest deeper than the limit
// before the reader recurses any further.
class BoundedDom {
public:
    explicit BoundedDom(json& root) : root_(root) {}

    bool null() { return Put(nullptr); }
    bool boolean(bool v) { return Put(v); }
    bool number_integer(json::number_integer_t v) { return Put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return Put(v); }
    bool number_float(json::number_float_t v, const std::string&) { return Put(v); }
    bool string(std::string& v) { return Put(std::move(v)); }
    bool binary(json::binary_t& v) { return Put(json(std::move(v))); }
    bool start_object(std::size_t) { return Open(json::object()); }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(std::size_t) { return Open(json::array()); }
    bool end_array() { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        error_ = ex.what();
        return false;
    }

    bool TooDeep() const { return tooDeep_; }
    const std::string& ErrorText() const { return error_; }

private:
    template <class V>
    bool Put(V&& v) {
        Place(json(std::forward<V>(v)));
        return true;
    }
    // stack_ points at the open containers. Only the innermost one grows, so the pointers held
    // deeper in the stack stay valid. In a map, the value goes under the last key read, and a
    // repeated key replaces the earlier value.
    json* Place(json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool Open(json&& container) {
        // The check runs before the container is placed: 16 open levels are allowed, and the 17th
        // makes the parse stop with false.
        if (static_cast<int>(stack_.size()) >= limits::MaxNesting) {
            tooDeep_ = true;
            return false;
        }
        stack_.push_back(Place(std::move(container)));
        return true;
    }
    bool Close() {
        stack_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> stack_;
    std::string key_;
    bool tooDeep_ = false;
    std::string error_;
};

[[noreturn]] void Bad(const std::string& what) { throw ProtocolError("Malformed message: " + what); }

}  // namespace

std::string PackMessage(const json& message) {
    std::string out;
    json::to_msgpack(message, nlohmann::detail::output_adapter<char>(out));
    return out;
}

json UnpackMessage(std::string_view bytes) {
    if (bytes.empty()) Bad("empty");
    json root;
    BoundedDom dom(root);
    bool ok = false;
    try {
        // Strict parsing also refuses any bytes left over after the first complete value.
        ok = json::sax_parse(bytes.begin(), bytes.end(), &dom, json::input_format_t::msgpack, true);
    } catch (const json::exception& e) {
        Bad(e.what());
    }
    // A refused nesting also leaves ok false, so it is checked first to give the more specific
    // message.
    if (dom.TooDeep()) Bad("nested deeper than " + std::to_string(limits::MaxNesting) + " levels");
    if (!ok) Bad(dom.ErrorText().empty() ? "invalid MessagePack" : dom.ErrorText());
    return root;
}

const json& Member(const json& object, const char* name) {
    if (!object.is_object()) Bad("expected a map");
    auto it = object.find(name);
    if (it == object.end()) Bad(std::string("missing '") + name + "'");
    return *it;
}

std::string StringMember(const json& object, const char* name, std::size_t maxLength) {
    const json& v = Member(object, name);
    if (!v.is_string()) Bad(std::string("'") + name + "' is not a text");
    const std::string& s = v.get_ref<const std::string&>();
    // The length limit counts the bytes of the text.
    if (s.size() > maxLength) Bad(std::string("'") + name + "' is too long");
    return s;
}

int64_t IntegerMember(const json& object, const char* name) {
    const json& v = Member(object, name);
    // Signed and unsigned integers both count, but an unsigned value above INT64_MAX and any float
    // are refused.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX))
        return v.get<int64_t>();
    Bad(std::string("'") + name + "' is not an integer");
}

bool BoolMember(const json& object, const char* name, bool fallback) {
    if (!object.is_object()) Bad("expected a map");
    auto it = object.find(name);
    // A missing member gives the fallback, while a member of the wrong type is an error.
    if (it == object.end()) return fallback;
    if (!it->is_boolean()) Bad(std::string("'") + name + "' is not a boolean");
    return it->get<bool>();
}

const json& ArrayMember(const json& object, const char* name, std::size_t maxItems) {
    const json& v = Member(object, name);
    if (!v.is_array()) Bad(std::string("'") + name + "' is not a list");
    // Returns a reference into object, so it is usable only while object lives.
    if (v.size() > maxItems) Bad(std::string("'") + name + "' has too many items");
    return v;
}

}  // namespace rpc
