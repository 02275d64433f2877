/*
 * Runs SQL on a Firebird attachment. A Query parses its text for :NAME parameters and prepares it,
 * reusing a statement the connection kept when it can. It then builds an input message from the
 * parameter values and either opens a cursor for SELECTs or executes once, decoding each row into
 * its Field list. Each run joins the transaction with BeginStatement and leaves with EndStatement,
 * failures included; an open cursor holds that share in epoch until FinishCursor ends it. Prepared
 * handles belong to one attachment generation, so after a reconnect they are stale and are
 * prepared again.
 */
#include "platform/db/Query.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "platform/db/Internal.h"
#include "platform/db/Text.h"

namespace db {
namespace {

// The largest byte length sent as a VARCHAR parameter. Longer converted texts are rejected in
// BuildInput, not truncated.
constexpr unsigned kMaxVarchar = 32765;

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// memcpy reads and writes at offsets taken from server metadata without alignment or aliasing
// assumptions.
template <class T>
T Load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void Store(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Values are checked before encodeDate/encodeTime see them, so February 29 in a non-leap year or
// hour 24 is refused with the value in the message. fraction counts ten-thousandths of a second,
// the ISC time unit.
void CheckDateTime(const DateTime& d) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool ok = d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
              d.day <= kDays[d.month - 1] + (d.month == 2 && IsLeap(d.year) ? 1 : 0) &&
              d.hour >= 0 && d.hour <= 23 && d.minute >= 0 && d.minute <= 59 && d.second >= 0 &&
              d.second <= 59 && d.fraction >= 0 && d.fraction <= 9999;
    if (!ok) throw Error("Invalid date-time value " + d.ToString());
}

// Ends a statement's share of `t` on the way out of a failure the caller rethrows; a failure
// here would only hide that one.
void EndStatementAfterFailure(Transaction& t, uint64_t epoch) {
    try {
        t.impl().EndStatement(epoch);
    } catch (...) {
    }
}

// CHAR or VARCHAR in charset OCTETS is binary, so it maps to Blob. A scaled integer column is a
// decimal: NUMERIC(15,3) stored as INT64 with scale -3 maps to Decimal. A BLOB of subtype 1 is
// text.
FieldType TypeOf(const Column& c) {
    switch (c.type) {
        case SQL_TEXT:
        case SQL_VARYING: return c.charset == fb::kCsOctets ? FieldType::Blob : FieldType::String;
        case SQL_SHORT:
        case SQL_LONG: return c.scale == 0 ? FieldType::Integer : FieldType::Decimal;
        case SQL_INT64: return c.scale == 0 ? FieldType::LargeInt : FieldType::Decimal;
        case SQL_FLOAT:
        case SQL_DOUBLE:
        case SQL_D_FLOAT: return FieldType::Double;
        case SQL_TIMESTAMP:
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIME: return FieldType::DateTime;
        case SQL_BOOLEAN: return FieldType::Boolean;
        case SQL_BLOB: return c.subType == 1 ? FieldType::String : FieldType::Blob;
        default: return FieldType::Unknown;
    }
}

// Turns byte lengths into character counts: a VARCHAR(10) in UTF8 reports 40 bytes, so Size()
// gives 10. Character sets other than these two count one byte per character.
int BytesPerChar(unsigned cs) {
    return cs == fb::kCsUtf8 ? 4 : cs == fb::kCsUnicodeFss ? 3 : 1;
}

}  // namespace

// ---- preparing ------------------------------------------------------------------------

Transaction& Query::Impl::ResolveTx() {
    // An explicit transaction must belong to this query's connection, because its handle is used
    // with this attachment.
    if (!conn) ThrowNotConnected();
    if (tx && tx->impl().conn != conn) throw Error("The query's transaction belongs to another connection");
    return tx ? *tx : conn->DefaultTransaction();
}

// The statement goes back to the connection's cache only if the connection is still attached, the
// cache size is above 0 and the statement was prepared in the current generation. Otherwise it is
// freed. Describe passes reusable=false so that a statement it rejects is never cached.
void Query::Impl::Unprepare(bool reusable) {
    cursor.reset();
    if (cursorTx) {
        std::erase(cursorTx->impl().cursors, self);
        cursorTx = nullptr;
    }
    active = false;
    eof = true;
    epoch = 0;
    if (stmt) {
        if (reusable && conn && conn->impl().att && conn->impl().statementCacheSize > 0 &&
            stmtGeneration == conn->impl().generation)
            conn->impl().KeepStatement(std::move(stmtText), stmt, stmtType);
        else
            FreeStatement(stmt);
    }
    stmtText.clear();
    inMeta.reset();
    outMeta.reset();
}

// Whitespace-only text is refused before any server call. On an ISO8859_1 connection the converted
// text is both what the server gets and the cache key.
std::string Query::Impl::TextToSend() const {
    if (parsed.sql.find_first_not_of(" \t\r\n") == std::string::npos)
        throw Error("The query has no SQL text");
    return conn->impl().latin1 ? Utf8ToLatin1(parsed.sql) : parsed.sql;
}

// Returns true when the current statement still matches the attachment generation, or when the
// cache held one with the same text, whose metadata Describe then rebuilds. When not attached it
// returns false, and Prepare's Handle() call connects.
bool Query::Impl::PrepareWithoutServer() {
    auto& ci = conn->impl();
    if (stmt && stmtGeneration == ci.generation) return true;
    Unprepare();
    if (!ci.att) return false;
    std::string text = TextToSend();
    if (!ci.TakeStatement(text, stmt, stmtType)) return false;
    stmtText = std::move(text);
    stmtGeneration = ci.generation;
    Describe();
    return true;
}

// Prepares in SQL dialect 3 and asks for the statement's metadata with the prepare. A cache hit in
// PrepareWithoutServer skips this.
void Query::Impl::Prepare(Transaction& t) {
    if (PrepareWithoutServer()) return;
    auto& ci = conn->impl();
    std::string text = TextToSend();
    fb::Status st;
    fb::IStatement* s = ci.Handle()->prepare(&st, t.impl().Handle(), static_cast<unsigned>(text.size()),
                                             text.c_str(), 3, fb::IStatement::PREPARE_PREFETCH_METADATA);
    st.Check(ci.latin1);
    // The handle is owned by the Ref before getType, so a failing getType still releases it.
    stmt.reset(s);
    stmtType = stmt->getType(&st);
    st.Check(ci.latin1);
    stmtText = std::move(text);
    stmtGeneration = ci.generation;
    Describe();
}

// Transaction control statements are refused, so transactions start and end only through
// db::Transaction. The server's marker count must equal parsed.positions; a statement with extra
// markers that have no :NAME fails here.
void Query::Impl::Describe() {
    auto& ci = conn->impl();
    fb::Status st;
    if (stmtType == isc_info_sql_stmt_start_trans || stmtType == isc_info_sql_stmt_commit ||
        stmtType == isc_info_sql_stmt_rollback) {
        Unprepare(false);
        throw Error("Transaction statements are not run as SQL; use db::Transaction");
    }
    inMeta.reset(stmt->getInputMetadata(&st));
    st.Check(ci.latin1);
    unsigned inCount = inMeta->getCount(&st);
    if (inCount != parsed.positions.size()) {
        Unprepare(false);
        throw Error("The statement has " + std::to_string(inCount) +
                    " parameter markers but names " + std::to_string(parsed.positions.size()) +
                    " (only :NAME parameters are supported)");
    }
    outMeta.reset(stmt->getOutputMetadata(&st));
    st.Check(ci.latin1);

    auto text = [&](const char* raw) {
        std::string t = raw ? raw : "";
        return ci.latin1 ? Latin1ToUtf8(t) : t;
    };
    unsigned n = outMeta->getCount(&st);
    columns.assign(n, Column{});
    std::vector<Field> newFields;
    newFields.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        Column& c = columns[i];
        // The low bit of a type code marks a nullable column; clearing it gives the base type, so
        // SQL_LONG+1 becomes SQL_LONG.
        c.type = outMeta->getType(&st, i) & ~1u;
        c.subType = outMeta->getSubType(&st, i);
        c.length = outMeta->getLength(&st, i);
        c.scale = outMeta->getScale(&st, i);
        c.charset = outMeta->getCharSet(&st, i);
        c.offset = outMeta->getOffset(&st, i);
        c.nullOffset = outMeta->getNullOffset(&st, i);
        const char* alias = outMeta->getAlias(&st, i);
        const char* field = outMeta->getField(&st, i);
        const char* relation = outMeta->getRelation(&st, i);
        st.Check(ci.latin1);
        // An alias wins over the column name. On ISO8859_1 connections names come back converted
        // to UTF-8.
        std::string name = text(alias && *alias ? alias : field);
        FieldType ft = TypeOf(c);
        int size = static_cast<int>(c.length);
        if (c.type == SQL_TEXT || c.type == SQL_VARYING)
            size = static_cast<int>(c.length) / BytesPerChar(c.charset);
        int precision = c.type == SQL_SHORT ? 4 : c.type == SQL_LONG ? 9 : c.type == SQL_INT64 ? 18 : 0;
        // Server scales are negative (-3 for three decimals), so Field gets the positive count.
        Field& f = newFields.emplace_back(std::move(name), ft, size, precision, -c.scale);
        // An expression has no table; its "field" is only the name the server gave it.
        if (relation && *relation) f.SetOrigin(FieldOrigin{text(relation), text(field), c.type == SQL_BLOB});
    }
    // fields is replaced only after every metadata call has succeeded; a failure earlier leaves
    // the previous Field list.
    outBuf.assign(n ? outMeta->getMessageLength(&st) : 0, 0);
    st.Check(ci.latin1);
    fields = std::move(newFields);
}

