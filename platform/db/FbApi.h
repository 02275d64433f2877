#pragma once
// Private: Firebird OO API access for this layer. Not for users of platform/db.

#include <firebird/Interface.h>
#include <ibase.h>

#include <string>
#include <utility>

#include "platform/db/Error.h"

namespace db::fb {

using Firebird::IAttachment;
using Firebird::IBlob;
using Firebird::IMaster;
using Firebird::IMessageMetadata;
using Firebird::IMetadataBuilder;
using Firebird::IProvider;
using Firebird::IResultSet;
using Firebird::IStatement;
using Firebird::IStatus;
using Firebird::ITransaction;
using Firebird::IUtil;
using Firebird::IXpbBuilder;

// The loaded client library; loads it on first use (thread-safe), throws db::Error.
struct Library {
    IMaster* master = nullptr;
    IProvider* dispatcher = nullptr;
    IUtil* util = nullptr;
    ISC_LONG (*interpret)(ISC_SCHAR*, unsigned int, const ISC_STATUS**) = nullptr;
    ISC_LONG (*sqlcode)(const ISC_STATUS*) = nullptr;
};
const Library& Lib();

// Reference to a reference-counted interface; release() on reset. Calls that end the
// object on success (detach, commit, close, free) go through the owner, which then drops
// the pointer with Forget().
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    void reset(T* p = nullptr) {
        if (p_) p_->release();
        p_ = p;
    }
    void Forget() { p_ = nullptr; }
    // After the object's closing call (free, close, detach): a call that succeeded released it,
    // one that failed did not, so the reference is dropped here.
    void End(bool closed) {
        if (closed)
            Forget();
        else
            reset();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A status object for one call sequence; disposed at scope end.
class Status {
public:
    Status() : status_(Lib().master->getStatus()), wrapper_(status_) {}
    ~Status() { status_->dispose(); }
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    Firebird::CheckStatusWrapper* operator&() { return &wrapper_; }
    bool Failed() const { return (status_->getState() & IStatus::STATE_ERRORS) != 0; }
    void Clear() { wrapper_.clearException(); }
    // Throws the server's message when the last call failed. latin1: texts in the status
    // vector come in ISO8859_1 (the connection's set) and are passed on as UTF-8.
    void Check(bool latin1 = false) {
        if (Failed()) Throw(latin1);
    }
    [[noreturn]] void Throw(bool latin1 = false);

private:
    IStatus* status_;
    Firebird::CheckStatusWrapper wrapper_;
};

// The server's message of a status vector: every line of fb_interpret, joined by '\n'.
std::string InterpretStatus(const intptr_t* vector);

// XPB builder owned for one scope.
class Xpb {
public:
    Xpb(unsigned kind);
    ~Xpb();
    Xpb(const Xpb&) = delete;
    Xpb& operator=(const Xpb&) = delete;
    void Int(unsigned char tag, int value);
    void Str(unsigned char tag, const std::string& value);
    void Tag(unsigned char tag);
    const unsigned char* Buffer();
    unsigned Length();

private:
    IXpbBuilder* builder_;
};

// Character set ids as the server numbers them.
constexpr unsigned kCsNone = 0, kCsOctets = 1, kCsAscii = 2, kCsUnicodeFss = 3, kCsUtf8 = 4,
                   kCsLatin1 = 21;

}  // namespace db::fb
