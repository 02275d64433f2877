/*
 * Implements the client dataset's cursor, its in-memory editing and its change tracking. Open
 * requests the first packet with metadata and parameters and builds one Field per definition;
 * FetchPacket appends the later packets. Edits collect in buffer_ until Post stores them in a
 * Record, whose status, original values and changeOrder describe the pending change; deleted read
 * rows move to deleted_. ApplyUpdates sends every pending record, in change order, as one Delta.
 * It lets OnReconcileError decide on failed rows, then settles, drops or keeps each row according
 * to the server's result.
 */
#include "platform/rpc/ClientDataSet.h"

#include <algorithm>

#include "platform/rpc/SameText.h"

namespace rpc {

// A shared NULL, returned by reference when no row is current.
const db::Value ClientDataSet::Null{};

db::Param& Params::CreateParam(std::string name) {
    // A name already present (compared with SameText) returns the existing parameter, so no
    // duplicate is created.
    if (auto* p = FindParam(name)) return *p;
    list_.emplace_back(std::move(name));
    return list_.back();
}

db::Param* Params::FindParam(std::string_view name) {
    for (auto& p : list_)
        if (SameText(p.Name(), name)) return &p;
    return nullptr;
}

db::Param& Params::ParamByName(std::string_view name) {
    if (auto* p = FindParam(name)) return *p;
    throw Error("Parameter '" + std::string(name) + "' not found");
}

ClientDataSet::ClientDataSet() = default;
ClientDataSet::~ClientDataSet() = default;

void ClientDataSet::Fail(const std::string& message) const {
    // Prefixes the dataset's Name when one is set; Name "CDSIndice" gives "CDSIndice: Field 'X'
    // not found".
    throw Error(Name.empty() ? message : Name + ": " + message);
}

void ClientDataSet::CheckActive() const {
    if (state_ == DataSetState::Inactive) Fail("Cannot perform this operation on a closed dataset");
}

void ClientDataSet::CheckBrowse() {
    CheckActive();
    // Commits a pending insert or edit, so that navigating, deleting or applying never discards
    // the edit buffer.
    if (state_ == DataSetState::Insert || state_ == DataSetState::Edit) Post();
}

void ClientDataSet::Open() {
    if (Active()) return;
    if (!RemoteServer) Fail("Missing RemoteServer");
    if (ProviderName.empty()) Fail("Missing data provider or data packet");
    GetRecordsRequest request;
    // A PacketRecords of 0 or less asks for every row, sent as -1.
    request.Count = PacketRecords > 0 ? PacketRecords : -1;
    request.MetaData = true;
    request.Reset = true;
    request.CommandText = CommandText;
    if (params_.Count() > 0) {
        std::vector<ParamValue> values;
        for (std::size_t i = 0; i < params_.Count(); ++i) values.push_back({params_[i].Name(), params_[i].Value()});
        request.Params = std::move(values);
    }
    DataPacket packet = RemoteServer->GetRecords(ProviderName, request);

    defs_ = std::move(packet.Fields);
    fields_.clear();
    // Each Field holds this dataset and its own index and reads values through CurrentValue, so
    // fields_ must be rebuilt whenever defs_ changes.
    for (std::size_t i = 0; i < defs_.size(); ++i) fields_.push_back(std::make_unique<rpc::Field>(*this, i, defs_[i]));
    rows_.clear();
    deleted_.clear();
    AddRows(packet.Rows);
    allFetched_ = packet.Eof;
    state_ = DataSetState::Browse;
    try {
        // With PacketRecords <= 0, every remaining packet is fetched now; the loop ends on Eof or
        // on an empty packet, and a failure closes the half-opened dataset before rethrowing.
        if (PacketRecords <= 0)
            while (FetchPacket()) {
            }
    } catch (...) {
        Close();
        throw;
    }
    pos_ = 0;
    bof_ = true;
    eof_ = rows_.empty();
}

void ClientDataSet::Close() {
    state_ = DataSetState::Inactive;
    rows_.clear();
    deleted_.clear();
    fields_.clear();
    defs_.clear();
    buffer_.clear();
    touched_.clear();
    pos_ = 0;
    eof_ = bof_ = true;
    allFetched_ = false;
}

bool ClientDataSet::FetchPacket() {
    if (allFetched_ || !FetchOnDemand) return false;
    GetRecordsRequest request;
    request.Count = PacketRecords > 0 ? PacketRecords : -1;
    // Later requests ask for no metadata, so the definitions received at Open are passed along.
    DataPacket packet = RemoteServer->GetRecords(ProviderName, request, &defs_);
    allFetched_ = packet.Eof;
    AddRows(packet.Rows);
    // Returns whether any rows arrived, not whether more rows remain on the server.
    return !packet.Rows.empty();
}

void ClientDataSet::AddRows(std::vector<Row>& rows) {
    for (auto& row : rows) {
        auto r = std::make_unique<Record>();
        r->values = std::move(row);
        rows_.push_back(std::move(r));
    }
}

void ClientDataSet::First() {
    CheckBrowse();
    pos_ = 0;
    bof_ = true;
    eof_ = rows_.empty();
}

void ClientDataSet::Next() {
    CheckBrowse();
    if (eof_) return;
    // Moves only when a row exists past pos_, fetching one more packet if needed. With 500 rows
    // held and pos_ at 499, a fetched packet of 500 lets it move to 500; an empty or skipped fetch
    // sets eof_ and leaves pos_ on the last row.
    if (pos_ + 1 < rows_.size() || (FetchPacket() && pos_ + 1 < rows_.size())) {
        ++pos_;
        bof_ = false;
        return;
    }
    eof_ = true;
}

void ClientDataSet::Last() {
    CheckBrowse();
    while (FetchPacket()) {
    }
    pos_ = rows_.empty() ? 0 : rows_.size() - 1;
    // Unlike First, Last sets eof_ at once, so a following Next does nothing.
    eof_ = true;
    bof_ = rows_.empty();
}

rpc::Field& ClientDataSet::Fields(std::size_t index) {
    CheckActive();
    if (index >= fields_.size()) Fail("Field index out of range");
    return *fields_[index];
}

rpc::Field* ClientDataSet::FindField(std::string_view name) {
    for (auto& f : fields_)
        if (SameText(f->FieldName(), name)) return f.get();
    return nullptr;
}

rpc::Field& ClientDataSet::FieldByName(std::string_view name) {
    if (auto* f = FindField(name)) return *f;
    // Fail is declared noreturn, so no return statement follows.
    Fail("Field '" + std::string(name) + "' not found");
}

ClientDataSet::Record* ClientDataSet::Current() { return pos_ < rows_.size() ? rows_[pos_].get() : nullptr; }

const db::Value& ClientDataSet::CurrentValue(std::size_t index) const {
    // During an insert or edit, fields read the edit buffer rather than the stored row.
    if (state_ == DataSetState::Insert || state_ == DataSetState::Edit) return buffer_[index];
    if (pos_ < rows_.size()) return rows_[pos_]->values[index];
    return Null;
}

void ClientDataSet::SetFieldValue(std::size_t index, db::Value value) {
    if (state_ != DataSetState::Insert && state_ != DataSetState::Edit) Fail("Dataset not in edit or insert mode");
    // touched_ records the assignment even of NULL, so an insert can tell an explicit NULL from a
    // field never set.
    buffer_[index] = std::move(value);
    touched_[index] = true;
}

void ClientDataSet::StartEditing(DataSetState state, std::size_t position) {
    buffer_.assign(defs_.size(), db::Value{});
    touched_.assign(defs_.size(), false);
    insertAt_ = position;
    state_ = state;
}

void ClientDataSet::Insert() {
    CheckBrowse();
    // Inserts at pos_, clamped to the number of rows; on an empty dataset the position is 0.
    StartEditing(DataSetState::Insert, std::min(pos_, rows_.size()));
}

void ClientDataSet::Append() {
    CheckBrowse();
    StartEditing(DataSetState::Insert, rows_.size());
}

void ClientDataSet::Edit() {
    CheckBrowse();
    Record* r = Current();
    if (!r) Fail("Cannot perform this operation on an empty dataset");
    StartEditing(DataSetState::Edit, pos_);
    // The buffer starts from the current row's values, so fields that are not assigned keep them.
    buffer_ = r->values;
}

void ClientDataSet::MarkChanged(Record& r) {
    // Only a record's first change takes an order number; later edits keep it, so the change set
    // follows the order in which rows were first changed.
    if (r.changeOrder == 0) r.changeOrder = nextChange_++;
}

void ClientDataSet::Post() {
    if (state_ == DataSetState::Insert) {
        auto r = std::make_unique<Record>();
        r->values = std::move(buffer_);
        r->status = RowStatus::Inserted;
        r->assigned = std::move(touched_);
        MarkChanged(*r);
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(insertAt_), std::move(r));
        pos_ = insertAt_;
        eof_ = false;
    } else if (state_ == DataSetState::Edit) {
        Record& r = *rows_[pos_];
        // A locally inserted row stays an insert, and its assigned flags accumulate over every
        // later edit.
        if (r.status == RowStatus::Inserted) {
            for (std::size_t i = 0; i < touched_.size(); ++i)
                if (touched_[i]) r.assigned[i] = true;
            r.values = std::move(buffer_);
        } else if (buffer_ != r.values) {
            // original is taken only at the first modification, so it keeps the values as read
            // across several edits.
            if (r.status == RowStatus::Unmodified) r.original = std::move(r.values);
            r.values = std::move(buffer_);
            // Editing a row back to its read values removes the pending change: a value edited
            // from 5 to 7 and back to 5 leaves nothing to apply.
            if (r.values == r.original) {
                r.Settle();
            } else {
                r.status = RowStatus::Modified;
                MarkChanged(r);
            }
        }
    } else {
        return;
    }
    buffer_.clear();
    touched_.clear();
    state_ = DataSetState::Browse;
}