// ---- parameters -----------------------------------------------------------------------

std::vector<unsigned char> Query::Impl::BuildInput(fb::Ref<fb::IMessageMetadata>& meta) {
    // Each input slot is typed after the value assigned, not after the server's description. Text
    // becomes VARCHAR of its exact byte length in the connection's character set; a Decimal
    // becomes INT64 with a negated scale; a DateTime becomes TIMESTAMP. With no parameters the
    // buffer is empty and meta is left unset.
    std::vector<unsigned char> buf;
    size_t n = parsed.positions.size();
    if (n == 0) return buf;
    auto& ci = conn->impl();
    fb::Status st;

    std::vector<std::string> texts(n);
    fb::Ref<fb::IMetadataBuilder> builder(inMeta->getBuilder(&st));
    st.Check();
    auto describe = [&](unsigned i, unsigned type, unsigned length, int scale = 0) {
        builder->setType(&st, i, type);
        builder->setLength(&st, i, length);
        builder->setScale(&st, i, scale);
        builder->setSubType(&st, i, 0);
    };
    for (unsigned i = 0; i < n; ++i) {
        // parsed.positions[i] picks the Param whose value fills marker i.
        const db::Value& v = params[parsed.positions[i]].Value();
        if (auto* s = std::get_if<std::string>(&v)) {
            texts[i] = ci.latin1 ? Utf8ToLatin1(*s) : *s;
            if (texts[i].size() > kMaxVarchar)
                throw Error("Parameter \"" + params[parsed.positions[i]].Name() +
                            "\" is too long for a text parameter");
            // A length of at least 1 is declared even for an empty string; the stored length
            // prefix still says 0.
            describe(i, SQL_VARYING, std::max<unsigned>(1, static_cast<unsigned>(texts[i].size())));
            builder->setCharSet(&st, i, ci.csId);
        } else if (std::holds_alternative<int32_t>(v)) {
            describe(i, SQL_LONG, 4);
        } else if (std::holds_alternative<int64_t>(v)) {
            describe(i, SQL_INT64, 8);
        } else if (auto* d = std::get_if<Decimal>(&v)) {
            // Scale 18 is the most an INT64 column takes.
            if (d->scale < 0 || d->scale > 18) throw Error("Numeric scale out of range");
            describe(i, SQL_INT64, 8, -d->scale);
        } else if (std::holds_alternative<DateTime>(v)) {
            describe(i, SQL_TIMESTAMP, 8);
        } else if (std::holds_alternative<double>(v)) {
            describe(i, SQL_DOUBLE, 8);
        }
        // NULL keeps the described type
        st.Check();
    }
    meta.reset(builder->getMetadata(&st));
    st.Check();
    buf.assign(meta->getMessageLength(&st), 0);
    st.Check();

    const fb::Library& lib = fb::Lib();
    for (unsigned i = 0; i < n; ++i) {
        unsigned off = meta->getOffset(&st, i);
        unsigned nullOff = meta->getNullOffset(&st, i);
        st.Check();
        const db::Value& v = params[parsed.positions[i]].Value();
        // A null indicator of -1 marks NULL. A NULL slot keeps the server's type, and its data
        // bytes stay zero.
        Store<ISC_SHORT>(&buf[nullOff], db::IsNull(v) ? -1 : 0);
        unsigned char* p = &buf[off];
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    // VARCHAR layout: a 2-byte length, then the bytes.
                    Store<uint16_t>(p, static_cast<uint16_t>(texts[i].size()));
                    std::memcpy(p + 2, texts[i].data(), texts[i].size());
                } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                                     std::is_same_v<T, double>) {
                    Store<T>(p, x);
                } else if constexpr (std::is_same_v<T, Decimal>) {
                    // Raw units paired with the slot's scale: Decimal{12345, 2} is sent as 12345
                    // at scale -2, meaning 123.45.
                    Store<int64_t>(p, x.units);
                } else if constexpr (std::is_same_v<T, DateTime>) {
                    CheckDateTime(x);
                    ISC_TIMESTAMP ts;
                    ts.timestamp_date = lib.util->encodeDate(x.year, x.month, x.day);
                    ts.timestamp_time = lib.util->encodeTime(x.hour, x.minute, x.second, x.fraction);
                    Store(p, ts);
                }
            },
            v);
    }
    return buf;
}

