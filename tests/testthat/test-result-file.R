read_bytes <- function(path) readBin(path, "raw", file.size(path))

# The record text C's "%.17g" gives, with the exponent widened to `digits`.
c_text <- function(p, digits = 3) {
  text <- sprintf("%.17g", p)
  if (digits == 3) text <- sub("e([-+])([0-9]{2})$", "e\\10\\2", text)
  text
}

# Two columns whose interaction explains y almost exactly: tiny p-values.
strong_data <- function(n = 60) {
  set.seed(6)
  x <- named_matrix(rnorm(n), n, "x")
  z <- named_matrix(rnorm(n), n, "z")
  y <- named_matrix(x * z + rnorm(n, sd = 1e-3), n, "y")
  list(y = y, x = x, z = z)
}

test_that("header and record lines are tab separated, LF ended, without CR", {
  path <- withr::local_tempfile()
  d <- random_data(n = 9, p = 2, m = 2, q = 2)
  out <- run_scan(d$y, d$x, d$z, path = path, titles = c("g", "s", "e"))
  bytes <- read_bytes(path)
  expect_identical(rawToChar(bytes[1:13]), "g\ts\te\tpvalue\n")
  expect_false(as.raw(13) %in% bytes)
  lines <- strsplit(rawToChar(bytes), "\n")[[1]]
  expect_identical(lines[-1], paste(out$g, out$s, out$e, c_text(out$pvalue), sep = "\t"))
  expect_identical(as.numeric(sub(".*\t", "", lines[-1])), out$pvalue)
})

test_that("p-values are written with three exponent digits unless asked for two", {
  d <- strong_data()
  path <- withr::local_tempfile()
  for (setting in list(NA, "2", "0x", "3", "")) {
    if (is.na(setting)) withr::local_envvar(PRINTF_EXPONENT_DIGITS = NA) else
      withr::local_envvar(PRINTF_EXPONENT_DIGITS = setting)
    out <- run_scan(d$y, d$x, d$z, path = path)
    digits <- if (!is.na(setting) && substr(setting, 1, 1) %in% c("0", "1", "2")) 2 else 3
    line <- readLines(path)[2]
    expect_lt(out$pvalue, 1e-10)
    expect_identical(line, paste("y1", "x1", "z1", c_text(out$pvalue, digits), sep = "\t"),
                     info = paste("setting", setting))
    expect_match(line, if (digits == 3) "e-[0-9]{3}$" else "e-[0-9]{2}$")
  }
})

test_that("NaN with the sign bit is written nan, a p-value of one is written 1", {
  s <- c(1, -1, 1, -1, 1, -1, 1, -1)
  f <- c(1, 1, -1, -1, 1, 1, -1, -1)
  y <- cbind(r0 = c(1, 1, 1, 1, -1, -1, -1, -1))
  x <- cbind(s = s, zero = 0)
  z <- cbind(f = f)
  path <- withr::local_tempfile()
  out <- run_scan(y, x, z, path = path)
  expect_identical(out$pvalue[1], 1)
  expect_true(is.nan(out$pvalue[2]))
  expect_identical(readLines(path)[-1], c("r0\ts\tf\t1", "r0\tzero\tf\tnan"))
})

test_that("names are written as their bytes, tabs and non-ASCII included", {
  d <- random_data(n = 8, p = 1, m = 1, q = 1)
  colnames(d$y) <- "a\tb"
  colnames(d$x) <- enc2utf8("s\u00e9")
  colnames(d$z) <- rawToChar(as.raw(c(0x7a, 0xff)))
  path <- withr::local_tempfile()
  run_scan(d$y, d$x, d$z, path = path)
  line <- strsplit(rawToChar(read_bytes(path)), "\n", useBytes = TRUE)[[1]][2]
  fields <- strsplit(line, "\t", useBytes = TRUE)[[1]]
  expect_length(fields, 5)
  expect_identical(charToRaw(fields[3]), charToRaw(enc2utf8("s\u00e9")))
  expect_identical(charToRaw(fields[4]), as.raw(c(0x7a, 0xff)))
})

