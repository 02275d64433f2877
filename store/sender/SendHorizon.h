#pragma once
// How far the outgoing log can be read without skipping a row for good.
//
// Rows of RPL_LOGESTOQUE_ENV are numbered when they are inserted but become visible when
// their transaction commits, so a row can appear below one already sent. The horizon is a
// number H such that every row numbered up to H is either committed or will never exist
// (a number drawn by a rolled-back transaction): reading (watermark, H] in ascending order
// and sending only that never leaves a row behind the central watermark.
//
// Finding it, on the sender's own store connection:
//   1. H = GEN_ID(GEN_RPL_LOGESTOQUE_ENV_ID, 0), read in a transaction of its own (the
//      generator is outside transaction control: H counts the numbers of transactions not
//      yet committed);
//   2. in a new transaction, the writers that may still hold such a number: other
//      attachments' read-write transactions older than this one that are running a
//      statement or have inserted into RPL_LOGESTOQUE_ENV (MON$TABLE_STATS; where the
//      server has no such table, any record change counts);
//   3. none: H is final. Otherwise H waits, with those transaction ids, and is confirmed in a
//      later call once none of them is such a writer any more. The ids are not replaced by
//      newer ones meanwhile, so a store under steady load still moves on.
// The monitoring tables show other attachments only to SYSDBA, the services' user.

#include <cstdint>
#include <optional>
#include <set>

#include "platform/db/Connection.h"

namespace store {

// GEN_ID(GEN_RPL_LOGESTOQUE_ENV_ID, 0), read in a transaction of its own.
int64_t OutgoingLogGenerator(db::Connection& connection);

class SendHorizon {
public:
    // Checks again and returns the horizon confirmed so far (0 before any).
    int64_t Advance(db::Connection& connection);

    bool Waiting() const { return waitingFor_.has_value(); }
    // Forgets everything, e.g. when the store database may have changed.
    void Reset();

private:
    std::set<int64_t> Writers(db::Connection& connection);

    int64_t confirmed_ = 0;
    std::optional<int64_t> waitingFor_;  // a horizon not yet confirmed
    std::set<int64_t> blockers_;         // the writers it waits for
    std::optional<bool> tableStats_;     // the server has MON$TABLE_STATS
};

}  // namespace store