// ---- reading rows ---------------------------------------------------------------------

void Query::Impl::ReadRow(fb::ITransaction* tra) {
    // Decodes outBuf, as filled by a fetch or an execute, into fields. ISO8859_1 columns are
    // always converted to UTF-8. NONE columns are converted only on an ISO8859_1 connection.
    // OCTETS stays raw.
    auto& ci = conn->impl();
    const fb::Library& lib = fb::Lib();
    auto text = [&](std::string raw, unsigned cs) {
        if (cs == fb::kCsLatin1 || (cs == fb::kCsNone && ci.latin1)) return Latin1ToUtf8(raw);
        return raw;
    };
    for (size_t i = 0; i < columns.size(); ++i) {
        const Column& c = columns[i];
        const unsigned char* p = &outBuf[c.offset];
        Field& f = fields[i];
        // The SQL_NULL type carries no data, so it reads as NULL like a set indicator.
        if (Load<ISC_SHORT>(&outBuf[c.nullOffset]) == -1 || c.type == SQL_NULL) {
            f.SetValue(std::monostate{});
            continue;
        }
        switch (c.type) {
            case SQL_TEXT: {
                std::string raw(reinterpret_cast<const char*>(p), c.length);
                if (c.charset != fb::kCsOctets) {
                    // Trailing pad blanks are cut from CHAR text but not from OCTETS, where a 0x20
                    // byte is data.
                    auto end = raw.find_last_not_of(' ');
                    raw.resize(end == std::string::npos ? 0 : end + 1);
                }
                f.SetValue(c.charset == fb::kCsOctets ? raw : text(std::move(raw), c.charset));
                break;
            }
            case SQL_VARYING: {
                auto len = Load<uint16_t>(p);
                std::string raw(reinterpret_cast<const char*>(p + 2), len);
                f.SetValue(c.charset == fb::kCsOctets ? raw : text(std::move(raw), c.charset));
                break;
            }
            case SQL_SHORT:
                if (c.scale == 0) f.SetValue(static_cast<int32_t>(Load<int16_t>(p)));
                else f.SetValue(Decimal{Load<int16_t>(p), -c.scale});
                break;
            case SQL_LONG:
                if (c.scale == 0) f.SetValue(Load<int32_t>(p));
                else f.SetValue(Decimal{Load<int32_t>(p), -c.scale});
                break;
            case SQL_INT64:
                if (c.scale == 0) f.SetValue(Load<int64_t>(p));
                else f.SetValue(Decimal{Load<int64_t>(p), -c.scale});
                break;
            case SQL_FLOAT: f.SetValue(static_cast<double>(Load<float>(p))); break;
            case SQL_DOUBLE:
            case SQL_D_FLOAT: f.SetValue(Load<double>(p)); break;
            // Booleans read as the integers 0 and 1.
            case SQL_BOOLEAN: f.SetValue(static_cast<int32_t>(*p ? 1 : 0)); break;
            case SQL_TIMESTAMP:
            case SQL_TYPE_DATE:
            case SQL_TYPE_TIME: {
                DateTime d;
                unsigned y = 0, mo = 0, da = 0, h = 0, mi = 0, s = 0, fr = 0;
                if (c.type == SQL_TIMESTAMP) {
                    auto ts = Load<ISC_TIMESTAMP>(p);
                    lib.util->decodeDate(ts.timestamp_date, &y, &mo, &da);
                    lib.util->decodeTime(ts.timestamp_time, &h, &mi, &s, &fr);
                } else if (c.type == SQL_TYPE_DATE) {
                    lib.util->decodeDate(Load<ISC_DATE>(p), &y, &mo, &da);
                } else {
                    lib.util->decodeTime(Load<ISC_TIME>(p), &h, &mi, &s, &fr);
                }
                // A DATE leaves the time parts at zero and a TIME leaves the date parts at zero.
                d = DateTime{int(y), int(mo), int(da), int(h), int(mi), int(s), int(fr)};
                f.SetValue(d);
                break;
            }
            case SQL_BLOB: {
                auto id = Load<ISC_QUAD>(p);
                fb::Status st;
                // The blob is read whole, in 16 KB segments, in the transaction that fetched the
                // row. getSegment signals the end with NO_DATA.
                fb::Ref<fb::IBlob> blob(ci.Handle()->openBlob(&st, tra, &id, 0, nullptr));
                st.Check(ci.latin1);
                std::string data;
                char chunk[16384];
                for (;;) {
                    unsigned got = 0;
                    int r = blob->getSegment(&st, sizeof chunk, chunk, &got);
                    if (r == fb::IStatus::RESULT_NO_DATA) break;
                    st.Check(ci.latin1);
                    data.append(chunk, got);
                }
                blob->close(&st);
                // A successful close released the blob, so the Ref only forgets it. After a failed
                // close the Ref releases it.
                blob.End(!st.Failed());
                f.SetValue(c.subType == 1 ? text(std::move(data), c.charset) : data);
                break;
            }
            default: f.SetValue(std::monostate{}); break;
        }
    }
}

