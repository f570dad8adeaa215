#ifndef VINTOR_HANDLES_H
#define VINTOR_HANDLES_H

#include <Rcpp.h>

class Storage;
class ResultSink;
struct ScanContext;

// Handles are external pointers with tag R NULL. A handle of an object owns
// it: it is freed by its routine (delete_storage, close_output_file,
// close_result_sink, close_scan), which clears the handle, or else by the
// handle's finalizer when the garbage collector reclaims the handle (for a
// file, also when R exits: the file is then closed with everything written).
// One registry remembers which addresses the library handed out as which
// kind, so a handle given where another kind is expected is refused instead
// of being reinterpreted, and a finalizer frees only what is live and not
// cleared, so an object is never freed twice.
enum class HandleKind { storage, file, sink, scan };

// A handle without an object (a null address), as for "no file".
SEXP make_empty_handle();

// A handle that owns `object`, registered as live under `kind`; a scan
// handle also protects `kept` (the R objects its context reads) for as long
// as it lives. The caller still owns the object when this throws. R
// allocation failures surface as C++ exceptions so that the caller's owners
// still run.
SEXP make_owning_handle(void* object, HandleKind kind, SEXP kept = R_NilValue);

// Forgets a live object that its routine is about to free.
void unregister_handle(const void* object);

// The live Storage behind a storage handle; throws for anything else.
Storage* storage_from_handle(SEXP handle);

// The columns a scan call or a probe reads: those of a double matrix, or
// the block of a storage that its reads were prepared into (see
// prepare_columns()), which has no names; a preparation pending there is
// completed first, on the storage's threads, unless `leave_pending` (the
// scan call decides). Throws for anything else.
struct ColumnBlock {
    const double* values;
    std::size_t rows, columns;
    bool is_matrix;
};
ColumnBlock column_block(SEXP matrix_or_storage, bool leave_pending = false);

// The open sink behind a file handle (`kind` file) or a sink handle (`kind`
// sink), or null for a handle without a file; throws for any other value.
ResultSink* sink_from_handle(SEXP handle, HandleKind kind);

// The open scan behind a scan handle, or null for one already closed;
// throws for any other value.
ScanContext* scan_from_handle(SEXP handle);

#endif