test_that("file handles: null ones do nothing, open ones empty the file, close is once", {
  fake <- call_routine("create_fake_pointer")
  expect_null(call_routine("write_header", fake, c("a", "b", "c")))
  expect_null(call_routine("close_output_file", fake))
  d <- random_data(n = 8, p = 1, m = 1, q = 1)
  expect_identical(nrow(run_scan(d$y, d$x, d$z, path = NULL)), 1L)

  missing_dir <- file.path(withr::local_tempdir(), "no", "such", "dir", "out.tsv")
  handle <- call_routine("open_output_file", missing_dir)
  expect_identical(typeof(handle), "externalptr")
  expect_null(call_routine("write_header", handle, c("a", "b", "c")))
  expect_null(call_routine("close_output_file", handle))
  expect_false(file.exists(missing_dir))

  path <- withr::local_tempfile(lines = c("old", "content"))
  handle <- call_routine("open_output_file", path)
  call_routine("write_header", handle, c("a", "b", "c"))
  call_routine("write_header", handle, c("d", "e", "f", "ignored"))
  call_routine("close_output_file", handle)
  expect_null(call_routine("close_output_file", handle))
  call_routine("write_header", handle, c("x", "y", "z"))
  expect_identical(readLines(path), c("a\tb\tc\tpvalue", "d\te\tf\tpvalue"))
})

test_that("several scans append through one handle; data frame rows equal the lines", {
  d <- random_data(n = 11, p = 2, m = 3, q = 2)
  path <- withr::local_tempfile()
  storage <- local_storage(6, 11, 2)
  file <- call_routine("open_output_file", path)
  call_routine("write_header", file, c("y", "x", "z"))
  tables <- lapply(1:2, function(i) call_routine("compute_and_save_results", d$y, d$x, d$z,
                                                 0.1, c("y", "x", "z"), 2L, 0L, 0L, storage, file))
  call_routine("close_output_file", file)
  rows <- do.call(rbind, tables)
  expect_gt(nrow(rows), 0)
  expect_identical(readLines(path)[-1], paste(rows$y, rows$x, rows$z, c_text(rows$pvalue), sep = "\t"))
})

# A locale with a decimal comma: an installed one, or one compiled into a
# temporary directory when the machine has the locale sources.
local_comma_locale <- function(envir = parent.frame()) {
  names <- c("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8")
  usable <- function(name) !identical(suppressWarnings(Sys.setlocale("LC_NUMERIC", name)), "")
  on.exit(Sys.setlocale("LC_NUMERIC", "C"))
  for (name in names) if (usable(name)) return(name)
  localedef <- Sys.which("localedef")
  if (!nzchar(localedef) || !dir.exists("/usr/share/i18n/locales")) return(NULL)
  dir <- withr::local_tempdir(.local_envir = envir)
  status <- system2(localedef, c("-i", "de_DE", "-f", "UTF-8", file.path(dir, "de_DE.UTF-8")),
                    stdout = FALSE, stderr = FALSE)
  withr::local_envvar(LOCPATH = dir, .local_envir = envir)
  if (status == 0 && usable("de_DE.UTF-8")) "de_DE.UTF-8" else NULL
}

test_that("the decimal point follows the C numeric locale", {
  locale <- local_comma_locale()
  skip_if(is.null(locale), "no locale with a decimal comma can be had")
  withr::defer(suppressWarnings(Sys.setlocale("LC_NUMERIC", "C")))
  d <- random_data(n = 8, p = 1, m = 1, q = 1)
  path <- withr::local_tempfile()
  suppressWarnings(Sys.setlocale("LC_NUMERIC", locale))
  out <- run_scan(d$y, d$x, d$z, path = path)
  suppressWarnings(Sys.setlocale("LC_NUMERIC", "C"))
  expect_identical(readLines(path)[2],
                   paste("y1", "x1", "z1", sub(".", ",", c_text(out$pvalue), fixed = TRUE), sep = "\t"))
})