// ---- cursors --------------------------------------------------------------------------

void Query::Impl::DropCursor() {
    // Used when the transaction ends. It never calls EndStatement, so no automatic commit is
    // attempted.
    if (cursor) {
        fb::Status st;
        cursor->close(&st);
        cursor.End(!st.Failed());
    }
    if (cursorTx) std::erase(cursorTx->impl().cursors, self);
    cursorTx = nullptr;
    epoch = 0;
    eof = true;
}

void Query::Impl::FinishCursor() {
    // cursorTx and epoch are saved before DropCursor clears them. Ending the share may commit an
    // automatic transaction and can throw.
    Transaction* t = cursorTx;
    uint64_t e = epoch;
    DropCursor();
    if (t) t->impl().EndStatement(e);
}

// ---- Query ----------------------------------------------------------------------------

Query::Query(Connection& connection, Transaction* tx) : impl_(std::make_unique<Impl>()) {
    // The connection's query list holds this pointer until the destructor removes it.
    impl_->conn = &connection;
    impl_->self = this;
    impl_->tx = tx;
    connection.impl().queries.push_back(this);
}

// Close errors are swallowed. Unprepare then hands a current statement to the connection's cache
// or frees it.
Query::~Query() {
    try {
        Close();
    } catch (...) {
    }
    if (impl_->conn) {
        impl_->Unprepare();
        std::erase(impl_->conn->impl().queries, this);
    }
}