void ClientDataSet::Cancel() {
    if (state_ != DataSetState::Insert && state_ != DataSetState::Edit) return;
    buffer_.clear();
    touched_.clear();
    state_ = DataSetState::Browse;
}

void ClientDataSet::Delete() {
    CheckBrowse();
    Record* r = Current();
    if (!r) Fail("Cannot perform this operation on an empty dataset");
    auto owned = std::move(rows_[pos_]);
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(pos_));
    // A row inserted locally is simply dropped, because there is nothing to delete on the server.
    if (owned->status != RowStatus::Inserted) {
        if (owned->status == RowStatus::Unmodified) owned->original = owned->values;
        owned->status = RowStatus::Deleted;
        // A modified row is deleted under its original values, which locate it on the server.
        owned->values = owned->original;
        MarkChanged(*owned);
        deleted_.push_back(std::move(owned));
    }
    // The cursor keeps its index, or moves to the new last row when the deleted row was the last
    // one.
    if (pos_ >= rows_.size() && pos_ > 0) pos_ = rows_.size() - 1;
    eof_ = rows_.empty();
}

int ClientDataSet::ChangeCount() const {
    int n = static_cast<int>(deleted_.size());
    for (const auto& r : rows_)
        if (r->status != RowStatus::Unmodified) ++n;
    return n;
}

