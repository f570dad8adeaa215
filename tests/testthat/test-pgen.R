# PLINK 2 .pgen files through pgen_matrix(): the fixture's known dosages
# (fixtures/make-pgen.R), read and scanned as they are in memory.

source(test_path("fixtures", "make-pgen.R"), local = TRUE)

# The .pgen files to test: the one the tests ship and, where plink2 is
# installed, the same dosages written again now.
pgen_fixtures <- function(envir = parent.frame()) {
  paths <- c(shipped = test_path("fixtures", "dosages.pgen"))
  if (nzchar(Sys.which("plink2")))
    paths[["written now"]] <- write_pgen_fixture(file.path(withr::local_tempdir(.local_envir = envir),
                                                           "dosages"))
  paths
}

# The fixture's .pgen, .pvar and .psam copied to `dir` under the name `name`.
copy_pgen <- function(dir, name = "g", extensions = c("pgen", "pvar", "psam")) {
  file.copy(test_path("fixtures", paste0("dosages.", extensions)),
            file.path(dir, paste0(name, ".", extensions)))
  file.path(dir, paste0(name, ".pgen"))
}

pgen_responses <- function(n = 16) {
  set.seed(7)
  y <- matrix(rnorm(n * 4), n, dimnames = list(paste0("S", 1:n), paste0("gene", 1:4)))
  list(y = y, z = cbind(env = rnorm(n), age = rnorm(n)),
       genes = data.frame(id = colnames(y), chr = c("1", "chr1", "2", "2"),
                          start = c(1e4, 2.9e6, 3e4, 1.5e6), end = c(2e4, 3e6, 5e4, 1.6e6)))
}

test_that("a pgen_matrix serves the file's dosages or hard calls, with its IDs and positions", {
  skip_if_not_installed("pgenlibr")
  dosages <- pgen_fixture_dosages()
  for (label in names(paths <- pgen_fixtures())) {
    m <- pgen_matrix(paths[[label]])
    expect_identical(dim(m), dim(dosages), label = label)
    # FID_IID, as BEDMatrix names the rows of a .bed; missing dosages NA.
    expect_identical(m[, ], dosages, label = label)
    expect_identical(pgen_matrix(paths[[label]], dosages = FALSE)[, ], pgen_fixture_hard_calls(),
                     label = label)
    expect_identical(pgen_positions(m), pgen_fixture_positions(), label = label)
  }
  # Blocks by position, name or logical index, rows too; a prefix opens it.
  m <- pgen_matrix(sub("[.]pgen$", "", paths[["shipped"]]))
  expect_identical(m[c(3, 1), c("rs7", "rs2")], dosages[c(3, 1), c("rs7", "rs2")])
  expect_identical(m[, 8:5 %% 2 == 0, drop = FALSE], dosages[, 8:5 %% 2 == 0, drop = FALSE])
  expect_identical(m[, 4], dosages[, 4])
  expect_identical(as.matrix(m), dosages)
  expect_error(m[, "rs9"], "a pgen_matrix has no column rs9", class = "vintor_error")
  # PLINK 1's .bim and .fam in place of the .pvar and .psam.
  dir <- withr::local_tempdir()
  plink1 <- copy_pgen(dir, "plink1", "pgen")
  positions <- pgen_fixture_positions()
  write.table(data.frame(positions$chr, positions$id, 0, positions$pos, "A", "G"),
              file.path(dir, "plink1.bim"), quote = FALSE, row.names = FALSE, col.names = FALSE)
  write.table(data.frame(paste0("F", 1:16), paste0("S", 1:16), 0, 0, 0, -9),
              file.path(dir, "plink1.fam"), quote = FALSE, row.names = FALSE, col.names = FALSE)
  expect_identical(pgen_matrix(plink1)[, ], dosages)
  expect_identical(pgen_positions(pgen_matrix(plink1)), positions)
  # Restored from a file, it opens the .pgen again.
  saved <- withr::local_tempfile(fileext = ".rds")
  saveRDS(m, saved)
  expect_identical(readRDS(saved)[, 2:3], dosages[, 2:3])
  expect_output(print(m), "pgen_matrix of 16 samples x 8 variants \\(ALT dosages\\) from .*dosages[.]pgen")
})