void Query::SetSQL(std::string sql) {
    Close();
    // Unchanged text keeps the prepared statement and the current parameters.
    if (sql == impl_->sql) return;  // keeps the prepared statement
    if (impl_->conn) impl_->Unprepare();
    impl_->sql = std::move(sql);
    impl_->parsed = ParseSql(impl_->sql);
    std::vector<Param> params;
    for (const auto& name : impl_->parsed.names) {
        Param p(name);
        // FindParam still searches the old list here, so values carry over by name,
        // case-insensitively.
        if (Param* old = FindParam(name)) p.SetValue(old->Value());
        params.push_back(std::move(p));
    }
    impl_->params = std::move(params);
    impl_->fields.clear();
    impl_->columns.clear();
}

const std::string& Query::SQL() const { return impl_->sql; }

void Query::SetTransaction(Transaction* tx) {
    Close();
    impl_->tx = tx;
}

Param* Query::FindParam(std::string_view name) {
    for (auto& p : impl_->params)
        if (SameName(p.Name(), name)) return &p;
    return nullptr;
}

Param& Query::ParamByName(std::string_view name) {
    if (Param* p = FindParam(name)) return *p;
    throw Error("Parameter \"" + std::string(name) + "\" not found");
}

std::vector<Param>& Query::Params() { return impl_->params; }

