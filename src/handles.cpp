#include "handles.h"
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

SEXP make_external_pointer(void* address) {
    return R_MakeExternalPtr(address, R_NilValue, R_NilValue);
}

}  // namespace

SEXP make_handle(void* address) {
    return Rcpp::unwindProtect([address] { return make_external_pointer(address); });
}

void register_storage(Storage* storage) { live_storages().insert(storage); }
void unregister_storage(Storage* storage) { live_storages().erase(storage); }

Storage* storage_from_handle(SEXP handle) {
    Rcpp::XPtr<Storage> pointer(handle);
    Storage* storage = pointer.checked_get();
    if (live_storages().count(storage) == 0)
        throw Rcpp::exception("external pointer is not a storage handle");
    return storage;
}

void register_stream(std::FILE* stream) { live_streams().insert(stream); }
void unregister_stream(std::FILE* stream) { live_streams().erase(stream); }

std::FILE* stream_from_handle(SEXP handle) {
    std::FILE* stream = static_cast<std::FILE*>(file_address(handle));
    if (stream != nullptr && live_streams().count(stream) == 0)
        throw Rcpp::exception("external pointer is not a result file handle");
    return stream;
}

void register_sink(ResultSink* sink) { live_sinks().insert(sink); }
void unregister_sink(ResultSink* sink) { live_sinks().erase(sink); }

ResultSink* sink_from_handle(SEXP handle) {
    ResultSink* sink = static_cast<ResultSink*>(file_address(handle));
    if (sink != nullptr && live_sinks().count(sink) == 0)
        throw Rcpp::exception("external pointer is not a result sink handle");
    return sink;
}
