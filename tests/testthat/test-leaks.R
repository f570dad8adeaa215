# Leaks as faults: long runs of one kind of call, each in a fresh child
# process, must leave its resident memory where it was after a warm-up. The
# warm-up is the same run once more, so that R's heap has grown to what the
# run needs between two collections; the sizes are chosen so that leaking
# what one call allocates would exceed the allowed slack many times over.

skip_if_no_memory_figures <- function() {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status")
  # Under AddressSanitizer freed memory stays in quarantine, so resident
  # memory says nothing about leaks; the sanitizer run checks other things.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "resident memory under AddressSanitizer")
  skip_if(hostile_in_process(), "long runs are left out of in-process runs")
}

# Code shared by the children: the routines, resident memory, fixtures.
leak_child_setup <- function() {
  suppressPackageStartupMessages(library(vintor))
  call_routine <<- function(routine, ...) {
    .Call(get(paste0("_vintor_", routine), envir = asNamespace("vintor")), ...)
  }
  resident_kb <<- function() {
    gc()
    status <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE)))
  }
  named <<- function(n, p, prefix) {
    m <- matrix(rnorm(n * p), n)
    colnames(m) <- paste0(prefix, seq_len(p))
    m
  }
}

# Runs `body` in a child; `body` returns resident memory (kB) after its
# warm-up and after its long run, and whatever else it wants checked.
in_child <- function(body, ...) {
  callr::r(function(setup, body, ...) {
    setup()
    body(...)
  }, args = list(leak_child_setup, body, ...))
}

slack_kb <- 10 * 1024

test_that("10,000 create/delete cycles and 1,000 small scans leave memory flat", {
  skip_if_no_memory_figures()
  figures <- in_child(function() {
    cycle <- function() {
      # 1,000 cells and 12 arrays of 1,000 rows: 104 kB a cycle.
      h <- call_routine("create_storage", 1000L, 1000L, 4L)
      call_routine("delete_storage", h)
    }
    for (i in 1:10000) cycle()
    before <- resident_kb()
    for (i in 1:10000) cycle()
    cycles <- c(before, resident_kb())

    set.seed(3)
    y <- named(12, 5, "y"); x <- named(12, 20, "x"); z <- named(12, 10, "z")
    path <- tempfile()
    small_scan <- function() {
      # 1,000 records a scan, written to a file and returned as a table.
      h <- call_routine("create_storage", 100L, 12L, 2L)
      f <- call_routine("open_output_file", path)
      call_routine("write_header", f, c("y", "x", "z"))
      out <- call_routine("compute_and_save_results", y, x, z, NA_real_, c("y", "x", "z"),
                          2L, 0L, 0L, h, f)
      call_routine("close_output_file", f)
      call_routine("delete_storage", h)
      nrow(call_routine("combine_results", list(out, out)))
    }
    for (i in 1:1000) small_scan()
    before <- resident_kb()
    rows <- vapply(1:1000, function(i) small_scan(), 0L)
    list(cycles = cycles, scans = c(before, resident_kb()), rows = unique(rows))
  })
  expect_identical(figures$rows, 2000L)
  expect_lt(diff(figures$cycles), slack_kb)
  expect_lt(diff(figures$scans), slack_kb)
})

test_that("storages and scans whose handles are dropped are freed by the garbage collector", {
  skip_if_no_memory_figures()
  figures <- in_child(function() {
    # 104 kB a storage, 100 MB for 1,000 of them unless each is freed.
    drop_storages <- function(count) {
      for (i in seq_len(count)) {
        call_routine("create_storage", 1000L, 1000L, 4L)
        if (i %% 100 == 0) gc()
      }
    }
    drop_storages(1000)
    before <- resident_kb()
    drop_storages(1000)
    storages <- c(before, resident_kb())
    # Scans left open hold cleared copies of y and z: 112 kB a scan.
    set.seed(4)
    y <- named(1000, 12, "y"); z <- named(1000, 2, "z")
    settings <- list(pvalue_threshold = NA_real_, threads = 1L, file_only = 0L, swap = 0L,
                     statistics = FALSE, basis = qr.Q(qr(named(1000, 1, "c"))),
                     fixed_in_span = c(FALSE, FALSE))
    drop_scans <- function(count) {
      for (i in seq_len(count)) {
        h <- call_routine("create_storage", 12L, 1000L, 1L)
        call_routine("open_scan", y, z, settings, h, call_routine("create_fake_pointer"))
        if (i %% 100 == 0) gc()
      }
    }
    drop_scans(1000)
    before <- resident_kb()
    drop_scans(1000)
    list(storages = storages, scans = c(before, resident_kb()))
  })
  expect_lt(diff(figures$storages), slack_kb)
  expect_lt(diff(figures$scans), slack_kb)
})