// A prepare needs a transaction handle, so even a plain prepare joins the transaction and leaves
// it again.
void Query::Prepare() {
    if (!impl_->conn) ThrowNotConnected();
    if (impl_->PrepareWithoutServer()) return;
    Transaction& t = impl_->ResolveTx();
    uint64_t e = t.impl().BeginStatement();
    try {
        impl_->Prepare(t);
    } catch (...) {
        EndStatementAfterFailure(t, e);
        throw;
    }
    t.impl().EndStatement(e);
}

void Query::Open() {
    Close();
    auto& q = *impl_;
    Transaction& t = q.ResolveTx();
    uint64_t e = t.impl().BeginStatement();
    try {
        q.Prepare(t);
        // Statements without output columns are refused; the throw is inside the try, so the share
        // is still ended.
        if (q.columns.empty()) throw Error("The statement returns no rows; use ExecSQL");
        fb::Ref<fb::IMessageMetadata> inMeta;
        std::vector<unsigned char> inBuf = q.BuildInput(inMeta);
        auto& ci = q.conn->impl();
        fb::Status st;
        if (q.stmtType == isc_info_sql_stmt_select || q.stmtType == isc_info_sql_stmt_select_for_upd) {
            fb::IResultSet* rs = q.stmt->openCursor(&st, t.impl().Handle(), inMeta.get(),
                                                    inBuf.empty() ? nullptr : inBuf.data(),
                                                    q.outMeta.get(), 0);
            st.Check(ci.latin1);
            q.cursor.reset(rs);
            q.cursorTx = &t;
            q.epoch = e;
            t.impl().cursors.push_back(this);
            q.active = true;
            q.eof = false;
            // Fields are set to NULL first, so a cursor with no rows shows NULLs, not the previous
            // values.
            for (auto& f : q.fields) f.SetValue(std::monostate{});
            // From here the catch must not end the share, because the cursor holds it. If Next
            // fails, it finishes the cursor itself.
            e = 0;  // the cursor owns the statement's share now
            Next();
        } else {
            // EXECUTE PROCEDURE, INSERT ... RETURNING: one row
            q.stmt->execute(&st, t.impl().Handle(), inMeta.get(), inBuf.empty() ? nullptr : inBuf.data(),
                            q.outMeta.get(), q.outBuf.data());
            // Not a SELECT: execute fills outBuf with the single row, such as EXECUTE PROCEDURE or
            // INSERT ... RETURNING output.
            st.Check(ci.latin1);
            q.ReadRow(t.impl().Handle());
            q.rowsAffected = static_cast<int64_t>(q.stmt->getAffectedRecords(&st));
            q.active = true;
            q.eof = false;
            t.impl().EndStatement(e);
        }
    } catch (...) {
        if (e != 0) EndStatementAfterFailure(t, e);
        throw;
    }
}

