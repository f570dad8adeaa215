# Hostile-input cases run in child R processes, so that a crash or a hang is
# the failure of the case that caused it and the run goes on with the next.
#
# A case is an unevaluated expression and an expectation made by
# expect_refused() (an R error whose message matches) or expect_result() (a
# value the case itself reduces to something comparable: handles do not
# survive the trip from the child). The cases of a table run one after another
# in a child process, which saves each outcome as it finishes; when the child
# dies or a case overruns its time, the running case is recorded as a crash or
# a hang and a new child takes over from the next case.
#
# With VINTOR_HOSTILE_IN_PROCESS=true the cases run in the test process
# itself (valgrind follows only that process); a crash then ends the run.

# `warning`: a pattern every warning of the case must match (none allowed by
# default).
expect_refused <- function(message, fixed = TRUE, warning = NULL) {
  list(kind = "error", message = message, fixed = fixed, warning = warning)
}
expect_result <- function(value, warning = NULL) list(kind = "value", value = value, warning = warning)

# `threads`: the case starts a team of that many threads, more than valgrind
# runs (it is left out of in-process runs).
hostile_case <- function(code, expect, threads = 1L) list(code = code, expect = expect, threads = threads)

hostile_in_process <- function() identical(Sys.getenv("VINTOR_HOSTILE_IN_PROCESS"), "true")

# Evaluated in the child before the cases: the fixtures every case may use.
hostile_fixtures <- quote({
  call_routine <- function(routine, ...) {
    .Call(get(paste0("_vintor_", routine), envir = asNamespace("vintor")), ...)
  }
  named <- function(values, nrow, prefix) {
    m <- matrix(as.numeric(values), nrow = nrow)
    colnames(m) <- paste0(prefix, seq_len(ncol(m)))
    m
  }
  set.seed(11)
  y <- named(rnorm(20), 10, "y")   # 10 x 2
  x <- named(rnorm(30), 10, "x")   # 10 x 3
  z <- named(rnorm(20), 10, "z")   # 10 x 2
  titles <- c("y", "x", "z")
  fake <- function() call_routine("create_fake_pointer")
  # Frees a storage or closes a file, whichever the handle is, so that cases
  # leave nothing behind when they run in one process (under valgrind).
  release <- function(handle) {
    try(call_routine("delete_storage", handle), silent = TRUE)
    try(call_routine("close_output_file", handle), silent = TRUE)
  }
  # f(handle), then the handle released whatever happened.
  using <- function(handle, f) {
    on.exit(release(handle))
    f(handle)
  }
  storage_for <- function(y, scanned, threads = 1L) {
    call_routine("create_storage", ncol(y) * ncol(scanned), nrow(y), threads)
  }
  # A scan with a fitting Storage and no file unless told otherwise; the
  # Storage is freed whatever happens.
  scan <- function(y, x, z, threshold = NA_real_, column_names = titles, num_threads = 1L,
                   file_only = 0L, swap = 0L, storage = NULL, file = fake()) {
    if (is.null(storage)) {
      storage <- storage_for(y, if (identical(swap, 0L)) x else z)
      on.exit(call_routine("delete_storage", storage))
    }
    call_routine("compute_and_save_results", y, x, z, threshold, column_names, num_threads,
                 file_only, swap, storage, file)
  }
  # What a data frame result is reduced to for comparison in the parent.
  shape <- function(df) list(class = class(df), dim = dim(df), names = names(df),
                             types = unname(vapply(df, typeof, "")))
  # Positions of the columns of y and x for cis windows.
  genes <- data.frame(id = c("y1", "y2"), chr = 1, start = c(100, 5000), end = c(200, 5000))
  snps <- data.frame(id = paste0("x", 1:3), chr = "chr1", pos = c(150, 1000, 9000))
  # `m` written as the PLINK files g.bed/.bim/.fam (needs genio); returns the
  # .bed's path.
  write_bed <- function(m) {
    genio::write_plink("g", t(m), verbose = FALSE)
    "g.bed"
  }
  # A matrix-like object over `m` whose `[` returns block(m, j).
  odd_matrix <- function(m, block = function(m, j) m[, j, drop = FALSE], size = dim(m)) {
    for (generic in c("dim", "dimnames", "["))
      registerS3method(generic, "odd_matrix", switch(generic,
        dim = function(x) unclass(x)$size,
        dimnames = function(x) dimnames(unclass(x)$m),
        "[" = function(x, i, j, ..., drop = TRUE) unclass(x)$block(unclass(x)$m, j)))
    structure(list(m = m, block = block, size = size), class = "odd_matrix")
  }
})

