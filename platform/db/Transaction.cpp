/*
 * Drives one client transaction handle per Transaction and decides when it counts as active. It is
 * active only while the connection is attached and the connection's generation still equals the
 * one copied at start. Statements wrap their work in BeginStatement and EndStatement. If nothing
 * is active, BeginStatement starts an automatic transaction under a new epoch, and the last
 * EndStatement of that epoch commits it. End closes the registered query cursors before it commits
 * or rolls back.
 */
#include "platform/db/Transaction.h"

#include <algorithm>

#include "platform/db/Internal.h"

namespace db {

bool Transaction::Impl::IsActive() const {
    return tra && conn && conn->impl().att && generation == conn->impl().generation;
}

void Transaction::Impl::Start() {
    if (!conn) ThrowNotConnected();
    fb::IAttachment* att = conn->impl().Handle();
    tra.reset();
    // Read or write according to access, read committed with record versions, and waiting on lock
    // conflicts. The block is built here, so SetAccess applies at the next start.
    const unsigned char tpb[] = {
        isc_tpb_version3,
        static_cast<unsigned char>(access == TxAccess::ReadOnly ? isc_tpb_read : isc_tpb_write),
        isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_wait};
    fb::Status st;
    fb::ITransaction* t = att->startTransaction(&st, sizeof tpb, tpb);
    st.Check(conn->impl().latin1);
    tra.reset(t);
    generation = conn->impl().generation;
    autoMode = false;
    autoUsers = 0;
}

void Transaction::Impl::End(bool commit) {
    // Cursors die with the transaction; close ours first.
    auto open = cursors;
    for (Query* q : open) q->impl().DropCursor();
    cursors.clear();
    autoMode = false;
    autoUsers = 0;
    if (!tra) return;
    fb::Status st;
    if (commit) {
        tra->commit(&st);
        // A failed commit keeps the handle, so the caller can still roll back. A failed rollback
        // clears the handle before throwing.
        if (st.Failed()) st.Throw(conn && conn->impl().latin1);  // still active: caller may roll back
        tra.Forget();
    } else {
        tra->rollback(&st);
        if (st.Failed()) {
            tra.reset();
            st.Throw(conn && conn->impl().latin1);
        }
        tra.Forget();
    }
}

uint64_t Transaction::Impl::BeginStatement() {
    if (!conn) ThrowNotConnected();
    if (!IsActive()) {
        Start();
        autoMode = true;
        // Each automatic start gets a new epoch. An EndStatement from an earlier one (epoch 3)
        // therefore cannot commit a later one (epoch 4).
        ++autoEpoch;
    }
    // Zero marks a statement in a caller-started transaction, and EndStatement ignores it.
    if (!autoMode) return 0;
    ++autoUsers;
    return autoEpoch;
}

void Transaction::Impl::EndStatement(uint64_t epoch) {
    if (epoch == 0 || !autoMode || epoch != autoEpoch) return;
    // With two cursors open in one automatic transaction, only the second EndStatement commits.
    if (--autoUsers > 0) return;
    if (!IsActive()) {
        autoMode = false;
        return;
    }
    // If the commit fails, a rollback is tried and its own error dropped, then the commit error is
    // rethrown.
    try {
        End(true);
    } catch (...) {
        try {
            End(false);
        } catch (...) {
        }
        throw;
    }
}

Transaction::Transaction(Connection& connection, TxAccess access)
    : impl_(std::make_unique<Impl>()) {
    impl_->conn = &connection;
    impl_->self = this;
    impl_->access = access;
    connection.impl().transactions.push_back(this);
}

Transaction::~Transaction() {
    if (impl_->IsActive()) {
        try {
            impl_->End(false);
        } catch (...) {
        }
    }
    if (Connection* c = impl_->conn) {
        auto& ci = c->impl();
        std::erase(ci.transactions, this);
        if (ci.defaultTx == this) ci.defaultTx = ci.ownTx.get();
        // Queries bound to this transaction fall back to the connection's default at run time.
        for (Query* q : ci.queries)
            if (q->impl().tx == this) q->impl().tx = nullptr;
    }
}

void Transaction::StartTransaction() {
    if (impl_->IsActive()) {
        // Pending EndStatement calls then do nothing, which leaves the commit to the caller.
        if (impl_->autoMode) {  // an automatic one becomes the caller's
            impl_->autoMode = false;
            impl_->autoUsers = 0;
            return;
        }
        throw Error("The transaction is already active");
    }
    impl_->Start();
}

void Transaction::Commit() {
    if (!impl_->IsActive()) throw Error("The transaction is not active");
    impl_->End(true);
}

void Transaction::Rollback() {
    if (!impl_->IsActive()) throw Error("The transaction is not active");
    impl_->End(false);
}

bool Transaction::Active() const { return impl_->IsActive(); }

TxAccess Transaction::Access() const { return impl_->access; }

void Transaction::SetAccess(TxAccess access) { impl_->access = access; }

Connection& Transaction::GetConnection() const {
    if (!impl_->conn) ThrowNotConnected();
    return *impl_->conn;
}

}  // namespace db