test_that("scans of a pgen_matrix give the records of its dosages in memory, bit for bit", {
  skip_if_not_installed("pgenlibr")
  d <- pgen_responses()
  window <- cis_window(d$genes, pgen_matrix(test_path("fixtures", "dosages.pgen")), 1e6)
  expect_identical(window, cis_window(d$genes, pgen_fixture_positions(), 1e6))
  narrow <- limit_for_width(list(y = d$y, x = pgen_fixture_dosages(), z = d$z), 2)
  quiet <- function(x, ...) suppressMessages(scan_interactions(d$y, x, d$z, threads = 2, ...))
  cases <- expand.grid(dosages = c(TRUE, FALSE), threshold = c(NA, 0.5), cis = c(FALSE, TRUE),
                       limit = c(Inf, narrow))
  for (label in names(paths <- pgen_fixtures())) for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    info <- paste(label, paste(names(case), unlist(case), collapse = " "))
    in_memory <- if (case$dosages) pgen_fixture_dosages() else pgen_fixture_hard_calls()
    m <- pgen_matrix(paths[[label]], dosages = case$dosages)
    cis <- if (case$cis) window
    expected <- quiet(in_memory, pvalue_threshold = case$threshold, cis = cis,
                      memory_limit = case$limit)
    expect_gt(nrow(expected), 0)
    expect_identical(quiet(m, pvalue_threshold = case$threshold, cis = cis,
                           memory_limit = case$limit), expected, info = info)
  }
  # Scanned as the environment, its missing dosages kept (NaN p-values).
  m <- pgen_matrix(test_path("fixtures", "dosages.pgen"))
  propagate <- function(z) {
    suppressWarnings(suppressMessages(scan_interactions(d$y, d$z, z, NA, scan = "z",
                                                        missing = "propagate")))
  }
  expect_identical(propagate(m), propagate(pgen_fixture_dosages()))
  expect_true(anyNA(propagate(m)$pvalue))
})

test_that("a sharded scan reopens a pgen_matrix in its workers", {
  skip_if_not_installed("pgenlibr")
  skip_if_not_installed("future")
  skip_if_not_installed("digest")
  old <- suppressWarnings(future::plan(future::multisession, workers = 2))
  withr::defer(future::plan(old))
  d <- pgen_responses()
  path <- copy_pgen(withr::local_tempdir())
  for (dosages in c(TRUE, FALSE)) {
    m <- pgen_matrix(path, dosages = dosages)
    # One environment: a sharded scan's records are in the order of its pieces.
    scan <- function(...) {
      suppressMessages(scan_interactions(d$y, m, d$z[, "env", drop = FALSE], NA, threads = 1, ...))
    }
    expect_identical(scan(shards = 2), scan(), info = dosages)
  }
})

test_that("pgen_matrix() refuses missing, foreign or mismatched files, saying which", {
  skip_if_not_installed("pgenlibr")
  dir <- withr::local_tempdir()
  bare <- copy_pgen(dir, "bare", "pgen")
  no_psam <- copy_pgen(dir, "nopsam", c("pgen", "pvar"))
  no_pvar <- copy_pgen(dir, "nopvar", c("pgen", "psam"))
  writeBin(as.raw(0:9), zst <- file.path(dir, "nopvar.pvar.zst"))
  short <- copy_pgen(dir, "short")
  writeLines(readLines(file.path(dir, "short.psam"))[-17], file.path(dir, "short.psam"))
  fewer <- copy_pgen(dir, "fewer")
  writeLines(readLines(file.path(dir, "fewer.pvar"))[-11], file.path(dir, "fewer.pvar"))
  text <- file.path(dir, "text.pgen")
  writeLines("not a pgen", text)
  cases <- list(
    list(bare, "has no .psam \\(nor .fam\\) beside it: .*bare.psam is missing"),
    list(no_psam, "has no .psam \\(nor .fam\\)"),
    list(no_pvar, "has no .pvar \\(nor .bim\\) beside it: .*nopvar.pvar is missing; decompress nopvar.pvar.zst first"),
    list(short, "short.pgen` holds 16 samples but its short.psam lists 15"),
    list(fewer, "cannot open `.*fewer.pgen`: pvar and pgen have different variant counts"),
    list(text, "text.pgen` is not a PLINK 2 .pgen file"),
    list(file.path(dir, "absent.pgen"), "there is no file `.*absent.pgen`"),
    list(dir, "there is no file"))
  for (case in cases)
    expect_error(pgen_matrix(case[[1]]), case[[2]], class = "vintor_error", info = case[[2]])
  expect_error(pgen_matrix(bare, dosages = NA), "`dosages` must be TRUE", class = "vintor_error")
  expect_error(pgen_positions(pgen_fixture_dosages()), "made by pgen_matrix", class = "vintor_error")
})
