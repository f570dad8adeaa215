# Scans cut into timed chunks of the scanned columns.

test_that("chunks are timed, cover every column in order and keep the record order", {
  schedule_of <- function(columns, width, threads, seconds_per_column, seconds = 0.5) {
    plan <- list(width = as.integer(width), threads = as.integer(threads), rows = 100)
    schedule <- internal("chunk_schedule")(columns, plan, 10, seconds = seconds)
    chunks <- list()
    while (!is.null(chunk <- schedule$next_chunk())) {
      chunks[[length(chunks) + 1L]] <- chunk
      schedule$done(length(chunk) * seconds_per_column)
    }
    chunks
  }
  cases <- list(
    list(columns = 1e6, width = 1e6, threads = 4, cost = 1e-5),   # fast columns
    list(columns = 1e5, width = 1e5, threads = 2, cost = 2e-3),   # slow columns
    list(columns = 5e4, width = 1000, threads = 4, cost = 1e-6),  # memory bound
    list(columns = 1e4, width = 10, threads = 4, cost = 1e-3),    # below 4 x threads
    list(columns = 30, width = 30, threads = 15, cost = 1))       # fewer than 4 x threads
  for (case in cases) {
    chunks <- schedule_of(case$columns, case$width, case$threads, case$cost)
    info <- paste(unlist(case), collapse = " ")
    expect_identical(unlist(chunks), seq_len(case$columns), info = info)
    widths <- lengths(chunks)
    steady <- widths[-c(1, length(widths))]
    expect_true(all(widths <= case$width), info = info)
    expect_true(all(steady %% (4 * case$threads) == 0 | steady == case$width), info = info)
    # After the first chunks are timed, a chunk takes about half a second, unless memory
    # or the smallest width (4 x threads) sets its width.
    if (length(steady)) {
      target <- min(case$width, max(4 * case$threads, 0.5 / case$cost))
      expect_lte(abs(tail(steady, 1) - target), 4 * case$threads, label = info)
    }
  }
  expect_identical(schedule_of(0, 1, 1, 1), list(integer()))

  # A one-environment scan is several native scans whose records keep the order of one.
  d <- api_data(n = 30, p = 3, m = 200, q = 1)
  whole <- withr::with_options(list(vintor.chunk_seconds = Inf),
                               scan_interactions(d$y, d$x, d$z, NA, threads = 2))
  scans <- with_calls_recorded("native_scan_call", {
    chunked <- withr::with_options(list(vintor.chunk_seconds = 1e-9),
                                   scan_interactions(d$y, d$x, d$z, NA, threads = 2))
  })
  expect_identical(chunked, whole)
  # Each chunk is prepared into one block: the call scans a run of it.
  expect_identical(vapply(scans$calls, function(call) call$args[[3]]$scanned_columns[2], 0L),
                   rep(8L, 25))

  # With several environments too: the same records, grouped by chunk, in
  # chunks that follow from the shape alone, whatever their times and threads.
  d <- api_data(n = 30, p = 3, m = 200, q = 3)
  whole <- withr::with_options(list(vintor.chunk_seconds = Inf),
                               scan_interactions(d$y, d$x, d$z, NA, threads = 2, scan = "x"))
  scans <- with_calls_recorded("native_scan_call", {
    chunked <- withr::with_options(list(vintor.chunk_seconds = 1e-9),
                                   scan_interactions(d$y, d$x, d$z, NA, threads = 2, scan = "x"))
  })
  expect_length(scans$calls, 200)
  expect_identical(sorted_records(chunked), sorted_records(whole))
  expect_identical(summary(chunked), summary(whole))
  several <- function(threads, cost, width = 1e6) {
    plan <- list(width = as.integer(width), threads = as.integer(threads), rows = 100)
    schedule <- internal("chunk_schedule")(1e5, plan, 10, 10, cell_seconds = 45e-9,
                                           seconds = 0.225)
    widths <- integer()
    while (!is.null(chunk <- schedule$next_chunk())) {
      widths <- c(widths, length(chunk))
      schedule$done(length(chunk) * cost)
    }
    widths
  }
  expect_identical(several(1, 1e-6), rep(c(49984L, 32L), c(2, 1)))
  expect_identical(several(8, 1), several(1, 1e-6))
  expect_identical(several(2, 1e-6, width = 1000), rep(1000L, 100))
})

