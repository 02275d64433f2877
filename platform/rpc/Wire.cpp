/*
 * Converts field definitions, row values, parameters and change sets between their db types and
 * JSON. Each decoder checks shape and ranges and throws ProtocolError through Bad. An encoded
 * value that does not fit its field throws rpc::Error through Mismatch. Row values match fields by
 * position: decimals travel as integer units at the field's scale and date-times as seven
 * integers. DecodeDelta decodes the field list first, then decodes the rows of every change
 * against it.
 */
#include "platform/rpc/Wire.h"

#include <limits>

#include "platform/rpc/Error.h"
#include "platform/rpc/Limits.h"

namespace rpc::wire {

namespace {

// Every decoding failure carries the "Malformed message: " prefix and is a ProtocolError, which
// ends the connection on the server.
[[noreturn]] void Bad(const std::string& what) { throw ProtocolError("Malformed message: " + what); }

struct TypeEntry {
    db::FieldType type;
    const char* name;
};
// One table serves both directions, so TypeName and TypeFromName are inverses. Unknown has no
// entry: TypeName gives "unknown" for it and TypeFromName rejects that name.
constexpr TypeEntry Types[] = {
    {db::FieldType::Integer, "integer"}, {db::FieldType::LargeInt, "largeint"}, {db::FieldType::String, "string"},
    {db::FieldType::Decimal, "decimal"}, {db::FieldType::DateTime, "datetime"}, {db::FieldType::Double, "double"},
    {db::FieldType::Boolean, "boolean"}, {db::FieldType::Blob, "blob"},
};

db::FieldType TypeFromName(const std::string& name) {
    for (const auto& t : Types)
        if (name == t.name) return t.type;
    // The offending name is cut to 32 characters in the message.
    Bad("unknown field type '" + name.substr(0, 32) + "'");
}

// n of 0 or less gives 1; up to n = 18 the result still fits in int64_t.
int64_t Pow10(int n) {
    int64_t p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

// JSON may hold unsigned integers above INT64_MAX, such as 2^63; these count as non-integers, so
// get<int64_t> never wraps them to negatives.
bool IsInt(const json& v) { return v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX); }

int64_t AsInt64(const json& v, const std::string& what) {
    if (!IsInt(v)) Bad(what + " is not an integer");
    return v.get<int64_t>();
}

// The bounds are checked before multiplying. At scale 2 the limit is about 9.2e16 units, so 10^17
// is rejected instead of overflowing.
int64_t Scaled(int64_t units, int scale, const FieldDef& field) {
    int64_t p = Pow10(scale);
    if (units > std::numeric_limits<int64_t>::max() / p || units < std::numeric_limits<int64_t>::min() / p)
        throw Error("Field " + field.Name + ": value out of range");
    return units * p;
}

[[noreturn]] void Mismatch(const FieldDef& field) {
    throw Error("Field " + field.Name + ": value does not fit a " + TypeName(field.Type) + " field");
}

json EncodeDateTime(const db::DateTime& d) {
    return json::array({d.year, d.month, d.day, d.hour, d.minute, d.second, d.fraction});
}

db::DateTime DecodeDateTime(const json& v, const std::string& what) {
    if (!v.is_array() || v.size() != 7) Bad(what + " is not a date-time");
    int parts[7];
    for (std::size_t i = 0; i < 7; ++i) {
        int64_t x = AsInt64(v[i], what);
        // A part outside its range is rejected. A month of 13 fails here, and so does a value
        // beyond the int range, before the narrowing cast.
        if (!DateTimePartInRange(i, x)) Bad(what + " is not a valid date-time");
        parts[i] = static_cast<int>(x);
    }
    return db::DateTime{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]};
}

}  // namespace

bool DateTimePartInRange(std::size_t i, int64_t x) {
    // Year 1–9999, month 1–12, day 1–31, hour 0–23, minute and second 0–59, fraction 0–9999. Any
    // index of 7 or more is out of range.
    static constexpr int lo[7] = {1, 1, 1, 0, 0, 0, 0}, hi[7] = {9999, 12, 31, 23, 59, 59, 9999};
    return i < 7 && x >= lo[i] && x <= hi[i];
}

