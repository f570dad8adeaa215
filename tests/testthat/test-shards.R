# Sharded scans under real future plans: two local worker processes, as
# multisession workers and as a cluster of two localhost nodes.

skip_if_not_installed("future")
skip_if_not_installed("digest")

local_plan <- function(kind, envir = parent.frame()) {
  # Where Slurm's scontrol is installed without a configuration, parallelly
  # warns that it cannot ask it about the cores; the test needs only two.
  old <- suppressWarnings(switch(kind,
    multisession = future::plan(future::multisession, workers = 2),
    cluster = future::plan(future::cluster, workers = c("localhost", "localhost"),
                           rscript_libs = .libPaths()),
    sequential = future::plan(future::sequential)))
  withr::defer(future::plan(old), envir = envir)
}

piece_files <- function(dir, kind = "part", extension = "tsv") {
  sort(list.files(dir, pattern = sprintf("^%s-[0-9]+\\.%s$", kind, extension), full.names = TRUE))
}

# A watcher process that SIGKILLs the worker of `piece` as soon as it has
# started that piece (its temporary part names the worker's process id).
kill_when_started <- function(dir, piece) {
  ready <- tempfile("watching")
  watcher <- callr::r_bg(function(dir, piece, ready) {
    pattern <- sprintf("^part-%04d\\.tsv\\..*-([0-9]+)\\.tmp$", piece)
    file.create(ready)
    repeat {
      found <- list.files(dir, pattern = pattern)
      if (length(found)) {
        pid <- as.integer(sub(pattern, "\\1", found[1]))
        tools::pskill(pid, tools::SIGKILL)
        return(pid)
      }
      Sys.sleep(0.005)
    }
  }, list(dir, piece, ready))
  # The scan starts once the watcher looks: on a loaded machine a watcher
  # still starting R would miss a piece that ends meanwhile.
  waited <- 0
  while (!file.exists(ready) && waited < 120) {
    Sys.sleep(0.01)
    waited <- waited + 0.01
  }
  unlink(ready)
  watcher
}

test_that("a sharded scan writes the records of a one-machine scan, in piece order", {
  data <- api_data(n = 30, p = 3, m = 23, q = 3)
  data$x[c(2, 40, 100)] <- NA
  dir <- withr::local_tempdir()
  cases <- list(
    list(plan = "multisession", scan = "x", shards = 4, threshold = NA),
    list(plan = "cluster", scan = "x", shards = 5, threshold = 0.2),
    list(plan = "multisession", scan = "z", shards = 2, threshold = NA),
    list(plan = "sequential", scan = "x", shards = 30, threshold = NA))
  for (case in cases) {
    local({
      local_plan(case$plan)
      label <- paste(case$plan, "scan", case$scan, "shards", case$shards)
      scanned <- if (case$scan == "x") data$x else data$z
      width <- ceiling(ncol(scanned) / case$shards)
      one <- file.path(dir, "one.tsv")
      sharded <- file.path(dir, "sharded.tsv")
      table <- suppressMessages(scan_interactions(
        data$y, data$x, data$z, case$threshold, file = one, threads = 1, scan = case$scan,
        memory_limit = limit_for_width(if (case$scan == "x") data else
          list(y = data$y, x = data$z, z = data$x), width, pvalue_threshold = case$threshold)))
      withr::local_options(progressr.enable = TRUE)
      progressed <- 0L
      withCallingHandlers(
        sharded_table <- suppressMessages(scan_interactions(
          data$y, data$x, data$z, case$threshold, file = sharded, threads = 1,
          scan = case$scan, shards = case$shards, progress = TRUE)),
        progression = function(condition) {
          if (identical(condition$type, "update")) progressed <<- progressed + 1L
        })
      expect_identical(readBin(sharded, "raw", 1e6), readBin(one, "raw", 1e6), label = label)
      expect_identical(sharded_table, table, label = label)
      expect_false(dir.exists(paste0(sharded, ".parts")), label = label)
      if (requireNamespace("progressr", quietly = TRUE))
        expect_identical(progressed, length(split_columns(ncol(scanned), width)), label = label)
    })
  }
})

test_that("with one fixed column a sharded file equals every one-machine scan's", {
  local_plan("multisession")
  data <- api_data(n = 25, p = 4, m = 17, q = 1)
  dir <- withr::local_tempdir()
  scan_interactions(data$y, data$x, data$z, NA, file = file.path(dir, "one.tsv"),
                    return_table = FALSE)
  result <- scan_interactions(data$y, data$x, data$z, NA, file = file.path(dir, "sharded.tsv"),
                              return_table = FALSE, shards = 3)
  expect_identical(result$file, file.path(dir, "sharded.tsv"))
  expect_identical(tools::md5sum(file.path(dir, "one.tsv"))[[1]],
                   tools::md5sum(file.path(dir, "sharded.tsv"))[[1]])
})

