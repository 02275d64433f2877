/*
 * Loads the Firebird client library once per process, under gMutex, and wraps the calls the rest
 * of the module builds on. Lib() opens the library named by SetVendorLib, or the default, and
 * resolves three entry points. It then caches the master, dispatcher and util interfaces along
 * with the two C functions. Status::Throw turns a status vector into an Error, and Xpb wraps a
 * parameter-block builder. SetVendorLib counts only if it is called before the first Lib().
 */
#include "platform/db/Client.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/db/FbApi.h"
#include "platform/db/Text.h"

namespace db {
namespace {

constexpr const char* kDefaultLib = "libfbclient.so.2";

std::mutex gMutex;
std::string gVendorLib;
std::string gLoadedLib;
fb::Library gLib;
bool gLoaded = false;

}  // namespace

void SetVendorLib(const std::string& path) {
    std::lock_guard lock(gMutex);
    gVendorLib = path;
}

std::string LoadedVendorLib() {
    std::lock_guard lock(gMutex);
    return gLoadedLib;
}

namespace fb {

const Library& Lib() {
    std::lock_guard lock(gMutex);
    // gLoaded is set only after every step has succeeded. A failed load therefore leaves it false,
    // and the next call tries again, taking whatever gVendorLib holds at that time.
    if (gLoaded) return gLib;
    std::string name = gVendorLib.empty() ? kDefaultLib : gVendorLib;
    // Never unloaded: the library keeps threads and exit handlers of its own.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw Error("Cannot load the Firebird client library \"" + name + "\": " +
                    (why ? why : "unknown error"));
    }
    using GetMaster = IMaster* (*)();
    auto getMaster = reinterpret_cast<GetMaster>(dlsym(handle, "fb_get_master_interface"));
    auto interpret = reinterpret_cast<decltype(Library::interpret)>(dlsym(handle, "fb_interpret"));
    auto sqlcode = reinterpret_cast<decltype(Library::sqlcode)>(dlsym(handle, "isc_sqlcode"));
    if (!getMaster || !interpret || !sqlcode) {
        // A library that lacks any of the three symbols is closed again before the error is
        // thrown.
        dlclose(handle);
        throw Error("\"" + name + "\" is not a Firebird 3 client library");
    }
    Library lib;
    lib.master = getMaster();
    lib.dispatcher = lib.master->getDispatcher();
    lib.util = lib.master->getUtilInterface();
    lib.interpret = interpret;
    lib.sqlcode = sqlcode;
    gLib = lib;
    gLoadedLib = name;
    gLoaded = true;
    return gLib;
}

std::string InterpretStatus(const intptr_t* vector) {
    std::string message;
    const ISC_STATUS* p = vector;
    char line[1024];
    // Each interpret call formats one message and moves p past its part of the vector. The
    // messages are joined with '\n'.
    while (Lib().interpret(line, sizeof line, &p) > 0) {
        if (!message.empty()) message += '\n';
        message += line;
    }
    if (message.empty()) message = "Unknown Firebird error";
    return message;
}

void Status::Throw(bool latin1) {
    const intptr_t* v = status_->getErrors();
    std::string message = InterpretStatus(v);
    // The Latin-1 conversion is applied only when the text is not already valid UTF-8.
    if (latin1 && !IsValidUtf8(message)) message = Latin1ToUtf8(message);
    // The engine code is taken only when the vector starts with an isc_arg_gds entry; otherwise it
    // is 0.
    int gds = (v[0] == isc_arg_gds) ? static_cast<int>(v[1]) : 0;
    int sql = static_cast<int>(Lib().sqlcode(v));
    throw Error(message, gds, sql);
}

// Each builder call uses a fresh Status and throws through Check when it fails. The builder is
// disposed of in the destructor.
Xpb::Xpb(unsigned kind) {
    Status st;
    builder_ = Lib().util->getXpbBuilder(&st, kind, nullptr, 0);
    st.Check();
}

Xpb::~Xpb() { builder_->dispose(); }

void Xpb::Int(unsigned char tag, int value) {
    Status st;
    builder_->insertInt(&st, tag, value);
    st.Check();
}

void Xpb::Str(unsigned char tag, const std::string& value) {
    Status st;
    builder_->insertString(&st, tag, value.c_str());
    st.Check();
}

void Xpb::Tag(unsigned char tag) {
    Status st;
    builder_->insertTag(&st, tag);
    st.Check();
}

const unsigned char* Xpb::Buffer() {
    Status st;
    auto* b = builder_->getBuffer(&st);
    st.Check();
    return b;
}

unsigned Xpb::Length() {
    Status st;
    unsigned n = builder_->getBufferLength(&st);
    st.Check();
    return n;
}

}  // namespace fb
}  // namespace db
