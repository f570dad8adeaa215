#ifndef VINTOR_HANDLES_H
#define VINTOR_HANDLES_H

#include <Rcpp.h>
#include <cstdio>

class Storage;
class ResultSink;

// Handles are external pointers with tag and protected value R NULL. A
// handle of an object owns it: it is freed by its routine (delete_storage,
// close_output_file, close_result_sink), which clears the handle, or else by
// the handle's finalizer when the garbage collector reclaims the handle (for
// a file, also when R exits: the file is then closed with everything
// written). A finalizer frees only what is live and not cleared, so an
// object is never freed twice. The library remembers which addresses it
// handed out as which kind, so a storage handle given where a file handle is
// expected (or the reverse) is refused instead of being reinterpreted.

// A handle without an object (a null address), as for "no file".
SEXP make_empty_handle();

// Handles that own a new object, registered as live; the caller still owns
// the object when these throw. R allocation failures surface as C++
// exceptions so that the caller's owners still run.
SEXP make_storage_handle(Storage* storage);
SEXP make_stream_handle(std::FILE* stream);
SEXP make_sink_handle(ResultSink* sink);

void unregister_storage(Storage* storage);
// The live Storage behind a storage handle; throws for anything else.
Storage* storage_from_handle(SEXP handle);

void unregister_stream(std::FILE* stream);
// The open stream behind a file handle, or null for a handle without a file;
// throws for a value that is not a file handle.
std::FILE* stream_from_handle(SEXP handle);

void unregister_sink(ResultSink* sink);
// The open sink behind a sink handle, or null for a handle without a file;
// throws for a value that is not a sink handle.
ResultSink* sink_from_handle(SEXP handle);

#endif
