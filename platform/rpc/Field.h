#pragma once
// A field of a client dataset: reads the current row, writes the row being edited.
//
// A NULL reads as "" (text), 0 (numbers) or the zero date-time 1899-12-30 00:00:00.
// Numbers and dates read as text in their exact form; text converts to the field's type
// when written, and an empty text written into a number or date field makes it NULL.

#include <cstddef>
#include <string>

#include "platform/db/Types.h"
#include "platform/rpc/Provider.h"

namespace rpc {

class ClientDataSet;

class Field {
public:
    Field(ClientDataSet& dataSet, std::size_t index, FieldDef def)
        : dataSet_(&dataSet), index_(index), def_(std::move(def)) {}

    const std::string& FieldName() const { return def_.Name; }
    db::FieldType DataType() const { return def_.Type; }
    int Size() const { return def_.Size; }
    const FieldDef& Def() const { return def_; }
    std::size_t Index() const { return index_; }

    bool IsNull() const;
    std::string AsString() const;
    int32_t AsInteger() const;
    int64_t AsLargeInt() const;
    db::Currency AsCurrency() const;
    db::Decimal AsDecimal() const;
    db::DateTime AsDateTime() const;
    double AsFloat() const;
    const db::Value& Value() const;

    // Only while the dataset inserts or edits a row; rpc::Error otherwise or when the value
    // does not convert to the field's type.
    void AsString(const std::string& v);
    void AsInteger(int32_t v);
    void AsLargeInt(int64_t v);
    void AsCurrency(db::Currency v);
    void AsDecimal(db::Decimal v);
    void AsDateTime(db::DateTime v);
    void AsFloat(double v);
    void SetValue(const db::Value& v);  // any value, converted to the field's type
    void Clear();                      // NULL

    // The zero date-time a NULL date reads as.
    static db::DateTime ZeroDateTime() { return db::DateTime{1899, 12, 30, 0, 0, 0, 0}; }

private:
    ClientDataSet* dataSet_;
    std::size_t index_;
    FieldDef def_;
};

// Converts a value to a field's type (the rules above); rpc::Error when it cannot.
db::Value ConvertToField(const db::Value& v, const FieldDef& field);

}  // namespace rpc