bool Query::Active() const { return impl_->active; }

bool Query::Eof() const { return impl_->eof; }

void Query::Next() {
    auto& q = *impl_;
    // A single-row result has no cursor: the first Next only sets eof.
    if (!q.active) throw Error("The query is not open");
    if (q.eof) return;
    if (!q.cursor) {  // single-row result
        q.eof = true;
        return;
    }
    fb::Status st;
    int r = q.cursor->fetchNext(&st, q.outBuf.data());
    // A ReadRow failure finishes the cursor before rethrowing, so the transaction share is not
    // left open.
    if (r == fb::IStatus::RESULT_OK) {
        try {
            q.ReadRow(q.cursorTx->impl().Handle());
        } catch (...) {
            q.FinishCursor();
            throw;
        }
        return;
    }
    if (r == fb::IStatus::RESULT_NO_DATA) {
        q.FinishCursor();
        return;
    }
    // Throwing inside a try lets the cursor finish before the server's error goes on. A failure in
    // FinishCursor is swallowed so it does not replace that error.
    try {
        st.Throw(q.conn->impl().latin1);
    } catch (...) {
        try {
            q.FinishCursor();
        } catch (...) {
        }
        throw;
    }
}

void Query::Close() {
    auto& q = *impl_;
    // Only a cursor holds a transaction share; a single-row result is just marked inactive.
    bool had = static_cast<bool>(q.cursor);
    q.active = false;
    if (had) q.FinishCursor();
    q.eof = true;
}

// A SELECT is opened and closed at once, with no rows read and 0 rows affected. Other statements
// execute and report affected records.
void Query::ExecSQL() {
    Close();
    auto& q = *impl_;
    Transaction& t = q.ResolveTx();
    uint64_t e = t.impl().BeginStatement();
    try {
        q.Prepare(t);
        fb::Ref<fb::IMessageMetadata> inMeta;
        std::vector<unsigned char> inBuf = q.BuildInput(inMeta);
        auto& ci = q.conn->impl();
        fb::Status st;
        void* in = inBuf.empty() ? nullptr : inBuf.data();
        if (q.stmtType == isc_info_sql_stmt_select || q.stmtType == isc_info_sql_stmt_select_for_upd) {
            fb::Ref<fb::IResultSet> rs(
                q.stmt->openCursor(&st, t.impl().Handle(), inMeta.get(), in, q.outMeta.get(), 0));
            st.Check(ci.latin1);
            rs->close(&st);
            rs.End(!st.Failed());
            q.rowsAffected = 0;
        } else {
            // Output metadata and a buffer are passed only when the statement has columns, such as
            // EXECUTE PROCEDURE with outputs; the row is not decoded.
            q.stmt->execute(&st, t.impl().Handle(), inMeta.get(), in,
                            q.columns.empty() ? nullptr : q.outMeta.get(),
                            q.columns.empty() ? nullptr : q.outBuf.data());
            st.Check(ci.latin1);
            q.rowsAffected = static_cast<int64_t>(q.stmt->getAffectedRecords(&st));
        }
    } catch (...) {
        EndStatementAfterFailure(t, e);
        throw;
    }
    t.impl().EndStatement(e);
}

int64_t Query::RowsAffected() const { return impl_->rowsAffected; }

size_t Query::FieldCount() const { return impl_->fields.size(); }

const Field& Query::Fields(size_t index) const {
    // Index checks throw db::Error instead of indexing past the vector.
    if (index >= impl_->fields.size())
        throw Error("Field index " + std::to_string(index) + " out of range");
    return impl_->fields[index];
}

const Field* Query::FindField(std::string_view name) const {
    // Lookup is case-insensitive and returns the first match when two columns share a name.
    for (const auto& f : impl_->fields)
        if (SameName(f.Name(), name)) return &f;
    return nullptr;
}

const Field& Query::FieldByName(std::string_view name) const {
    if (const Field* f = FindField(name)) return *f;
    throw Error("Field \"" + std::string(name) + "\" not found");
}

}  // namespace db