test_that("a sharded robust test of all environments together equals the one-machine file", {
  local_plan("multisession")
  data <- api_data(n = 40, p = 4, m = 17, q = 2)
  dir <- withr::local_tempdir()
  files <- file.path(dir, c("one.tsv", "sharded.tsv"))
  for (shards in 1:2)
    scan_interactions(data$y, data$x, data$z, NA, file = files[shards], return_table = FALSE,
                      shards = c(1, 3)[shards], se = "HC3", environments = "together",
                      statistics = TRUE)
  expect_identical(tools::md5sum(files[1])[[1]], tools::md5sum(files[2])[[1]])
  expect_identical(names(read_scan(files[2])), c("y", "x", "z", "pvalue", "beta", "se", "t", "df"))
})

# The value of `code` and the messages it gave.
with_messages <- function(code) {
  messages <- character()
  value <- withCallingHandlers(code, message = function(m) {
    messages <<- c(messages, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  list(value = value, messages = messages)
}

test_that("a sharded scan reopens a file-backed predictor as it was opened, names included", {
  skip_if_not_installed("BEDMatrix")
  skip_if_not_installed("genio")
  skip_if_not_installed("bigstatsr")
  local_plan("multisession")
  n <- 30
  g <- test_genotypes(n, 7)
  dir <- withr::local_tempdir()
  path <- write_test_bed(file.path(dir, "g"), g)
  bare <- file.path(dir, "bare.bed")   # no .fam nor .bim beside it
  file.copy(path, bare)
  open <- function(...) suppressMessages(BEDMatrix::BEDMatrix(...))
  renamed <- open(path)
  dimnames(renamed) <- list(paste0("S", 1:n), paste0("rs", 1:7))
  fbm <- bigstatsr::FBM(n, 7, init = g, backingfile = file.path(dir, "fbm"))
  inputs <- list("BEDMatrix(path)" = open(path),
                 "simple_names = TRUE" = open(path, simple_names = TRUE),
                 "n and p without .fam and .bim" = open(bare, n = n, p = 7),
                 "dimnames set on it" = renamed,
                 "FBM" = fbm,
                 "named_matrix() of an FBM" =
                   vintor::named_matrix(fbm, paste0("S", 1:n), paste0("rs", 1:7)))
  set.seed(5)
  y <- matrix(rnorm(n * 3), n, dimnames = list(NULL, paste0("gene", 1:3)))
  z <- cbind(env = rnorm(n))
  for (label in names(inputs)) {
    one <- with_messages(scan_interactions(y, inputs[[label]], z, NA, threads = 1))
    sharded <- with_messages(scan_interactions(y, inputs[[label]], z, NA, threads = 1,
                                               shards = 3))
    expect_identical(sharded$value, one$value, label = label)
    # Nothing from the workers (BEDMatrix tells of every .fam and .bim it reads).
    expect_identical(setdiff(sharded$messages, one$messages), character(), label = label)
  }
  expect_identical(unique(one$value$x), paste0("rs", 1:7))
  simple <- suppressMessages(scan_interactions(y, inputs[["simple_names = TRUE"]], z, NA,
                                               threads = 1, shards = 3))
  expect_identical(unique(simple$x), colnames(g))
})

test_that("sharded scans write gzip files, return a table without a file, know their own file", {
  local_plan("multisession")
  data <- api_data(n = 30, p = 3, m = 12, q = 1)
  dir <- withr::local_tempdir()
  scan <- function(threshold = 0.5, ...) {
    scan_interactions(data$y, data$x, data$z, threshold, threads = 1, ...)
  }
  plain <- file.path(dir, "one.tsv")
  one <- scan(file = plain)
  gz <- file.path(dir, "sharded.tsv.gz")
  expect_identical(scan(file = gz, shards = 3), one)
  expect_true(is_gzip_file(gz))
  expect_identical(memDecompress(readBin(gz, "raw", 1e5), "gzip"), readBin(plain, "raw", 1e5))
  expect_identical(read_scan(gz), one)

  # Without a file: the table, and nothing left in the temporary directory.
  expect_identical(scan(shards = 3), one)
  expect_length(list.files(tempdir(), pattern = "^vintor-scan-"), 0)

  # The same call again returns the file as it is (a p-value changed in it,
  # keeping its size, shows that nothing was scanned again).
  file <- file.path(dir, "sharded.tsv")
  scan(file = file, shards = 3)
  lines <- readLines(file)
  last <- substring(lines[2], nchar(lines[2]))
  lines[2] <- paste0(substring(lines[2], 1, nchar(lines[2]) - 1), if (last == "1") "2" else "1")
  writeLines(lines, file)
  expect_message(again <- scan(file = file, shards = 3),
                 paste("already holds this scan, complete (same inputs, arguments and `shards`):",
                       "it is returned as it is"), fixed = TRUE)
  expect_false(identical(again$pvalue[1], one$pvalue[1]))
  expect_identical(again[-1, ], one[-1, ])
  expect_message(summary <- scan(file = file, shards = 3, return_table = FALSE), "already holds")
  expect_identical(summary$file, file)
  expect_identical(summary$tests, attr(one, "tests"))

  # Another call, and a file cut short, are scanned again, which is said.
  other <- scan(0.3)
  replaced <- "exists and is not the result of this scan: it is replaced"
  expect_message(table <- scan(0.3, file = file, shards = 3), replaced, fixed = TRUE)
  expect_identical(table, other)
  writeLines(readLines(file)[-2], file)
  expect_message(table <- scan(0.3, file = file, shards = 3), replaced, fixed = TRUE)
  expect_identical(table, other)
})

# Four pieces that each take a noticeable time on one thread, so that a
# worker can be killed in the middle of one.
slow_data <- function() {
  set.seed(3)
  n <- 200
  list(y = matrix(rnorm(n * 1000), n, dimnames = list(NULL, paste0("g", 1:1000))),
       x = matrix(rbinom(n * 400, 2, 0.3), n, dimnames = list(NULL, paste0("s", 1:400))),
       z = matrix(rnorm(n * 30), n, dimnames = list(NULL, paste0("e", 1:30))))
}

# The file of the same sharded scan with no worker stopped, in this process
# (one-machine scans whose chunks are the pieces are compared with sharded
# ones above).
slow_reference <- function(data, dir) {
  local_plan("sequential")
  path <- file.path(dir, "reference.tsv")
  scan_interactions(data$y, data$x, data$z, 1e-3, file = path, return_table = FALSE,
                    threads = 2, shards = 4)
  readBin(path, "raw", file.size(path))
}

test_that("a worker killed mid-piece: its piece is retried, or redone by a rerun", {
  skip_if_not_installed("callr")
  local_plan("multisession")
  data <- slow_data()
  dir <- withr::local_tempdir()
  reference <- slow_reference(data, dir)
  file <- file.path(dir, "scan.tsv")
  parts <- paste0(file, ".parts")
  scan <- function(retries) {
    scan_interactions(data$y, data$x, data$z, 1e-3, file = file, return_table = FALSE,
                      threads = 1, shards = 4, retries = retries)
  }

  watcher <- kill_when_started(parts, 2)
  suppressWarnings(scan(retries = 2))
  watcher$wait()
  expect_true(is.integer(watcher$get_result()))
  expect_identical(readBin(file, "raw", 2 * length(reference)), reference)
  unlink(file)

  watcher <- kill_when_started(parts, 3)
  expect_error(suppressWarnings(scan(retries = 0)), "piece 3 of 4 failed 1 time", fixed = TRUE,
               class = "vintor_error")
  watcher$wait()
  expect_false(file.exists(file))
  expect_identical(basename(piece_files(parts, "part", "rds")),
                   sprintf("part-%04d.rds", c(1, 2, 4)))
  expect_false(file.exists(piece_path(parts, "part", 3, "tsv")))

  # A rerun takes the finished parts as they are (a line added to part 1,
  # with its manifest, reaches the merged file) and redoes a part whose
  # bytes do not match its manifest (part 2).
  first <- piece_path(parts, "part", 1, "tsv")
  kept <- readBin(first, "raw", file.size(first))
  cat("marker\n", file = first, append = TRUE)
  manifest <- readRDS(piece_path(parts, "part", 1, "rds"))
  manifest$bytes <- file.size(first)
  manifest$md5 <- unname(tools::md5sum(first))
  saveRDS(manifest, piece_path(parts, "part", 1, "rds"))
  cat("damage\n", file = piece_path(parts, "part", 2, "tsv"), append = TRUE)
  scan(retries = 0)
  header <- which(reference == as.raw(10L))[1]
  expected <- c(reference[seq_len(header)], kept, charToRaw("marker\n"),
                reference[-seq_len(header + length(kept))])
  expect_identical(readBin(file, "raw", 2 * length(reference)), expected)
  expect_false(dir.exists(parts))
})

test_that("a piece failing every attempt stops the scan naming it; stale parts are refused", {
  local_plan("cluster")
  data <- api_data(n = 30, p = 3, m = 12, q = 2)
  dir <- withr::local_tempdir()
  file <- file.path(dir, "scan.tsv")
  parts <- paste0(file, ".parts")
  scan <- function(y = data$y, x = data$x, threshold = 0.5, ...) {
    scan_interactions(y, x, data$z, threshold, file = file, shards = 3, ...)
  }
  dir.create(parts)
  writeLines("not a fingerprint", file.path(parts, "fingerprint.rds"))
  expect_error(scan(), "holds parts of a different scan (it differs in an unreadable",
               fixed = TRUE, class = "vintor_error")
  unlink(parts, recursive = TRUE)

  # A directory in the place of part 2 makes its every attempt fail.
  dir.create(parts)
  dir.create(piece_path(parts, "part", 2, "tsv"))
  expect_error(scan(retries = 1), "piece 2 of 3 failed 2 time(s), last with: cannot move",
               fixed = TRUE, class = "vintor_error")
  expect_length(piece_files(parts, "part", "rds"), 2)
  expect_false(file.exists(file))

  changed <- data$x
  changed[1, 1] <- changed[1, 1] + 1
  refusals <- list(
    list(call = function() scan(x = changed), differs = "`x`"),
    list(call = function() scan(threshold = 0.1), differs = "`pvalue_threshold`"),
    list(call = function() scan(center = FALSE, names = c("a", "b", "c")),
         differs = "`center`, `names`"),
    list(call = function() scan_interactions(data$y, data$x, data$z, 0.5, file = file,
                                             shards = 4), differs = "`shards`"))
  for (refusal in refusals)
    expect_error(refusal$call(), paste0("holds parts of a different scan (it differs in ",
                                        refusal$differs, ")"), fixed = TRUE,
                 class = "vintor_error")
  expect_length(piece_files(parts, "part", "rds"), 2)

  unlink(piece_path(parts, "part", 2, "tsv"), recursive = TRUE)
  expect_message(table <- scan(), paste0("2 of 3 pieces already done in `", parts,
                                         "`; running the other 1"), fixed = TRUE)
  expect_identical(table, scan_interactions(data$y, data$x, data$z, 0.5, threads = 1,
                                            memory_limit = limit_for_width(data, 4, pvalue_threshold = 0.5)))
})

test_that("a worker with other versions refuses its piece; shards = 1 loads no future package", {
  task <- list(versions = utils::modifyList(worker_versions(), list(vintor = "0.0.1")))
  expect_error(run_piece(task), paste0("runs ", R.version.string), fixed = TRUE,
               class = "vintor_error")
  expect_error(run_piece(task), "submitted with .* with vintor 0.0.1; every worker must run",
               class = "vintor_error")
  unseen <- list(versions = worker_versions(), dir = file.path(tempdir(), "absent.parts"),
                 temporary = TRUE)
  expect_error(run_piece(unseen), "(without a `file`, this session's temporary directory: give",
               fixed = TRUE, class = "vintor_error")

  skip_if_not_installed("callr")
  loaded <- callr::r(function(lib) {
    library(vintor, lib.loc = lib)
    data <- matrix(rnorm(60), 20)
    scan_interactions(data, data, data, threads = 1)
    intersect(c("future", "digest", "progressr"), loadedNamespaces())
  }, list(dirname(find.package("vintor"))))
  expect_identical(loaded, character())
})

test_that("workers load vintor from the library that this session loaded it from", {
  skip_if_not_installed("callr")
  lib <- dirname(find.package("vintor"))
  others <- setdiff(.libPaths(), lib)
  if (nzchar(system.file(package = "vintor", lib.loc = others)))
    skip("vintor is also installed outside the library of the tests")
  same <- callr::r(function(lib) {
    library(vintor, lib.loc = lib)
    suppressWarnings(future::plan(future::multisession, workers = 2))
    set.seed(2)
    data <- lapply(c(y = 3, x = 6, z = 1), function(p) matrix(rnorm(20 * p), 20))
    one <- scan_interactions(data$y, data$x, data$z, NA, threads = 1)
    identical(scan_interactions(data$y, data$x, data$z, NA, threads = 1, shards = 2), one)
  }, list(lib), libpath = others)
  expect_true(same)
})

test_that("shards and retries are checked", {
  data <- api_data()
  cases <- list(
    list(args = list(shards = 0), message = "`shards` must be a whole number of at least 1"),
    list(args = list(shards = 2.5), message = "`shards` must be a whole number of at least 1"),
    list(args = list(shards = "2"), message = "`shards` must be a whole number of at least 1"),
    list(args = list(retries = -1), message = "`retries` must be a whole number of at least 0"),
    list(args = list(retries = NA), message = "`retries` must be a whole number of at least 0"),
    list(args = list(shards = 2, file = file.path(tempdir(), "absent", "scan.tsv")),
         message = "its directory does not exist"))
  for (case in cases)
    expect_error(do.call(scan_interactions, c(data, case$args)), case$message, fixed = TRUE,
                 class = "vintor_error")
})
