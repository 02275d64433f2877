/*
 * Writes and reads the rows of a packet as back-to-back MessagePack arrays, one array per row and
 * one value per field, working on raw bytes. The writer encodes common value and field pairs
 * itself and hands the rest to EncodeValue, then writes the resulting JSON with the same byte
 * helpers. The reader is driven by the field list: each field's declared type decides which
 * MessagePack forms are accepted and which db::Value alternative comes back, so the same bytes can
 * decode differently under different fields. Every short or malformed input ends in a
 * ProtocolError.
 */
#include "platform/rpc/RowCodec.h"

#include <cstring>

#include "platform/rpc/Error.h"
#include "platform/rpc/Wire.h"

namespace rpc::wire {

namespace {

// Every decoding failure goes through here, so each one carries the "Malformed message: " prefix.
[[noreturn]] void Bad(const std::string& what) { throw ProtocolError("Malformed message: " + what); }

void Put8(std::string& out, uint8_t b) { out.push_back(static_cast<char>(b)); }

template <class T>
void PutBig(std::string& out, T v) {
    // Writes the most significant byte first, as MessagePack requires: a uint16_t 0x1234 becomes
    // 0x12 then 0x34.
    for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Picks the smallest signed form that holds the value. 5 is the single byte 0x05, -5 is the
// negative fixint 0xfb, and -100 is 0xd0 0x9c. 200 needs int 16 (0xd1 0x00 0xc8), because the
// unsigned forms are never written.
void PutInt(std::string& out, int64_t v) {
    if (v >= 0 && v <= 127) {
        Put8(out, static_cast<uint8_t>(v));
    } else if (v < 0 && v >= -32) {
        Put8(out, static_cast<uint8_t>(static_cast<int8_t>(v)));
    } else if (v >= INT8_MIN && v <= INT8_MAX) {
        Put8(out, 0xd0);
        Put8(out, static_cast<uint8_t>(static_cast<int8_t>(v)));
    } else if (v >= INT16_MIN && v <= INT16_MAX) {
        Put8(out, 0xd1);
        PutBig(out, static_cast<uint16_t>(static_cast<int16_t>(v)));
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
        Put8(out, 0xd2);
        PutBig(out, static_cast<uint32_t>(static_cast<int32_t>(v)));
    } else {
        Put8(out, 0xd3);
        PutBig(out, static_cast<uint64_t>(v));
    }
}

// Up to 15 elements fit in the header byte itself (0x90 | n); larger counts use array 16 or array
// 32 with a big-endian length.
void PutArrayHeader(std::string& out, std::size_t n) {
    if (n <= 15) {
        Put8(out, static_cast<uint8_t>(0x90 | n));
    } else if (n <= 0xffff) {
        Put8(out, 0xdc);
        PutBig(out, static_cast<uint16_t>(n));
    } else {
        Put8(out, 0xdd);
        PutBig(out, static_cast<uint32_t>(n));
    }
}

// Texts and binaries use separate header families so the reader can tell them apart. A 40-byte
// text gets 0xd9 0x28, while the same bytes as binary get 0xc4 0x28. A text of up to 31 bytes
// packs its length into the header byte.
void PutBytes(std::string& out, std::string_view s, bool binary) {
    std::size_t n = s.size();
    if (binary) {
        if (n <= 0xff) {
            Put8(out, 0xc4);
            Put8(out, static_cast<uint8_t>(n));
        } else if (n <= 0xffff) {
            Put8(out, 0xc5);
            PutBig(out, static_cast<uint16_t>(n));
        } else {
            Put8(out, 0xc6);
            PutBig(out, static_cast<uint32_t>(n));
        }
    } else if (n <= 31) {
        Put8(out, static_cast<uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
        Put8(out, 0xd9);
        Put8(out, static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
        Put8(out, 0xda);
        PutBig(out, static_cast<uint16_t>(n));
    } else {
        Put8(out, 0xdb);
        PutBig(out, static_cast<uint32_t>(n));
    }
    out.append(s);
}

// Always written as an 8-byte float 64 of the double's bit pattern, never narrowed to float 32.
void PutDouble(std::string& out, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    Put8(out, 0xcb);
    PutBig(out, bits);
}

// Anything EncodeValue can encode, written straight to bytes.
void PutJson(std::string& out, const json& v) {
    if (v.is_null()) {
        Put8(out, 0xc0);
    } else if (v.is_number_unsigned()) {
        PutInt(out, static_cast<int64_t>(v.get<uint64_t>()));
    } else if (v.is_number_integer()) {
        PutInt(out, v.get<int64_t>());
    } else if (v.is_number_float()) {
        PutDouble(out, v.get<double>());
    } else if (v.is_string()) {
        PutBytes(out, v.get_ref<const std::string&>(), false);
    } else if (v.is_binary()) {
        const auto& b = v.get_binary();
        PutBytes(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), true);
    } else if (v.is_array()) {
        PutArrayHeader(out, v.size());
        for (const auto& x : v) PutJson(out, x);
    } else {
        // Every other JSON kind, booleans and objects included, ends here with rpc::Error rather
        // than a ProtocolError.
        throw Error("Value cannot be sent");
    }
}

// A cursor over the packed rows. p_ only moves forward, and every read first checks through Need
// that enough bytes remain before end_.
class Reader {
public:
    explicit Reader(std::string_view s) : p_(reinterpret_cast<const uint8_t*>(s.data())), end_(p_ + s.size()) {}
    bool AtEnd() const { return p_ == end_; }

    uint8_t Byte() {
        Need(1);
        return *p_++;
    }
    uint64_t Big(int bytes) {
        Need(static_cast<std::size_t>(bytes));
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | *p_++;
        return v;
    }
    // The view points into the input buffer, so it must be copied before that buffer goes away;
    // Value makes a std::string of it.
    std::string_view Bytes(std::size_t n) {
        Need(n);
        std::string_view s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }
    // Returns the element count of an array header. A fixarray byte holds the count in its low
    // four bits, while 0xdc and 0xdd are followed by 2 and 4 count bytes.
    std::size_t ArrayHeader() {
        uint8_t b = Byte();
        if ((b & 0xf0) == 0x90) return b & 0x0f;
        if (b == 0xdc) return static_cast<std::size_t>(Big(2));
        if (b == 0xdd) return static_cast<std::size_t>(Big(4));
        Bad("expected a row");
    }

    // One value of a field, in the encoding of the field's type.
    db::Value Value(const FieldDef& field) {
        // A nil byte gives an empty value for every field type, before the type is looked at.
        uint8_t b = Byte();
        if (b == 0xc0) return std::monostate{};
        switch (field.Type) {
        // Integer and Boolean fields both arrive as integers and must fit 32 bits. 0xcd 0xff 0xff
        // (65535) passes, while 0xce 0xff 0xff 0xff 0xff (4294967295) is refused.
        case db::FieldType::Integer:
        case db::FieldType::Boolean: {
            int64_t x = Int(b, field);
            if (x < INT32_MIN || x > INT32_MAX) Bad("value of " + field.Name + " is out of range");
            return static_cast<int32_t>(x);
        }
        case db::FieldType::LargeInt:
            return Int(b, field);
        // The integer becomes the Decimal's units, paired with the field's Scale: 12345 under a
        // Scale of 2 gives Decimal{12345, 2}.
        case db::FieldType::Decimal:
            return db::Decimal{Int(b, field), field.Scale};
        case db::FieldType::String:
            return std::string(Text(b, false, field));
        case db::FieldType::Blob:
            return std::string(Text(b, true, field));
        case db::FieldType::Double:
            // A Double field accepts a float 64, a float 32 widened to double, or any integer form
            // converted to double.
            if (b == 0xcb) {
                uint64_t bits = Big(8);
                double d;
                std::memcpy(&d, &bits, sizeof d);
                return d;
            }
            if (b == 0xca) {
                uint32_t bits = static_cast<uint32_t>(Big(4));
                float f;
                std::memcpy(&f, &bits, sizeof f);
                return static_cast<double>(f);
            }
            return static_cast<double>(Int(b, field));
        case db::FieldType::DateTime: {
            // Byte() has already consumed the header byte; stepping back lets ArrayHeader read it
            // again as the start of the seven-part array.
            p_--;
            if (ArrayHeader() != 7) Bad("value of " + field.Name + " is not a date-time");
            int parts[7];
            for (std::size_t i = 0; i < 7; ++i) {
                // Each part may use any integer form and is checked by DateTimePartInRange against
                // its position before it is narrowed to int.
                int64_t x = Int(Byte(), field);
                if (!DateTimePartInRange(i, x)) Bad("value of " + field.Name + " is not a valid date-time");
                parts[i] = static_cast<int>(x);
            }
            return db::DateTime{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]};
        }
        case db::FieldType::Unknown:
            break;
        }
        // Reached only for Unknown fields, whose values cannot be read.
        Bad("value of " + field.Name + " has no type");
    }

private:
    void Need(std::size_t n) const {
        if (static_cast<std::size_t>(end_ - p_) < n) Bad("rows cut short");
    }
    // Decodes the MessagePack integer whose first byte is b. Bytes 0x00 to 0x7f stand for
    // themselves and 0xe0 to 0xff for -32 to -1. The signed forms are sign-extended through their
    // casts, so 0xd0 0x9c gives -100. A uint 64 above INT64_MAX is refused rather than wrapped.
    int64_t Int(uint8_t b, const FieldDef& field) {
        if (b <= 0x7f) return b;
        if (b >= 0xe0) return static_cast<int8_t>(b);
        switch (b) {
        case 0xcc: return static_cast<int64_t>(Big(1));
        case 0xcd: return static_cast<int64_t>(Big(2));
        case 0xce: return static_cast<int64_t>(Big(4));
        case 0xcf: {
            uint64_t v = Big(8);
            if (v > static_cast<uint64_t>(INT64_MAX)) Bad("value of " + field.Name + " is out of range");
            return static_cast<int64_t>(v);
        }
        case 0xd0: return static_cast<int8_t>(Big(1));
        case 0xd1: return static_cast<int16_t>(Big(2));
        case 0xd2: return static_cast<int32_t>(Big(4));
        case 0xd3: return static_cast<int64_t>(Big(8));
        default: Bad("value of " + field.Name + " is not an integer");
        }
    }
    // Only the header family matching binary is accepted: a text field refuses bin headers, and a
    // Blob field refuses str headers, fixstr included.
    std::string_view Text(uint8_t b, bool binary, const FieldDef& field) {
        std::size_t n;
        if (!binary && (b & 0xe0) == 0xa0)
            n = b & 0x1f;
        else if (b == (binary ? 0xc4 : 0xd9))
            n = static_cast<std::size_t>(Big(1));
        else if (b == (binary ? 0xc5 : 0xda))
            n = static_cast<std::size_t>(Big(2));
        else if (b == (binary ? 0xc6 : 0xdb))
            n = static_cast<std::size_t>(Big(4));
        else
            Bad("value of " + field.Name + (binary ? " is not binary" : " is not a text"));
        return Bytes(n);
    }

    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace

void AppendRow(std::string& out, const Row& row, const std::vector<FieldDef>& fields) {
    // A row must have exactly one value per field; otherwise rpc::Error is thrown before this row
    // is written, though earlier rows remain in out.
    if (row.size() != fields.size()) throw Error("Row does not match its fields");
    PutArrayHeader(out, row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
        const db::Value& v = row[i];
        const FieldDef& f = fields[i];
        // The common cases directly; every other goes the general way.
        if (db::IsNull(v)) {
            Put8(out, 0xc0);
        } else if (auto s = std::get_if<std::string>(&v); s && f.Type == db::FieldType::String) {
            PutBytes(out, *s, false);
        } else if (auto n = std::get_if<int64_t>(&v); n && f.Type == db::FieldType::LargeInt) {
            PutInt(out, *n);
        } else if (auto m = std::get_if<int32_t>(&v); m && f.Type == db::FieldType::Integer) {
            PutInt(out, *m);
        } else if (auto d = std::get_if<db::Decimal>(&v); d && f.Type == db::FieldType::Decimal && d->scale == f.Scale) {
            PutInt(out, d->units);
        } else {
            PutJson(out, EncodeValue(v, f));
        }
    }
}

std::string PackRows(const std::vector<Row>& rows, const std::vector<FieldDef>& fields) {
    std::string out;
    // Only a capacity guess of about six bytes per value plus one header byte per row; larger rows
    // just grow the string.
    out.reserve(rows.size() * (fields.size() * 6 + 1));
    for (const Row& row : rows) AppendRow(out, row, fields);
    return out;
}

// Reads rows until the input is used up. Empty input gives no rows, and trailing bytes that do not
// form a whole row throw.
std::vector<Row> UnpackRows(std::string_view bytes, const std::vector<FieldDef>& fields, std::size_t maxRows) {
    Reader r(bytes);
    std::vector<Row> rows;
    while (!r.AtEnd()) {
        // Checked before each row, so exactly maxRows rows are accepted and one more throws.
        if (rows.size() >= maxRows) Bad("too many rows");
        // Each row's element count must equal the field count, because values are decoded by
        // position against fields.
        if (r.ArrayHeader() != fields.size()) Bad("row does not match its fields");
        Row row;
        row.reserve(fields.size());
        for (const FieldDef& f : fields) row.push_back(r.Value(f));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace rpc::wire
