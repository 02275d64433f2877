#pragma once
// A named parameter (:NAME) of a query. Its type follows the value assigned.

#include <string>

#include "platform/db/Types.h"

namespace db {

class Param {
public:
    explicit Param(std::string name) : name_(std::move(name)) {}

    const std::string& Name() const { return name_; }

    void SetValue(db::Value v) { value_ = std::move(v); }
    void AsInteger(int32_t v) { value_ = v; }
    void AsLargeInt(int64_t v) { value_ = v; }
    void AsString(std::string v) { value_ = std::move(v); }  // UTF-8
    void AsDecimal(Decimal v) { value_ = v; }
    void AsCurrency(Currency v) { value_ = v.ToDecimal(); }
    void AsDateTime(DateTime v) { value_ = v; }
    void AsDouble(double v) { value_ = v; }
    void Clear() { value_ = std::monostate{}; }  // NULL

    bool IsNull() const { return db::IsNull(value_); }
    const db::Value& Value() const { return value_; }

private:
    std::string name_;
    db::Value value_;
};

}  // namespace db