# A child process scans `environments` environment columns into `path`,
# recording the width of every native scan it finishes in `widths`; once
# the first has finished it is interrupted, or killed outright when `kill`.
stopped_scan <- function(path, threshold, environments, kill = FALSE) {
  widths <- withr::local_tempfile()
  lib <- dirname(find.package("vintor"))
  process <- callr::r_bg(function(lib, path, widths, threshold, environments) {
    library(vintor, lib.loc = lib)
    namespace <- asNamespace("vintor")
    native_scan <- get("native_scan_call", namespace)
    unlockBinding("native_scan_call", namespace)
    assign("native_scan_call", function(...) {
      value <- native_scan(...)
      cat(list(...)[[3]]$scanned_columns[2], "\n", file = widths, append = TRUE)
      value
    }, envir = namespace)
    set.seed(2)
    n <- 50
    y <- matrix(rnorm(n * 4000), n, dimnames = list(NULL, paste0("y", 1:4000)))
    x <- matrix(rnorm(n * 1e5), n, dimnames = list(NULL, paste0("x", 1:1e5)))
    z <- matrix(rnorm(n * environments), n,
                dimnames = list(NULL, paste0("z", seq_len(environments))))
    messages <- character()
    result <- withCallingHandlers(
      tryCatch(scan_interactions(y, x, z, threshold, file = path, threads = 1,
                                 return_table = FALSE, progress = FALSE),
               interrupt = function(e) "interrupted"),
      message = function(m) {
        messages <<- c(messages, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    list(result = result, messages = messages)
  }, args = list(lib = lib, path = path, widths = widths, threshold = threshold,
                 environments = environments),
  libpath = c(lib, .libPaths()))
  on.exit(process$kill(), add = TRUE)
  deadline <- Sys.time() + 60
  while (process$is_alive() && !file.exists(widths) && Sys.time() < deadline) Sys.sleep(0.02)
  skip_if_not(process$is_alive(), "the scan ended before it could be interrupted")
  if (kill) process$kill() else process$interrupt()
  signalled <- Sys.time()
  process$wait(30000)
  c(if (!kill) process$get_result(),
    list(latency = as.numeric(Sys.time() - signalled, units = "secs"),
         widths = as.integer(readLines(widths))))
}

test_that("an interrupted scan ends within a second, keeps whole chunks and says so", {
  skip_on_os("windows")
  set.seed(2)
  n <- 50
  y <- matrix(rnorm(n * 4000), n, dimnames = list(NULL, paste0("y", 1:4000)))
  x <- matrix(rnorm(n * 1e5), n, dimnames = list(NULL, paste0("x", 1:1e5)))
  z <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("z", 1:3)))
  cases <- expand.grid(extension = c(".tsv", ".tsv.gz"), kill = c(FALSE, TRUE),
                       environments = c(1, 3), stringsAsFactors = FALSE)
  # Three environments: one case each way is enough.
  cases <- cases[cases$environments == 1 | cases$kill == (cases$extension == ".tsv"), ]
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    info <- paste(case$extension, if (case$kill) "killed" else "interrupted", case$environments)
    path <- withr::local_tempfile(fileext = case$extension)
    run <- stopped_scan(path, 1e-3, case$environments, case$kill)
    done <- sum(run$widths)
    expect_lt(done, 1e5)
    # Exactly the records of the finished chunks, read back whole; a killed process
    # never closed its file, which still holds every chunk flushed, and left no
    # summary.
    expected <- scan_interactions(y, x[, seq_len(done), drop = FALSE],
                                  z[, seq_len(case$environments), drop = FALSE], 1e-3,
                                  threads = 4)
    if (case$kill) {
      expect_warning(back <- read_scan(path), "no scan summary beside it")
    } else {
      expect_identical(run$result, "interrupted", info = info)
      # A chunk is sized for a plain build; instrumented (AddressSanitizer)
      # code runs it several times slower.
      if (!grepl("asan", Sys.getenv("LD_PRELOAD"))) expect_lt(run$latency, 2)
      expect_warning(back <- read_scan(path), "holds an incomplete scan")
      expect_false(summary(back)$complete)
      expect_identical(summary(back)$tests, attr(expected, "tests"), info = info)
      expect_identical(summary(back)$records, as.double(nrow(back)), info = info)
      expect_identical(run$messages, paste0(
        "vintor: the scan stopped before it finished; ", path, " keeps the ",
        internal("format_count")(nrow(expected)), " records of the first ",
        internal("format_count")(done * 4000 * case$environments),
        " combinations tested, and its summary says it is incomplete\n"), info = info)
    }
    expect_identical(sorted_records(back), sorted_records(expected), info = info)
    if (case$environments == 1)
      expect_identical(plain_table(back), plain_table(expected), info = info)
  }
})