int ClientDataSet::ApplyUpdates(int maxErrors) {
    CheckBrowse();
    std::vector<Record*> pending;
    for (auto& r : rows_)
        if (r->status != RowStatus::Unmodified) pending.push_back(r.get());
    for (auto& r : deleted_) pending.push_back(r.get());
    if (pending.empty()) return 0;
    // Sorting by changeOrder sends the changes in the order they were first made. Indexes into
    // delta.Changes equal indexes into pending, and both the error indexes and the settling loop
    // depend on that.
    std::sort(pending.begin(), pending.end(),
              [](const Record* a, const Record* b) { return a->changeOrder < b->changeOrder; });

    Delta delta;
    delta.Fields = defs_;
    delta.Changes.reserve(pending.size());
    for (Record* r : pending) {
        Change c;
        switch (r->status) {
        case RowStatus::Inserted:
            c.Kind = UpdateKind::Insert;
            c.NewValues = r->values;
            c.Changed = r->assigned;
            break;
        case RowStatus::Modified:
            c.Kind = UpdateKind::Modify;
            c.OldValues = r->original;
            c.NewValues = r->values;
            c.Changed.resize(defs_.size());
            // Changed marks only the fields that differ from the values as read.
            for (std::size_t i = 0; i < defs_.size(); ++i) c.Changed[i] = !(r->values[i] == r->original[i]);
            break;
        case RowStatus::Deleted:
            c.Kind = UpdateKind::Delete;
            c.OldValues = r->original;
            break;
        case RowStatus::Unmodified:
            break;
        }
        delta.Changes.push_back(std::move(c));
    }

    ApplyResult result = RemoteServer->ApplyUpdates(ProviderName, delta, maxErrors);

    std::vector<bool> failed(pending.size(), false), cancel(pending.size(), false);
    // Every failed row is marked before the handler runs, so a row left unreported after an Abort
    // still stays pending.
    for (const auto& e : result.Errors) failed[e.Index] = true;
    bool abort = false;
    for (const auto& e : result.Errors) {
        // Without a handler, each failed row stays pending.
        if (abort || !OnReconcileError) break;
        ReconcileAction action = ReconcileAction::Skip;
        OnReconcileError(*this, ReconcileError(e.Message), delta.Changes[e.Index].Kind, action);
        if (action == ReconcileAction::Cancel) cancel[e.Index] = true;
        if (action == ReconcileAction::Abort) abort = true;
    }

    // Settle each row: applied, cancelled, or left pending.
    std::vector<Record*> dropDeleted, dropInserted;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        Record* r = pending[i];
        // A row counts as applied only when the server kept the apply, processed that index, and
        // reported no error for it; with Processed 3 of 5 rows, rows 3 and 4 stay pending.
        bool applied = result.Applied && i < result.Processed && !failed[i];
        if (!applied && !cancel[i]) continue;
        // An applied deletion is dropped for good; a cancelled one settles here and is moved back
        // into rows_ below.
        if (r->status == RowStatus::Deleted) {
            if (applied)
                dropDeleted.push_back(r);
            else
                r->Settle();
            continue;
        }
        // A cancelled insert disappears from the dataset.
        if (!applied && r->status == RowStatus::Inserted) {
            dropInserted.push_back(r);
            continue;
        }
        // A cancelled modification gets its read values back.
        if (!applied) r->values = std::move(r->original);
        r->Settle();
    }
    // Removes records by pointer identity; erasing destroys them, which is why it waits until the
    // settling loop is done with the pointers.
    auto drop = [](std::vector<std::unique_ptr<Record>>& list, const std::vector<Record*>& gone) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::unique_ptr<Record>& r) {
                                      return std::find(gone.begin(), gone.end(), r.get()) != gone.end();
                                  }),
                   list.end());
    };
    if (!dropDeleted.empty()) drop(deleted_, dropDeleted);
    if (!dropInserted.empty()) drop(rows_, dropInserted);
    // Deletions undone by the handler come back as rows.
    for (auto it = deleted_.begin(); it != deleted_.end();) {
        if ((*it)->status == RowStatus::Unmodified) {
            // Restored rows go to the end of the dataset, not back to their former position.
            rows_.push_back(std::move(*it));
            it = deleted_.erase(it);
        } else {
            ++it;
        }
    }
    if (pos_ >= rows_.size()) pos_ = rows_.empty() ? 0 : rows_.size() - 1;
    eof_ = rows_.empty() ? true : eof_;
    return result.ErrorCount;
}

void ClientDataSet::CancelUpdates() {
    CheckActive();
    // Discards any open edit first. Inserted rows are then removed, modified rows get their read
    // values back, and deleted rows return at the end; the cursor goes to the first row.
    Cancel();
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                               [](const std::unique_ptr<Record>& r) { return r->status == RowStatus::Inserted; }),
                rows_.end());
    for (auto& r : rows_) {
        if (r->status == RowStatus::Modified) r->values = std::move(r->original);
        r->Settle();
    }
    for (auto& r : deleted_) {
        r->Settle();
        rows_.push_back(std::move(r));
    }
    deleted_.clear();
    pos_ = 0;
    bof_ = true;
    eof_ = rows_.empty();
}

void ClientDataSet::ReleaseAppliedRows() {
    CheckBrowse();
    // Keeps only the rows with a pending change; rows that were read but never changed are dropped
    // as well.
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                               [](const std::unique_ptr<Record>& r) { return r->status == RowStatus::Unmodified; }),
                rows_.end());
    pos_ = 0;
    bof_ = true;
    eof_ = rows_.empty();
}

}  // namespace rpc
