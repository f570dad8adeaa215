# BEDMatrix inputs surveyed and prepared from their .bed file by native
# code: the same ints as BEDMatrix's `[`, so the same records as the
# in-memory genotypes, and clear refusals of files that do not match.

# A BEDMatrix over `g` (written by genio) with its in-memory twin as
# BEDMatrix's `[` reads it, without row names (as the scan reads it).
bed_and_twin <- function(g) {
  path <- write_test_bed(withr::local_tempfile(.local_envir = parent.frame()), g)
  bed <- suppressMessages(BEDMatrix::BEDMatrix(path))
  list(bed = bed, twin = `rownames<-`(bed[, ], NULL))
}

test_that("every byte of a .bed decodes as BEDMatrix's `[` reads it", {
  skip_if_not_installed("BEDMatrix")
  skip_on_os("windows")
  # 7 samples: two bytes a variant, the second with one padding code. The
  # first byte of variant j is j - 1 and the second 255 - (j - 1), so every
  # byte value stands in both places.
  n <- 7
  dir <- withr::local_tempdir()
  bytes <- as.raw(0:255)
  writeBin(c(as.raw(c(0x6c, 0x1b, 0x01)), rbind(bytes, rev(bytes))), file.path(dir, "g.bed"))
  writeLines(paste("F", 1:n, 0, 0, 0, -9), file.path(dir, "g.fam"))
  writeLines(paste(1, paste0("v", 1:256), 0, 1:256, "A", "C"), file.path(dir, "g.bim"))
  bed <- suppressMessages(BEDMatrix::BEDMatrix(file.path(dir, "g")))
  read <- bed[, ]
  # PLINK's codes, lowest bits first: 00 two first alleles, 01 missing,
  # 10 one of each, 11 none.
  counts <- c(2L, NA, 1L, 0L)
  codes <- function(byte) bitwAnd(bitwShiftR(byte, c(0, 2, 4, 6)), 3L) + 1L
  expected <- vapply(0:255, function(b) counts[c(codes(b), codes(255 - b))[1:n]], integer(n))
  expect_identical(unname(read), expected)
  input <- internal("scan_input")(bed, "x")
  prepare <- internal("prepare_input")
  reference <- internal("prepare_columns")
  columns <- c(256:200, 1:199)
  for (how in list(c(FALSE, FALSE), c(TRUE, FALSE), c(TRUE, TRUE))) {
    options <- list(center = how[[1]], impute = how[[2]], threads = 3L)
    expect_identical(prepare(input, columns, options),
                     reference(`rownames<-`(read, NULL), how[[1]], how[[2]], columns),
                     info = paste(how, collapse = " "))
  }
  survey <- prepare(input, columns, list(survey = TRUE, threads = 3L))
  expect_identical(survey, internal("native_prepare_columns")(read, columns,
                                                              list(survey = TRUE, threads = 1L)))
})

test_that("variants prepared from their codes' counts are those of their integers", {
  skip_if_not_installed("BEDMatrix")
  skip_if_not_installed("genio")
  skip_on_os("windows")
  # Columns the counts alone prepare (no missing call, or imputed ones) and
  # those left to the integer steps (missing calls kept, all missing), with
  # constant and all-zero columns among them.
  columns <- function(n) {
    set.seed(n)
    some <- function(values) sample(values, n, replace = TRUE)
    gaps <- function(values) replace(values, sample(n, max(1, n %/% 3)), NA)
    cbind(some(0:2), gaps(some(0:2)), rep(2L, n), gaps(rep(1L, n)), rep(0L, n),
          gaps(rep(0L, n)), rep(NA_integer_, n), gaps(some(0:1)), some(1:2),
          replace(rep(NA_integer_, n), 1, 2L))
  }
  prepare <- internal("prepare_input")
  reference <- internal("prepare_columns")
  for (n in c(1, 2, 3, 5, 8, 37, 1001)) {
    g <- columns(n)
    colnames(g) <- paste0("snp", seq_len(ncol(g)))
    files <- bed_and_twin(g)
    input <- internal("scan_input")(files$bed, "x")
    for (how in list(c(FALSE, FALSE), c(FALSE, TRUE), c(TRUE, FALSE), c(TRUE, TRUE))) {
      expect_identical(
        prepare(input, seq_len(ncol(g)), list(center = how[[1]], impute = how[[2]], threads = 2L)),
        reference(files$twin, how[[1]], how[[2]]), info = paste(n, how[[1]], how[[2]]))
    }
  }
})

