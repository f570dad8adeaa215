# Shared fixtures for tests that drive the native routines directly.
native <- function(name) get(name, envir = asNamespace("vintor"))

call_routine <- function(routine, ...) {
  .Call(native(paste0("_vintor_", routine)), ...)
}

local_storage <- function(num_results, num_rows, num_threads, envir = parent.frame()) {
  storage <- call_routine("create_storage", num_results, num_rows, num_threads)
  withr::defer(try(call_routine("delete_storage", storage), silent = TRUE), envir = envir)
  storage
}

condition_of <- function(expr) tryCatch({ expr; NULL }, condition = function(c) c)