run_hostile_child <- function(cases, fixtures, first, outcome_dir) {
  suppressPackageStartupMessages(library(vintor))
  old_dir <- getwd()
  on.exit(setwd(old_dir), add = TRUE)
  fixture_env <- new.env(parent = globalenv())
  eval(fixtures, fixture_env)
  for (i in seq.int(first, length(cases))) {
    writeLines(as.character(i), file.path(outcome_dir, "running"))
    # Files that a case creates land in a directory of its own.
    work_dir <- file.path(outcome_dir, paste0("case", i))
    dir.create(work_dir)
    setwd(work_dir)
    warnings <- character()
    outcome <- withCallingHandlers(
      tryCatch(list(kind = "value", value = eval(cases[[i]], new.env(parent = fixture_env))),
               error = function(e) list(kind = "error", message = conditionMessage(e),
                                        class = class(e)),
               interrupt = function(e) list(kind = "interrupt")),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    outcome$warnings <- warnings
    saveRDS(outcome, file.path(outcome_dir, sprintf("%06d.rds", i)))
  }
  invisible(NULL)
}

# Runs every case and returns one outcome per case, named like `cases`.
run_hostile_cases <- function(cases, case_timeout = 60) {
  codes <- lapply(cases, `[[`, "code")
  outcome_dir <- tempfile("hostile")
  dir.create(outcome_dir)
  on.exit(unlink(outcome_dir, recursive = TRUE), add = TRUE)
  outcome_file <- function(i) file.path(outcome_dir, sprintf("%06d.rds", i))
  if (hostile_in_process()) {
    crowded <- vapply(cases, `[[`, 0L, "threads") > 256L
    codes[crowded] <- list(quote(structure(list(), class = "hostile_skipped")))
    run_hostile_child(codes, hostile_fixtures, 1L, outcome_dir)
  } else {
    first <- 1L
    while (first <= length(codes)) {
      log_file <- file.path(outcome_dir, sprintf("child%d.log", first))
      child <- callr::r_bg(run_hostile_child,
                           args = list(codes, hostile_fixtures, first, outcome_dir),
                           stdout = log_file, stderr = "2>&1", supervise = TRUE)
      current <- NA_integer_
      started <- Sys.time()
      hung <- FALSE
      while (child$is_alive()) {
        child$wait(100)
        running_file <- file.path(outcome_dir, "running")
        running <- if (file.exists(running_file))
          suppressWarnings(as.integer(readLines(running_file, warn = FALSE)))
        if (length(running) == 1 && !identical(running, current)) {
          current <- running
          started <- Sys.time()
        }
        if (difftime(Sys.time(), started, units = "secs") > case_timeout) {
          hung <- TRUE
          child$kill()
        }
      }
      output <- if (file.exists(log_file)) paste(readLines(log_file, warn = FALSE), collapse = "\n") else ""
      pending <- which(!file.exists(vapply(seq_along(codes), outcome_file, "")))
      pending <- pending[pending >= first]
      if (!length(pending)) break
      broken <- pending[1]
      saveRDS(list(kind = if (hung) "hang" else "crash",
                   message = sprintf("child exit status %s; output:\n%s",
                                     format(child$get_exit_status()), output)),
              outcome_file(broken))
      first <- broken + 1L
    }
  }
  outcomes <- lapply(seq_along(codes), function(i) readRDS(outcome_file(i)))
  names(outcomes) <- names(cases)
  outcomes
}

# One expectation per case: the outcome it was given, and neither a crash, a
# hang nor a stray warning.
expect_hostile_outcomes <- function(cases, outcomes) {
  for (name in names(cases)) {
    expected <- cases[[name]]$expect
    outcome <- outcomes[[name]]
    if (inherits(outcome$value, "hostile_skipped")) next
    label <- sprintf("case '%s' (%s)", name, outcome$kind)
    if (outcome$kind %in% c("crash", "hang")) {
      testthat::fail(sprintf("%s:\n%s", label, outcome$message))
      next
    }
    expect_identical(outcome$kind, expected$kind, label = label)
    if (outcome$kind != expected$kind) {
      if (outcome$kind == "error") testthat::fail(sprintf("%s: %s", label, outcome$message))
      next
    }
    if (expected$kind == "error") {
      if (expected$fixed) {
        expect_identical(outcome$message, expected$message, label = label)
      } else {
        expect_match(outcome$message, expected$message, label = label)
      }
    } else {
      expect_identical(outcome$value, expected$value, label = label)
    }
    if (is.null(expected$warning)) {
      expect_identical(outcome$warnings, character(), label = paste(label, "warnings"))
    } else {
      expect_match(outcome$warnings, expected$warning, all = TRUE, label = paste(label, "warnings"))
    }
  }
}

# Runs a table of cases and checks them; the cases' outcomes are returned.
check_hostile_cases <- function(cases) {
  outcomes <- run_hostile_cases(cases)
  expect_hostile_outcomes(cases, outcomes)
  invisible(outcomes)
}
