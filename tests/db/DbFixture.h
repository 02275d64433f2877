#pragma once
// A fresh database of our own, made through platform/db, for the data-layer tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/db/Query.h"
#include "tests/support/TestDb.h"

class DbTest : public ::testing::Test {
protected:
    // DDL run after creating the database.
    virtual std::vector<std::string> Schema() const { return {}; }

    void SetUp() override {
        path_ = dir_.File("T.FDB");
        params_ = testdb::ParamsFor(path_);
        params_.SetValue("PageSize", "8192");
        db::Connection c(params_);
        c.CreateDatabase();
        for (const auto& ddl : Schema()) c.ExecSQL(ddl);
        c.Close();
    }

    // Count of rows that another connection sees.
    int64_t CountFromOutside(const std::string& table) {
        db::Connection other(params_);
        db::Query q(other);
        q.SetSQL("SELECT COUNT(*) FROM " + table);
        q.Open();
        return q.Fields(0).AsLargeInt();
    }

    testdb::TempDir dir_;
    std::string path_;
    db::ConnectionParams params_;
};