test_that("1,000 preparations, surveys and refused calls of each kind leave memory flat", {
  skip_if_no_memory_figures()
  figures <- in_child(function() {
    set.seed(4)
    m <- named(500, 40, "x")
    m[sample(length(m), 200)] <- NA
    round_of_calls <- function() {
      # 160 kB prepared a call; a refusal after the indices are read.
      p <- call_routine("prepare_columns", m, NULL, list(center = TRUE, impute = TRUE, threads = 2L))
      s <- call_routine("prepare_columns", m, 1:40, list(survey = TRUE, threads = 2L))
      refused <- tryCatch(call_routine("prepare_columns", m, 1:40, list(center = TRUE, threads = 2L)),
                          error = conditionMessage)
      c(ncol(p), sum(s$missing), refused)
    }
    for (i in 1:1000) round_of_calls()
    before <- resident_kb()
    rounds <- vapply(1:1000, function(i) round_of_calls(), character(3))
    list(rounds = unique(t(rounds)), memory = c(before, resident_kb()))
  })
  expect_identical(figures$rounds,
                   matrix(c("40", "200", "the preparation options have no element `impute`"), 1))
  expect_lt(diff(figures$memory), slack_kb)
})

test_that("50 interrupted scans leave memory flat", {
  skip_if_no_memory_figures()
  skip_if_not_installed("processx")
  sync <- withr::local_tempfile()  # the child writes the round it is in
  path <- withr::local_tempfile()
  child <- callr::r_bg(function(setup, sync, path, rounds) {
    setup()
    set.seed(4)
    # 2,000 fixed columns of 4,000 records each (about 128 kB of records a
    # column, all held until the end): seconds of work, interrupted early.
    y <- named(100, 20, "y"); x <- named(100, 200, "x"); z <- named(100, 2000, "z")
    interrupted_scan <- function(round) {
      h <- call_routine("create_storage", 4000L, 100L, 1L)
      f <- call_routine("open_output_file", path)
      on.exit({
        call_routine("close_output_file", f)
        call_routine("delete_storage", h)
      })
      outcome <- tryCatch({
        writeLines(as.character(round), sync)
        call_routine("compute_and_save_results", y, x, z, NA_real_, c("y", "x", "z"),
                     1L, 0L, 0L, h, f)
        "finished"
      }, interrupt = function(e) "interrupted")
      outcome
    }
    outcomes <- character()
    for (round in 1:10) outcomes[round] <- interrupted_scan(round)
    before <- resident_kb()
    for (round in 11:rounds) outcomes[round] <- interrupted_scan(round)
    # Lines in the file show that the last interrupt came mid-scan.
    list(outcomes = outcomes, memory = c(before, resident_kb()),
         lines = length(readLines(path)))
  }, args = list(leak_child_setup, sync, path, rounds = 60L))
  withr::defer(child$kill())
  signalled <- 0L
  deadline <- Sys.time() + 300
  while (child$is_alive() && Sys.time() < deadline) {
    round <- if (file.exists(sync)) suppressWarnings(as.integer(readLines(sync, warn = FALSE)))
    if (length(round) == 1 && !is.na(round) && round > signalled) {
      Sys.sleep(0.05)
      tools::pskill(child$get_pid(), tools::SIGINT)
      signalled <- round
    }
    Sys.sleep(0.01)
  }
  child$wait(10000)
  figures <- child$get_result()
  expect_identical(figures$outcomes, rep("interrupted", 60))
  expect_gt(figures$lines, 4000)
  expect_lt(diff(figures$memory), slack_kb)
})