test_that("scans of a BEDMatrix give the in-memory genotypes' records bit for bit", {
  skip_if_not_installed("BEDMatrix")
  skip_if_not_installed("genio")
  n <- 37   # not a multiple of 4: the last byte of each variant is padded
  g <- test_genotypes(n, 60)
  files <- bed_and_twin(g)
  set.seed(8)
  y <- matrix(rnorm(n * 4), n, dimnames = list(NULL, paste0("gene", 1:4)))
  z <- matrix(rnorm(n * 2), n, dimnames = list(NULL, c("age", "bmi")))
  narrow <- limit_for_width(list(y = y, x = g, z = z), 7, threads = 2)
  genes <- data.frame(id = paste0("gene", 1:4), chr = 1, start = c(1, 2e4, 4e4, 6e4),
                      end = c(1, 2e4, 4e4, 6e4))
  snps <- data.frame(id = colnames(g), chr = 1, pos = seq_len(ncol(g)) * 1000)
  cases <- list(
    list(threshold = NA, missing = "mean"),
    list(threshold = 0.3, missing = "mean"),
    list(threshold = NA, missing = "propagate"),
    list(threshold = 0.3, missing = "mean", memory_limit = narrow),
    list(threshold = NA, missing = "mean", memory_limit = narrow, scan = "z"),
    list(threshold = NA, missing = "mean", cis = cis_window(genes, snps, 5000)),
    list(threshold = 0.3, missing = "mean", covariates = cbind(sex = rep(0:1, length.out = n))),
    # Shards reopen the BEDMatrix by its path.
    list(threshold = NA, missing = "mean", shards = 3))
  for (case in cases) {
    scan <- function(x) {
      suppressWarnings(suppressMessages(do.call(scan_interactions, c(
        list(y, x, z, case$threshold, threads = 2, missing = case$missing),
        case[setdiff(names(case), c("threshold", "missing"))]))))
    }
    info <- paste(names(case), vapply(case, function(v) if (is.list(v)) "list" else
      format(v[[1]]), ""), collapse = ", ")
    expect_identical(scan(files$bed), scan(files$twin), info = info)
  }
  # A file-only scan writes the same lines.
  paths <- c(withr::local_tempfile(), withr::local_tempfile())
  for (k in 1:2)
    suppressMessages(scan_interactions(y, list(files$bed, files$twin)[[k]], z, 0.5,
                                       file = paths[k], return_table = FALSE,
                                       memory_limit = narrow, threads = 2))
  expect_identical(readLines(paths[1]), readLines(paths[2]))
})

test_that("the path of a .bed is opened with its .bim and .fam as a BEDMatrix", {
  skip_if_not_installed("BEDMatrix")
  skip_if_not_installed("genio")
  n <- 21
  g <- test_genotypes(n, 9)
  files <- bed_and_twin(g)
  set.seed(3)
  y <- matrix(rnorm(n * 2), n, dimnames = list(NULL, c("g1", "g2")))
  z <- matrix(rnorm(n), n, dimnames = list(NULL, "age"))
  path <- files$bed@path
  expect_identical(suppressMessages(scan_interactions(y, path, z, NA, threads = 2)),
                   suppressMessages(scan_interactions(y, files$bed, z, NA, threads = 2)))
  expect_error(scan_interactions(y, sub("[.]bed$", "-none.bed", path), z),
               "`x` names a .bed file that does not exist", class = "vintor_error")
})

test_that("a .bed that no longer matches its BEDMatrix is refused before any line is written", {
  skip_if_not_installed("BEDMatrix")
  skip_if_not_installed("genio")
  skip_on_os("windows")
  n <- 10
  g <- test_genotypes(n, 6)
  d <- api_data(n = n, p = 2, m = 6, q = 1)
  # Each case rewrites the file of an opened BEDMatrix.
  cases <- list(
    list(bytes = function(b) replace(b, 1, as.raw(0x00)),
         error = "is not a PLINK .bed file \\(its first bytes are not 0x6c 0x1b\\)"),
    list(bytes = function(b) replace(b, 3, as.raw(0x00)),
         error = "is a sample-major .bed; only variant-major files"),
    list(bytes = function(b) b[-length(b)], error = "no longer holds 21 bytes"))
  for (case in cases) {
    path <- write_test_bed(withr::local_tempfile(), g)
    bed <- suppressMessages(BEDMatrix::BEDMatrix(path))
    writeBin(case$bytes(readBin(path, "raw", file.size(path))), path)
    out <- withr::local_tempfile()
    expect_error(scan_interactions(d$y, bed, d$z, NA, file = out), case$error)
    expect_false(file.exists(out))
  }
  # The native reader checks the size itself: the .fam's count of samples
  # against the file.
  path <- write_test_bed(withr::local_tempfile(), g)
  expect_error(internal("native_prepare_bed_columns")(list(path, n + 4, 6), 1L, NULL,
                                                      list(survey = TRUE, threads = 1L)),
               "holds 21 bytes, not the 27 of 14 samples \\(.fam\\) x 6 variants \\(.bim\\)")
})