const char* TypeName(db::FieldType type) {
    for (const auto& t : Types)
        if (t.type == type) return t.name;
    return "unknown";
}

json EncodeFields(const std::vector<FieldDef>& fields) {
    json list = json::array();
    for (const auto& f : fields)
        list.push_back(json::array({f.Name, TypeName(f.Type), f.Size, f.Precision, f.Scale}));
    return list;
}

std::vector<FieldDef> DecodeFields(const json& list) {
    if (!list.is_array() || list.size() > limits::MaxFields) Bad("invalid field list");
    std::vector<FieldDef> fields;
    fields.reserve(list.size());
    for (const auto& f : list) {
        if (!f.is_array() || f.size() != 5 || !f[0].is_string() || !f[1].is_string()) Bad("invalid field");
        FieldDef def;
        def.Name = f[0].get<std::string>();
        if (def.Name.empty() || def.Name.size() > limits::MaxName) Bad("invalid field name");
        def.Type = TypeFromName(f[1].get<std::string>());
        int64_t size = AsInt64(f[2], "field size"), precision = AsInt64(f[3], "field precision"),
                scale = AsInt64(f[4], "field scale");
        // Sizes from 0 to 2^30, precision up to 38 and scale up to 18 are accepted; the casts to
        // int below rely on these bounds.
        if (size < 0 || size > (1 << 30) || precision < 0 || precision > 38 || scale < 0 || scale > 18)
            Bad("field " + def.Name + " has an invalid size");
        def.Size = static_cast<int>(size);
        def.Precision = static_cast<int>(precision);
        def.Scale = static_cast<int>(scale);
        fields.push_back(std::move(def));
    }
    return fields;
}

json EncodeValue(const db::Value& value, const FieldDef& field) {
    // A null goes out as JSON null whatever the field type.
    if (db::IsNull(value)) return nullptr;
    switch (field.Type) {
    case db::FieldType::Integer:
    case db::FieldType::Boolean:
        if (auto p = std::get_if<int32_t>(&value)) return *p;
        if (auto p = std::get_if<int64_t>(&value)) {
            // An int64 value fits an Integer or Boolean field only within the int32 range.
            if (*p < INT32_MIN || *p > INT32_MAX) Mismatch(field);
            return *p;
        }
        break;
    case db::FieldType::LargeInt:
        if (auto p = std::get_if<int64_t>(&value)) return *p;
        if (auto p = std::get_if<int32_t>(&value)) return *p;
        break;
    case db::FieldType::String:
        if (auto p = std::get_if<std::string>(&value)) return *p;
        break;
    case db::FieldType::Blob:
        // The same std::string goes out as a JSON binary for a Blob field and as text for a String
        // field.
        if (auto p = std::get_if<std::string>(&value)) return json::binary(std::vector<uint8_t>(p->begin(), p->end()));
        break;
    case db::FieldType::Decimal:
        if (auto p = std::get_if<db::Decimal>(&value)) {
            try {
                // Units are rescaled to the field's scale and sent without it, since the reader
                // takes the scale from the field. At scale 2, a value of 12.5 goes out as 1250.
                return p->Rescaled(field.Scale).units;
            } catch (const std::exception&) {
                Mismatch(field);
            }
        }
        // Integers become units at the field's scale: 7 at scale 2 is sent as 700.
        if (auto p = std::get_if<int32_t>(&value)) return Scaled(*p, field.Scale, field);
        if (auto p = std::get_if<int64_t>(&value)) return Scaled(*p, field.Scale, field);
        break;
    case db::FieldType::DateTime:
        if (auto p = std::get_if<db::DateTime>(&value)) return EncodeDateTime(*p);
        break;
    case db::FieldType::Double:
        if (auto p = std::get_if<double>(&value)) return *p;
        if (auto p = std::get_if<int32_t>(&value)) return static_cast<double>(*p);
        if (auto p = std::get_if<int64_t>(&value)) return static_cast<double>(*p);
        // Double fields also take integers and decimals, converted to double.
        if (auto p = std::get_if<db::Decimal>(&value)) return p->ToDouble();
        break;
    case db::FieldType::Unknown:
        break;
    }
    // Any other pairing of value and field type ends here.
    Mismatch(field);
}

