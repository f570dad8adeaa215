#ifndef VINTOR_HANDLES_H
#define VINTOR_HANDLES_H

#include <Rcpp.h>
#include <cstdio>

class Storage;
class ResultSink;

// Handles are external pointers with tag and protected value R NULL and no
// finalizer. The library remembers which addresses it handed out as which
// kind, so a storage handle given where a file handle is expected (or the
// reverse) is refused instead of being reinterpreted.

// An external pointer to `address`; R allocation failures surface as C++
// exceptions so that the caller's owners still run.
SEXP make_handle(void* address);

void register_storage(Storage* storage);
void unregister_storage(Storage* storage);
// The live Storage behind a storage handle; throws for anything else.
Storage* storage_from_handle(SEXP handle);

void register_stream(std::FILE* stream);
void unregister_stream(std::FILE* stream);
// The open stream behind a file handle, or null for a handle without a file;
// throws for a value that is not a file handle.
std::FILE* stream_from_handle(SEXP handle);

void register_sink(ResultSink* sink);
void unregister_sink(ResultSink* sink);
// The open sink behind a sink handle, or null for a handle without a file;
// throws for a value that is not a sink handle.
ResultSink* sink_from_handle(SEXP handle);

#endif
