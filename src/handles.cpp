#include "handles.h"
#include "result_sink.h"
#include "storage.h"

#include <unordered_set>

namespace {

// Only ever touched on R's main thread.
std::unordered_set<const void*>& live_storages() {
    static std::unordered_set<const void*> set;
    return set;
}

std::unordered_set<const void*>& live_streams() {
    static std::unordered_set<const void*> set;
    return set;
}

std::unordered_set<const void*>& live_sinks() {
    static std::unordered_set<const void*> set;
    return set;
}

// The address of a file or sink handle; both kinds test it the same way.
void* file_address(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP)
        throw Rcpp::exception(tfm::format("Expecting an external pointer for the result file: [type=%s].",
                                          Rf_type2char(TYPEOF(handle)))
                                  .c_str());
    return R_ExternalPtrAddr(handle);
}

// The finalizers run on the main thread, from the garbage collector or at
// exit: they neither throw nor call R. An address that is no longer live
// was freed by its routine, which also cleared the handle.
template <class T>
T* claim_live(SEXP handle, std::unordered_set<const void*>& live) {
    T* object = static_cast<T*>(R_ExternalPtrAddr(handle));
    if (object == nullptr || live.erase(object) == 0) return nullptr;
    R_ClearExternalPtr(handle);
    return object;
}

void finalize_storage(SEXP handle) { delete claim_live<Storage>(handle, live_storages()); }

void finalize_stream(SEXP handle) {
    if (std::FILE* stream = claim_live<std::FILE>(handle, live_streams())) std::fclose(stream);
}

void finalize_sink(SEXP handle) {
    if (ResultSink* sink = claim_live<ResultSink>(handle, live_sinks())) {
        sink->close();
        delete sink;
    }
}

SEXP make_external_pointer(void* address, R_CFinalizer_t finalizer, bool on_exit) {
    return Rcpp::unwindProtect([=] {
        SEXP handle = PROTECT(R_MakeExternalPtr(address, R_NilValue, R_NilValue));
        if (finalizer != nullptr)
            R_RegisterCFinalizerEx(handle, finalizer, on_exit ? TRUE : FALSE);
        UNPROTECT(1);
        return handle;
    });
}

// The address is live before its handle exists, so that no handle with a
// finalizer ever holds an address that is not (or no longer) its own.
SEXP make_owning_handle(void* address, std::unordered_set<const void*>& live,
                        R_CFinalizer_t finalizer, bool on_exit) {
    live.insert(address);
    try {
        return make_external_pointer(address, finalizer, on_exit);
    } catch (...) {
        live.erase(address);
        throw;
    }
}

}  // namespace

SEXP make_empty_handle() { return make_external_pointer(nullptr, nullptr, false); }

SEXP make_storage_handle(Storage* storage) {
    return make_owning_handle(storage, live_storages(), finalize_storage, false);
}

SEXP make_stream_handle(std::FILE* stream) {
    return make_owning_handle(stream, live_streams(), finalize_stream, true);
}

SEXP make_sink_handle(ResultSink* sink) {
    return make_owning_handle(sink, live_sinks(), finalize_sink, true);
}

void unregister_storage(Storage* storage) { live_storages().erase(storage); }

Storage* storage_from_handle(SEXP handle) {
    Rcpp::XPtr<Storage> pointer(handle);
    Storage* storage = pointer.checked_get();
    if (live_storages().count(storage) == 0)
        throw Rcpp::exception("external pointer is not a storage handle");
    return storage;
}

void unregister_stream(std::FILE* stream) { live_streams().erase(stream); }

std::FILE* stream_from_handle(SEXP handle) {
    std::FILE* stream = static_cast<std::FILE*>(file_address(handle));
    if (stream != nullptr && live_streams().count(stream) == 0)
        throw Rcpp::exception("external pointer is not a result file handle");
    return stream;
}

void unregister_sink(ResultSink* sink) { live_sinks().erase(sink); }

ResultSink* sink_from_handle(SEXP handle) {
    ResultSink* sink = static_cast<ResultSink*>(file_address(handle));
    if (sink != nullptr && live_sinks().count(sink) == 0)
        throw Rcpp::exception("external pointer is not a result sink handle");
    return sink;
}