db::Value DecodeValue(const json& v, const FieldDef& field) {
    // JSON null decodes to an empty value for every field type.
    if (v.is_null()) return std::monostate{};
    const std::string what = "value of " + field.Name;
    switch (field.Type) {
    case db::FieldType::Integer:
    case db::FieldType::Boolean: {
        int64_t x = AsInt64(v, what);
        if (x < INT32_MIN || x > INT32_MAX) Bad(what + " is out of range");
        return static_cast<int32_t>(x);
    }
    case db::FieldType::LargeInt:
        return AsInt64(v, what);
    case db::FieldType::String:
        if (!v.is_string()) Bad(what + " is not a text");
        return v.get<std::string>();
    case db::FieldType::Blob: {
        if (!v.is_binary()) Bad(what + " is not binary");
        const auto& b = v.get_binary();
        return std::string(b.begin(), b.end());
    }
    case db::FieldType::Decimal:
        // The units are taken as they are at the field's scale, so 1250 in a scale-2 field reads
        // back as 12.50.
        return db::Decimal{AsInt64(v, what), field.Scale};
    case db::FieldType::DateTime:
        return DecodeDateTime(v, what);
    case db::FieldType::Double:
        if (!v.is_number()) Bad(what + " is not a number");
        // Any JSON number is accepted here; an integer is converted to double.
        return v.get<double>();
    case db::FieldType::Unknown:
        break;
    }
    Bad(what + " has no type");
}

json EncodeRow(const Row& row, const std::vector<FieldDef>& fields) {
    // A mismatched row here is rpc::Error rather than ProtocolError, because it comes from the
    // local side and not from the wire.
    if (row.size() != fields.size()) throw Error("Row does not match its fields");
    json out = json::array();
    for (std::size_t i = 0; i < row.size(); ++i) out.push_back(EncodeValue(row[i], fields[i]));
    return out;
}

Row DecodeRow(const json& row, const std::vector<FieldDef>& fields) {
    // Each row must have exactly one value per field, in field order.
    if (!row.is_array() || row.size() != fields.size()) Bad("row does not match its fields");
    Row out;
    out.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) out.push_back(DecodeValue(row[i], fields[i]));
    return out;
}

json EncodeParams(const std::vector<ParamValue>& params) {
    json list = json::array();
    for (const auto& p : params) {
        // Each parameter carries a type tag; a null parameter has no "value" member at all.
        json item = {{"name", p.Name}};
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    item["type"] = "null";
                } else if constexpr (std::is_same_v<T, int32_t>) {
                    item["type"] = "integer";
                    item["value"] = v;
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    item["type"] = "largeint";
                    item["value"] = v;
                } else if constexpr (std::is_same_v<T, std::string>) {
                    item["type"] = "string";
                    item["value"] = v;
                } else if constexpr (std::is_same_v<T, db::Decimal>) {
                    item["type"] = "decimal";
                    item["value"] = v.units;
                    // Decimal parameters carry their own scale, unlike row values, which take it
                    // from their field.
                    item["scale"] = v.scale;
                } else if constexpr (std::is_same_v<T, db::DateTime>) {
                    item["type"] = "datetime";
                    item["value"] = EncodeDateTime(v);
                } else if constexpr (std::is_same_v<T, double>) {
                    item["type"] = "double";
                    item["value"] = v;
                }
            },
            p.Value);
        list.push_back(std::move(item));
    }
    return list;
}

