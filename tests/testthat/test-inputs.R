# Matrix-like inputs (PLINK files through BEDMatrix, bigstatsr's FBM, any
# class with dim() and `[`) and the sample IDs of the inputs.

test_that("BEDMatrix and FBM inputs give the in-memory results bit for bit", {
  skip_if_not_installed("BEDMatrix")
  skip_if_not_installed("genio")
  skip_if_not_installed("bigstatsr")
  n <- 37
  g <- test_genotypes(n, 23)
  bed <- suppressMessages(BEDMatrix::BEDMatrix(write_test_bed(withr::local_tempfile(), g)))
  # BEDMatrix counts the first allele of the .bim (genio writes the given
  # genotypes as its count) and names columns after it.
  named <- g
  colnames(named) <- paste0(colnames(g), "_A")
  expect_identical(bed[, ], `rownames<-`(named, paste0("F", 1:n, "_S", 1:n)))
  set.seed(4)
  y <- matrix(rnorm(n * 3), n, dimnames = list(paste0("S", 1:n), paste0("gene", 1:3)))
  z <- matrix(rnorm(n * 2), n, dimnames = list(NULL, c("age", "bmi")))
  forget_iid_matches()
  expect_message(scan_interactions(y, bed, z, NA), "sample IDs of `x` and `y` match on their IID part")
  fbm <- bigstatsr::FBM(n, ncol(g), init = g, backingfile = withr::local_tempfile())
  # One and four scanned columns at a time, whichever predictor is scanned.
  narrow <- function(width) {
    max(limit_for_width(list(y = y, x = g, z = z), width, threads = 2),
        limit_for_width(list(y = y, x = z, z = g), width, threads = 2))
  }
  for (limit in c(Inf, narrow(1), narrow(4))) for (scan in c("x", "z")) {
    info <- paste(limit, scan)
    quiet <- function(x) {
      suppressMessages(scan_interactions(y, x, z, NA, scan = scan, memory_limit = limit,
                                         threads = 2))
    }
    expect_identical(quiet(bed), quiet(named), info = info)
    # FBM has no dimnames: columns get made-up names, as an unnamed matrix's.
    expect_identical(quiet(fbm), quiet(unname(g)), info = info)
  }
  # A file-backed response and a file-only scan to a file.
  expect_identical(suppressMessages(scan_interactions(bigstatsr::FBM(n, 3, init = y), named, z, NA)),
                   suppressMessages(scan_interactions(unname(y), named, z, NA)))
  paths <- c(withr::local_tempfile(), withr::local_tempfile())
  suppressMessages({
    scan_interactions(y, bed, z, 0.5, file = paths[1], return_table = FALSE,
                      memory_limit = narrow(1))
    scan_interactions(y, named, z, 0.5, file = paths[2], return_table = FALSE,
                      memory_limit = narrow(1))
  })
  expect_identical(readLines(paths[1]), readLines(paths[2]))
})

test_that("a matrix-like input is read in blocks within the memory limit, never whole", {
  d <- api_data(n = 30, p = 2, m = 40, q = 2)
  probe <- probe_matrix(d$x)
  limit <- limit_for_width(d, 8)
  expect_identical(scan_interactions(d$y, probe, d$z, NA, memory_limit = limit, threads = 1),
                   scan_interactions(d$y, d$x, d$z, NA, memory_limit = limit, threads = 1))
  reads <- unclass(probe)$log
  widths <- lengths(reads$reads)
  # Read once to count missing values (checking every block before any
  # work), once to scan; eight columns at a time.
  expect_identical(sum(widths), 2L * 40L)
  expect_identical(max(widths), 8L)
  # As the fixed predictor it is read whole.
  probe <- probe_matrix(d$x)
  scan_interactions(d$y, probe, d$z, NA, scan = "z")
  expect_identical(unclass(probe)$log$reads, list(1:40))
})

test_that("file-backed inputs can be reopened by path in another process", {
  skip_if_not_installed("BEDMatrix")
  skip_if_not_installed("genio")
  skip_if_not_installed("bigstatsr")
  g <- test_genotypes(12, 5)
  bed <- suppressMessages(BEDMatrix::BEDMatrix(write_test_bed(withr::local_tempfile(), g)))
  fbm <- bigstatsr::FBM(12, 5, init = g, backingfile = withr::local_tempfile())
  reopen <- internal("reopen_call")
  input <- internal("scan_input")
  for (value in list(bed, fbm)) {
    call <- reopen(input(value, "x"))
    expect_true(is.call(call))
    block <- callr::r(function(call) suppressMessages(eval(call))[, 2:4], list(call))
    expect_identical(block, value[, 2:4])
  }
  expect_null(reopen(input(g, "x")))
  expect_null(reopen(input(probe_matrix(g), "x")))
})

test_that("the rows of every input must be the same samples in the same order", {
  d <- api_data(n = 12, p = 2, m = 3, q = 1)
  ids <- paste0("S", 1:12)
  with_ids <- function(m, ids) `rownames<-`(m, ids)
  plink <- paste0("FAM_", 1:12, "_", ids)   # FIDs may hold underscores too
  expect_silent(scan_interactions(with_ids(d$y, ids), with_ids(d$x, ids), d$z))
  expect_silent(scan_interactions(with_ids(d$y, ids), d$x, d$z))
  forget_iid_matches()
  expect_message(out <- scan_interactions(with_ids(d$y, ids), with_ids(d$x, plink), d$z, NA),
                 "sample IDs of `x` and `y` match on their IID part")
  expect_identical(out, scan_interactions(d$y, d$x, d$z, NA))
  # Once a session for the same inputs; again for other IDs or another pair.
  expect_no_message(scan_interactions(with_ids(d$y, ids), with_ids(d$x, plink), d$z))
  expect_message(scan_interactions(with_ids(d$y, ids), with_ids(d$x, sub("FAM", "G", plink)), d$z),
                 "sample IDs of `x` and `y` match")
  expect_message(scan_interactions(with_ids(d$y, ids), d$x, with_ids(d$z, plink)),
                 "sample IDs of `z` and `y` match")
  cases <- list(
    list(y = ids, x = replace(ids, 5, "S99"), z = NULL,
         error = "rows of `x` and `y` are not the same samples in the same order: row 5 is \"S99\" in `x` but \"S5\" in `y`"),
    list(y = ids, x = rev(ids), z = NULL, error = "row 1 is \"S12\" in `x`.*same IDs in another order"),
    list(y = NULL, x = plink, z = replace(ids, 12, "S1"), error = "row 12 is \"S1\" in `z` but \"FAM_12_S12\" in `x`"),
    # An IID only matches a whole part after an underscore.
    list(y = sub("S", "", ids), x = plink, z = NULL, error = "row 1 is \"FAM_1_S1\" in `x` but \"1\" in `y`"),
    list(y = ids, x = ids, z = replace(ids, 2, NA), error = "row 2 is \"NA\" in `z`")
  )
  for (case in cases) {
    expect_error(scan_interactions(with_ids(d$y, case$y), with_ids(d$x, case$x),
                                   with_ids(d$z, case$z)),
                 case$error, class = "vintor_error", info = case$error)
  }
  expect_error(scan_interactions(with_ids(d$y, ids), with_ids(d$x, rev(ids)), d$z),
               "Put the rows of every input in one sample order first.*samples = \"align\"")
})
