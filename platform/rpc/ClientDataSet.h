#pragma once
// A client dataset: rows fetched from a provider in packets, edited in memory, and sent
// back as a change set.
//
//   rpc::ClientDataSet CDSIndice;
//   CDSIndice.Name = "CDSIndice";
//   CDSIndice.RemoteServer = &DSPServer;
//   CDSIndice.ProviderName = "DPIndice";
//   CDSIndice.PacketRecords = 500;
//   CDSIndice.Params().CreateParam("CODIGO");
//   ...
//   CDSIndice.Close();
//   CDSIndice.Params().ParamByName("CODIGO").AsInteger(code);
//   CDSIndice.Open();                       // the first packet, with the field descriptions
//   std::string w = CDSIndice.FieldByName("RPL_INDICEESTOQUE").AsString();
//
// Further packets are fetched when Next moves past the rows held. Insert/Edit, setters of
// the fields and Post make pending changes; ApplyUpdates(maxErrors) sends every pending
// change in one request and returns the number of rows that failed; OnReconcileError runs
// once per failed row with the server's message. After an apply that the server rolled
// back, every row of it stays pending; after one it kept, only the failed rows do. An apply
// with nothing pending returns 0 without a request. Close discards every row and change.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/Param.h"
#include "platform/rpc/DSProviderConnection.h"
#include "platform/rpc/Error.h"
#include "platform/rpc/Field.h"
#include "platform/rpc/Provider.h"

namespace rpc {

class ClientDataSet;

// The parameters a client dataset sends with the first packet. A parameter's type follows
// the value last assigned; one never assigned travels as NULL.
class Params {
public:
    db::Param& CreateParam(std::string name);
    db::Param& ParamByName(std::string_view name);  // rpc::Error when unknown
    db::Param* FindParam(std::string_view name);
    std::size_t Count() const { return list_.size(); }
    db::Param& operator[](std::size_t i) { return list_[i]; }
    void Clear() { list_.clear(); }

private:
    std::vector<db::Param> list_;
};

// A failed row of an apply, with the server's message.
class ReconcileError : public Error {
public:
    using Error::Error;
};

enum class ReconcileAction { Skip, Abort, Merge, Correct, Cancel, Refresh };

enum class DataSetState { Inactive, Browse, Edit, Insert };

class ClientDataSet {
public:
    using ReconcileErrorEvent = std::function<void(ClientDataSet& DataSet, const ReconcileError& E,
                                                   UpdateKind UpdateKind, ReconcileAction& Action)>;

    ClientDataSet();
    ~ClientDataSet();
    ClientDataSet(const ClientDataSet&) = delete;
    ClientDataSet& operator=(const ClientDataSet&) = delete;

    std::string Name;                             // the component's name, for messages
    DSProviderConnection* RemoteServer = nullptr;
    std::string ProviderName;
    int PacketRecords = -1;                       // rows per packet; -1: every row at open
    bool FetchOnDemand = true;
    std::string CommandText;                      // sent when not empty (servers refuse it)
    // Runs once per failed row of an apply; Action arrives as Skip (the row stays pending).
    // Cancel drops the row's change, Abort leaves the rest unreported (still pending).
    ReconcileErrorEvent OnReconcileError;

    rpc::Params& Params() { return params_; }

    void Open();   // nothing when open
    void Close();  // discards every row and pending change
    bool Active() const { return state_ != DataSetState::Inactive; }
    DataSetState State() const { return state_; }

    // Navigation over the rows held; Next fetches the next packet when it moves past them.
    void First();
    void Next();
    void Last();  // fetches every remaining packet
    bool Eof() const { return eof_; }
    bool Bof() const { return bof_; }
    bool IsEmpty() const { return rows_.empty(); }
    std::size_t RecordCount() const { return rows_.size(); }  // rows held

    std::size_t FieldCount() const { return fields_.size(); }
    rpc::Field& Fields(std::size_t index);
    rpc::Field& FieldByName(std::string_view name);  // rpc::Error when unknown
    rpc::Field* FindField(std::string_view name);

    // Editing: Insert adds a row before the current one, Append after the last.
    void Insert();
    void Append();
    void Edit();
    void Post();
    void Cancel();
    void Delete();

    int ChangeCount() const;
    int ApplyUpdates(int maxErrors);
    void CancelUpdates();
    // Drops from memory every row that has no pending change (rows applied or read), so a
    // dataset that keeps inserting and applying does not grow. The cursor goes to the first row.
    void ReleaseAppliedRows();

    // Used by Field.
    const db::Value& CurrentValue(std::size_t index) const;
    void SetFieldValue(std::size_t index, db::Value value);

private:
    enum class RowStatus { Unmodified, Inserted, Modified, Deleted };
    struct Record {
        Row values;
        Row original;               // as read, kept once the row is changed: finds it on the server
        RowStatus status = RowStatus::Unmodified;
        std::vector<bool> assigned;  // an inserted row's fields that were given a value
        uint64_t changeOrder = 0;    // order of its first change, for the change set

        // No change pending any more: what it holds is as read.
        void Settle() {
            original.clear();
            status = RowStatus::Unmodified;
            assigned.clear();
            changeOrder = 0;
        }
    };

    void CheckActive() const;
    void CheckBrowse();
    bool FetchPacket();
    void AddRows(std::vector<Row>& rows);
    Record* Current();
    void MarkChanged(Record& r);
    void StartEditing(DataSetState state, std::size_t position);
    [[noreturn]] void Fail(const std::string& message) const;

    rpc::Params params_;
    DataSetState state_ = DataSetState::Inactive;
    std::vector<FieldDef> defs_;
    std::vector<std::unique_ptr<rpc::Field>> fields_;
    std::vector<std::unique_ptr<Record>> rows_;
    std::vector<std::unique_ptr<Record>> deleted_;  // read rows deleted, pending
    std::size_t pos_ = 0;
    bool eof_ = true, bof_ = true;
    bool allFetched_ = false;
    uint64_t nextChange_ = 1;

    // The row being inserted or edited.
    Row buffer_;
    std::vector<bool> touched_;
    std::size_t insertAt_ = 0;
    static const db::Value Null;
};

}  // namespace rpc