std::vector<ParamValue> DecodeParams(const json& list) {
    if (!list.is_array() || list.size() > limits::MaxParams) Bad("invalid parameter list");
    std::vector<ParamValue> params;
    for (const auto& item : list) {
        ParamValue p;
        p.Name = StringMember(item, "name", limits::MaxName);
        if (p.Name.empty()) Bad("parameter without a name");
        std::string type = StringMember(item, "type", 16);
        // "null" is checked first, so a null parameter needs no "value" member.
        if (type == "null") {
            p.Value = std::monostate{};
        } else {
            const json& v = Member(item, "value");
            const std::string what = "parameter " + p.Name;
            if (type == "integer") {
                int64_t x = AsInt64(v, what);
                if (x < INT32_MIN || x > INT32_MAX) Bad(what + " is out of range");
                p.Value = static_cast<int32_t>(x);
            } else if (type == "largeint") {
                p.Value = AsInt64(v, what);
            } else if (type == "string") {
                if (!v.is_string()) Bad(what + " is not a text");
                p.Value = v.get<std::string>();
            } else if (type == "decimal") {
                // The scale must be 0–18, the same range DecodeFields allows.
                int64_t scale = IntegerMember(item, "scale");
                if (scale < 0 || scale > 18) Bad(what + " has an invalid scale");
                p.Value = db::Decimal{AsInt64(v, what), static_cast<int>(scale)};
            } else if (type == "datetime") {
                p.Value = DecodeDateTime(v, what);
            } else if (type == "double") {
                if (!v.is_number()) Bad(what + " is not a number");
                p.Value = v.get<double>();
            } else {
                Bad(what + " has an unknown type");
            }
        }
        params.push_back(std::move(p));
    }
    return params;
}

json EncodeDelta(const Delta& delta) {
    json changes = json::array();
    for (const auto& c : delta.Changes) {
        json item;
        switch (c.Kind) {
        case UpdateKind::Insert: item["kind"] = "insert"; break;
        case UpdateKind::Modify: item["kind"] = "modify"; break;
        case UpdateKind::Delete: item["kind"] = "delete"; break;
        }
        // Modify and delete changes carry the old row; insert and modify changes carry the new row
        // and the changed mask.
        if (c.Kind != UpdateKind::Insert) item["old"] = EncodeRow(c.OldValues, delta.Fields);
        if (c.Kind != UpdateKind::Delete) {
            item["new"] = EncodeRow(c.NewValues, delta.Fields);
            item["changed"] = c.Changed;
        }
        changes.push_back(std::move(item));
    }
    return {{"fields", EncodeFields(delta.Fields)}, {"changes", std::move(changes)}};
}

Delta DecodeDelta(const json& message) {
    Delta delta;
    delta.Fields = DecodeFields(Member(message, "fields"));
    // The number of changes is capped at limits::MaxChanges before any change is decoded.
    const json& changes = ArrayMember(message, "changes", limits::MaxChanges);
    delta.Changes.reserve(changes.size());
    for (const auto& item : changes) {
        Change c;
        std::string kind = StringMember(item, "kind", 16);
        if (kind == "insert")
            c.Kind = UpdateKind::Insert;
        else if (kind == "modify")
            c.Kind = UpdateKind::Modify;
        else if (kind == "delete")
            c.Kind = UpdateKind::Delete;
        else
            Bad("unknown kind of change");
        if (c.Kind != UpdateKind::Insert) c.OldValues = DecodeRow(Member(item, "old"), delta.Fields);
        if (c.Kind != UpdateKind::Delete) {
            c.NewValues = DecodeRow(Member(item, "new"), delta.Fields);
            // The changed mask needs exactly one boolean per field; ArrayMember caps its length
            // and the next check rejects shorter masks.
            const json& changed = ArrayMember(item, "changed", delta.Fields.size());
            if (changed.size() != delta.Fields.size()) Bad("change does not match its fields");
            for (const auto& b : changed) {
                if (!b.is_boolean()) Bad("invalid change mask");
                c.Changed.push_back(b.get<bool>());
            }
        }
        delta.Changes.push_back(std::move(c));
    }
    return delta;
}

}  // namespace rpc::wire