# The output lines of `script` run by Rscript with `args` in a shell, under an
# address-space limit of `limit_kb` when given, on this session's libraries.
rscript_output <- function(script, args = character(), limit_kb = NULL) {
  rscript <- paste(c(shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script), args),
                   collapse = " ")
  command <- if (is.null(limit_kb)) rscript else paste("ulimit -v", limit_kb, "&&", rscript)
  withr::with_envvar(
    c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
    suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE)))
}

test_that("allocations that fail partway free what they had; the memory is usable again", {
  skip_if_no_memory_figures()
  skip_if(Sys.which("sh") == "", "no shell to limit the address space")
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(vintor))",
    "create <- function(...) .Call(get('_vintor_create_storage', asNamespace('vintor')), ...)",
    "free <- function(h) .Call(get('_vintor_delete_storage', asNamespace('vintor')), h)",
    "# 3 GB of 8 MB arrays under a 2.5 GB address space: refused partway.",
    "refused <- vapply(1:50, function(i) tryCatch({ free(create(1L, 1e6L, 128L)); 'created' },",
    "                  error = function(e) class(e)[1]), '')",
    "# 1 GB still fits, every time, only if nothing of the failures stayed.",
    "fits <- vapply(1:5, function(i) { h <- create(1L, 1e6L, 40L); free(h); 'created' }, '')",
    "cat(unique(refused), unique(fits), sep = '\\n')"
  ), script)
  expect_identical(rscript_output(script, limit_kb = 2500000), c("std::bad_alloc", "created"))
})

test_that("an allocation that fails in the screen's team is an R error, not the end of R", {
  skip_if_no_memory_figures()
  skip_if(Sys.which("sh") == "", "no shell to limit the address space")
  # Equal cells all stay candidates for the largest |r|: 10 million of them
  # grow each thread's list by hundreds of MB, which the limit refuses.
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(vintor))",
    "ns <- asNamespace('vintor')",
    "call <- function(r, ...) .Call(get(paste0('_vintor_', r), ns), ...)",
    "set.seed(1)",
    "n <- 16; p <- 500; m <- 20000; df <- n - 4",
    "column <- function() { v <- rnorm(n); v - mean(v) }",
    "y <- matrix(column(), n, p, dimnames = list(NULL, paste0('y', 1:p)))",
    "x <- matrix(column(), n, m, dimnames = list(NULL, paste0('x', 1:m)))",
    "z <- matrix(column(), n, 1, dimnames = list(NULL, 'z'))",
    "settings <- list(pvalue_threshold = 1e-6, threads = 2L,",
    "                 file_only = 0L, swap = 0L, statistics = FALSE)",
    "if (commandArgs(TRUE)[1] == 'counted') settings$histogram_edges <- as.double(1:12)",
    "storage <- call('create_storage', p * m, get('kernel_scratch_rows', ns)(n), 2L)",
    "out <- tryCatch({",
    "  scan <- call('open_scan', y, z, settings, storage, call('create_fake_pointer'))",
    "  call('scan_call', scan, x, list(df = df))",
    "  'scanned'",
    "}, error = function(e) class(e)[1])",
    "status <- readLines('/proc/self/status')",
    "cat(out, gsub('[^0-9]', '', grep('^VmPeak:', status, value = TRUE)), '\\n')"
  ), script)
  run <- function(mode, limit_kb = NULL)
    strsplit(trimws(tail(rscript_output(script, mode, limit_kb), 1)), " ")[[1]]
  # The same scan without the count of cells needs no candidates: its peak,
  # and 100 MB more, is the limit.
  plain <- run("plain")
  expect_identical(plain[1], "scanned")
  expect_identical(run("counted", as.numeric(plain[2]) + 100 * 1024)[1], "std::bad_alloc")
})
