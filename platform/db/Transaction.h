#pragma once
// A read-committed transaction of one connection, read-write or read-only.
//
// A statement run while its transaction is not active starts it and commits it at the
// statement's end (a cursor: when closed or exhausted). Committing or rolling back closes
// the cursors open in it. Destroying an active transaction rolls it back; closing the
// connection commits it.

#include <memory>

#include "platform/db/Types.h"

namespace db {

class Connection;

class Transaction {
public:
    explicit Transaction(Connection& connection, TxAccess access = TxAccess::ReadWrite);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void StartTransaction();  // throws when already active
    void Commit();            // throws when not active
    void Rollback();          // throws when not active
    bool Active() const;

    TxAccess Access() const;
    void SetAccess(TxAccess access);  // takes effect at the next start
    Connection& GetConnection() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace db
