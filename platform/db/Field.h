#pragma once
// A column of a query's current row.
//
// Conversions follow the usual data-access rules: a NULL reads as 0, "" or a zero value;
// numbers read as text in their exact form ("17", "5.000"); text reads as a number when it
// holds one, else db::Error. CHAR values come without their trailing pad blanks.

#include <string>

#include "platform/db/Types.h"

namespace db {

// Where a column's values come from: a table's column, or nothing for an expression.
struct FieldOrigin {
    std::string relation;  // the table (or view)
    std::string column;
    bool blob = false;     // a BLOB column: no equality in a WHERE clause
};

class Field {
public:
    Field(std::string name, FieldType type, int size, int precision, int scale)
        : name_(std::move(name)), type_(type), size_(size), precision_(precision), scale_(scale) {}

    const std::string& Name() const { return name_; }
    FieldType Type() const { return type_; }
    int Size() const { return size_; }            // characters for text, bytes otherwise
    int Precision() const { return precision_; }  // digits of the storage type (4, 9, 18)
    int Scale() const { return scale_; }          // decimals: 3 for NUMERIC(15,3)
    const FieldOrigin& Origin() const { return origin_; }
    void SetOrigin(FieldOrigin origin) { origin_ = std::move(origin); }

    bool IsNull() const { return db::IsNull(value_); }
    int32_t AsInteger() const;
    int64_t AsLargeInt() const;
    std::string AsString() const;
    Decimal AsDecimal() const;
    Currency AsCurrency() const;
    DateTime AsDateTime() const;
    double AsDouble() const;
    const db::Value& Value() const { return value_; }

    void SetValue(db::Value v) { value_ = std::move(v); }  // used when a row is read

private:
    std::string name_;
    FieldType type_;
    int size_, precision_, scale_;
    FieldOrigin origin_;
    db::Value value_;
};

}  // namespace db
