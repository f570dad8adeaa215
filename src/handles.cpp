#include "handles.h"
#include "result_file.h"
#include "scan_context.h"
#include "storage.h"

#include <unordered_map>

namespace {

// Only ever touched on R's main thread.
std::unordered_map<const void*, HandleKind>& live_handles() {
    static std::unordered_map<const void*, HandleKind> live;
    return live;
}

bool is_live(const void* object, HandleKind kind) {
    const auto found = live_handles().find(object);
    return found != live_handles().end() && found->second == kind;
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
T* claim_live(SEXP handle, HandleKind kind) {
    T* object = static_cast<T*>(R_ExternalPtrAddr(handle));
    if (object == nullptr || !is_live(object, kind)) return nullptr;
    live_handles().erase(object);
    R_ClearExternalPtr(handle);
    return object;
}

void finalize_storage(SEXP handle) { delete claim_live<Storage>(handle, HandleKind::storage); }

void finalize_sink(SEXP handle, HandleKind kind) {
    if (ResultSink* sink = claim_live<ResultSink>(handle, kind)) {
        sink->close();
        delete sink;
    }
}
void finalize_file(SEXP handle) { finalize_sink(handle, HandleKind::file); }
void finalize_result_sink(SEXP handle) { finalize_sink(handle, HandleKind::sink); }

void finalize_scan(SEXP handle) { delete claim_live<ScanContext>(handle, HandleKind::scan); }

SEXP make_external_pointer(void* address, R_CFinalizer_t finalizer, bool on_exit, SEXP kept) {
    return Rcpp::unwindProtect([=] {
        SEXP handle = PROTECT(R_MakeExternalPtr(address, R_NilValue, kept));
        if (finalizer != nullptr)
            R_RegisterCFinalizerEx(handle, finalizer, on_exit ? TRUE : FALSE);
        UNPROTECT(1);
        return handle;
    });
}

}  // namespace

SEXP make_empty_handle() { return make_external_pointer(nullptr, nullptr, false, R_NilValue); }

// The address is live before its handle exists, so that no handle with a
// finalizer ever holds an address that is not (or no longer) its own.
SEXP make_owning_handle(void* object, HandleKind kind, SEXP kept) {
    R_CFinalizer_t finalizer = nullptr;
    switch (kind) {
        case HandleKind::storage: finalizer = finalize_storage; break;
        case HandleKind::file: finalizer = finalize_file; break;
        case HandleKind::sink: finalizer = finalize_result_sink; break;
        case HandleKind::scan: finalizer = finalize_scan; break;
    }
    // Files are closed at exit too, with everything written.
    const bool on_exit = kind == HandleKind::file || kind == HandleKind::sink;
    live_handles()[object] = kind;
    try {
        return make_external_pointer(object, finalizer, on_exit, kept);
    } catch (...) {
        live_handles().erase(object);
        throw;
    }
}

void unregister_handle(const void* object) { live_handles().erase(object); }

Storage* storage_from_handle(SEXP handle) {
    Rcpp::XPtr<Storage> pointer(handle);
    Storage* storage = pointer.checked_get();
    if (!is_live(storage, HandleKind::storage))
        throw Rcpp::exception("external pointer is not a storage handle");
    return storage;
}

ColumnBlock column_block(SEXP matrix_or_storage, bool leave_pending) {
    if (TYPEOF(matrix_or_storage) == EXTPTRSXP) {
        Storage& storage = *storage_from_handle(matrix_or_storage);
        if (!leave_pending) storage.pending_columns.complete(storage.num_threads);
        return ColumnBlock{storage.block.data(), storage.block_rows, storage.block_columns, false};
    }
    if (TYPEOF(matrix_or_storage) != REALSXP || !Rf_isMatrix(matrix_or_storage))
        throw Rcpp::exception("expecting a double matrix or a storage handle");
    return ColumnBlock{REAL(matrix_or_storage),
                       static_cast<std::size_t>(Rf_nrows(matrix_or_storage)),
                       static_cast<std::size_t>(Rf_ncols(matrix_or_storage)), true};
}

ResultSink* sink_from_handle(SEXP handle, HandleKind kind) {
    ResultSink* sink = static_cast<ResultSink*>(file_address(handle));
    if (sink != nullptr && !is_live(sink, kind))
        throw Rcpp::exception(kind == HandleKind::file
                                  ? "external pointer is not a result file handle"
                                  : "external pointer is not a result sink handle");
    return sink;
}

ScanContext* scan_from_handle(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP) throw Rcpp::exception("expecting a scan handle");
    ScanContext* scan = static_cast<ScanContext*>(R_ExternalPtrAddr(handle));
    if (scan != nullptr && !is_live(scan, HandleKind::scan))
        throw Rcpp::exception("external pointer is not a scan handle");
    return scan;
}
