# Hostile inputs for every registered routine, each case in a child process
# (helper-hostile.R): every case must end in a clear R error or a defined
# result, never in a crash, a hang or a warning nobody asked for.

int_max <- .Machine$integer.max
not_compatible <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
}
not_external <- function(type) sprintf("Expecting an external pointer: [type=%s].", type)
not_file <- function(type) sprintf("Expecting an external pointer for the result file: [type=%s].", type)
coercion_warning <- "NAs introduced by coercion to integer range"

# Handles of other kinds, made in the child: an external pointer whose
# address is a function of this library, handles restored by readRDS, and
# handles that were deleted or closed.
foreign_pointer <- quote(getNativeSymbolInfo("_vintor_create_storage", "vintor")$address)
restored <- function(make) {
  bquote({
    original <- .(make)
    path <- tempfile()
    saveRDS(original, path)
    release(original)
    readRDS(path)
  })
}
deleted_storage <- quote({
  deleted <- call_routine("create_storage", 6L, 10L, 1L)
  call_routine("delete_storage", deleted)
  deleted
})
closed_file <- quote({
  closed <- call_routine("open_output_file", tempfile())
  call_routine("close_output_file", closed)
  closed
})

test_that("a crash or a hang fails its own case and the run goes on", {
  skip_if(hostile_in_process(), "cases run in this process")
  outcomes <- run_hostile_cases(list(
    crash = hostile_case(quote(tools::pskill(Sys.getpid(), tools::SIGKILL)), NULL),
    hang = hostile_case(quote(Sys.sleep(60)), NULL),
    after = hostile_case(quote(1L), NULL)
  ), case_timeout = 3)
  expect_identical(vapply(outcomes, `[[`, "", "kind"),
                   c(crash = "crash", hang = "hang", after = "value"))
  expect_identical(outcomes$after$value, 1L)
})

test_that("create_storage: bad counts are R errors, edge counts valid storages", {
  created <- function(...) {
    bquote({
      h <- call_routine("create_storage", ..(list(...)))
      call_routine("delete_storage", h)
      typeof(h)
    }, splice = TRUE)
  }
  refused <- function(...) bquote(call_routine("create_storage", ..(list(...))), splice = TRUE)
  valid <- expect_result("externalptr")
  check_hostile_cases(list(
    "character count" = hostile_case(refused("1", 1L, 1L), expect_refused(not_compatible("character", "integer"))),
    "NULL count" = hostile_case(refused(1L, NULL, 1L), expect_refused("Expecting a single value: [extent=0].")),
    "two counts" = hostile_case(refused(1L, 1L, 1:2), expect_refused("Expecting a single value: [extent=2].")),
    "list count" = hostile_case(refused(list(1), 1L, 1L), expect_refused(not_compatible("list", "integer"))),
    "function count" = hostile_case(refused(1L, sum, 1L), expect_refused(not_compatible("builtin", "integer"))),
    "environment count" = hostile_case(refused(1L, 1L, quote(list2env(list(a = 1)))), expect_refused(not_compatible("environment", "integer"))),
    "external pointer count" = hostile_case(bquote(call_routine("create_storage", fake(), 1L, 1L)), expect_refused(not_compatible("externalptr", "integer"))),
    "NA results" = hostile_case(refused(NA_integer_, 1L, 1L), expect_refused("cannot create std::vector larger than max_size()")),
    "NaN results" = hostile_case(refused(NaN, 1L, 1L), expect_refused("cannot create std::vector larger than max_size()")),
    "Inf results" = hostile_case(refused(Inf, 1L, 1L), expect_refused("cannot create std::vector larger than max_size()", warning = coercion_warning)),
    "negative results" = hostile_case(refused(-1L, 1L, 1L), expect_refused("cannot create std::vector larger than max_size()")),
    "negative results and rows" = hostile_case(refused(-1L, -5L, 1L), expect_refused("cannot create std::vector larger than max_size()")),
    "NA rows" = hostile_case(refused(1L, NA, 1L), expect_refused("std::bad_array_new_length")),
    "negative rows" = hostile_case(refused(1L, -5L, 2L), expect_refused("std::bad_array_new_length")),
    "rows beyond int" = hostile_case(refused(1L, 1e10, 1L), expect_refused("std::bad_array_new_length", warning = coercion_warning)),
    "huge rows, many threads" = hostile_case(refused(1L, int_max, 4096L), expect_refused("std::bad_alloc")),
    "huge thread count" = hostile_case(refused(1L, 1L, int_max), expect_refused("std::bad_alloc")),
    "huge thread count, no rows" = hostile_case(refused(1L, 0L, int_max), expect_refused("std::bad_alloc")),
    "every count huge" = hostile_case(refused(int_max, int_max, int_max), expect_refused("std::bad_alloc")),
    "NA threads" = hostile_case(created(1L, 1L, NA), valid),
    "-Inf threads" = hostile_case(created(1L, 1L, -Inf), expect_result("externalptr", warning = coercion_warning)),
    "negative rows, no threads" = hostile_case(created(1L, -5L, 0L), valid),
    "zero everything" = hostile_case(created(0L, 0L, 0L), valid),
    "raw, logical and complex counts" = hostile_case(created(as.raw(2), TRUE, 1+0i), valid),
    "complex count with an imaginary part" = hostile_case(created(2+1i, 1L, 1L), expect_result("externalptr", warning = "imaginary parts discarded")),
    "factor and 1x1 matrix counts" = hostile_case(created(factor("a"), matrix(3L), 1L), valid)
  ))
})

test_that("delete_storage: anything but a live storage handle is refused", {
  deleting <- function(handle) bquote(call_routine("delete_storage", .(handle)))
  check_hostile_cases(list(
    "NULL" = hostile_case(deleting(NULL), expect_refused(not_external("NULL"))),
    "number" = hostile_case(deleting(1), expect_refused(not_external("double"))),
    "string" = hostile_case(deleting("storage"), expect_refused(not_external("character"))),
    "list" = hostile_case(deleting(list()), expect_refused(not_external("list"))),
    "fake file handle" = hostile_case(deleting(quote(fake())), expect_refused("external pointer is not valid")),
    "deleted storage" = hostile_case(deleting(deleted_storage), expect_refused("external pointer is not valid")),
    "restored storage" = hostile_case(deleting(restored(quote(storage_for(y, x)))), expect_refused("external pointer is not valid")),
    "closed file handle" = hostile_case(deleting(closed_file), expect_refused("external pointer is not valid")),
    "open file handle" = hostile_case(quote({
      h <- call_routine("open_output_file", "kept")
      message <- tryCatch(call_routine("delete_storage", h), error = conditionMessage)
      call_routine("write_header", h, titles)  # still a working file handle
      call_routine("close_output_file", h)
      c(message, readLines("kept"))
    }), expect_result(c("external pointer is not a storage handle", "y\tx\tz\tpvalue"))),
    "foreign pointer" = hostile_case(deleting(foreign_pointer), expect_refused("external pointer is not a storage handle")),
    "storage still usable after a refusal" = hostile_case(quote({
      h <- storage_for(y, x)
      try(call_routine("delete_storage", fake()), silent = TRUE)
      out <- scan(y, x, z, storage = h)
      call_routine("delete_storage", h)
      nrow(out)
    }), expect_result(12L))
  ))
})

test_that("open_output_file and create_fake_pointer: odd names and paths", {
  opened <- function(name) {
    bquote({
      h <- call_routine("open_output_file", .(name))
      call_routine("write_header", h, titles)
      call_routine("close_output_file", h)
      sort(list.files(all.files = TRUE, no.. = TRUE))
    })
  }
  check_hostile_cases(list(
    "NULL" = hostile_case(quote(call_routine("open_output_file", NULL)), expect_refused("Not compatible with STRSXP: [type=NULL].")),
    "list" = hostile_case(quote(call_routine("open_output_file", list("a"))), expect_refused("Not compatible with STRSXP: [type=list].")),
    "no string" = hostile_case(quote(call_routine("open_output_file", character())), expect_refused("file_name must hold a string")),
    "NA" = hostile_case(quote(call_routine("open_output_file", NA_character_)), expect_refused("file_name must not be NA")),
    "a number becomes its text" = hostile_case(opened(7), expect_result("7")),
    "empty path gives a null handle" = hostile_case(opened(""), expect_result(character())),
    "a directory gives a null handle" = hostile_case(quote({
      dir.create("d")
      h <- call_routine("open_output_file", "d")
      call_routine("write_header", h, titles)
      call_routine("close_output_file", h)
      list.files("d")
    }), expect_result(character())),
    "missing directory gives a null handle" = hostile_case(opened("no/such/dir/f"), expect_result(character())),
    "tab, line feed and non-ASCII bytes in the path" = hostile_case(
      opened("a\tb\nc\xc3\xa9\xff"),
      expect_result("a\tb\nc\xc3\xa9\xff")),
    "only the first path is used" = hostile_case(opened(c("first", "second")), expect_result("first")),
    "fake pointer takes no argument" = hostile_case(quote(.Call(get("_vintor_create_fake_pointer", asNamespace("vintor")), 1)), expect_refused("Incorrect number of arguments (1), expecting 0 for '_vintor_create_fake_pointer'"))
  ))
})

test_that("write_header: bad handles are refused, odd titles written as bytes", {
  header <- function(handle, names = quote(titles)) bquote(call_routine("write_header", .(handle), .(names)))
  written <- function(names) {
    bquote({
      h <- call_routine("open_output_file", "f")
      call_routine("write_header", h, .(names))
      call_routine("close_output_file", h)
      readBin("f", "raw", 100)
    })
  }
  bytes <- function(text) charToRaw(text)
  check_hostile_cases(list(
    "NULL handle" = hostile_case(header(NULL), expect_refused(not_file("NULL"))),
    "number handle" = hostile_case(header(1), expect_refused(not_file("double"))),
    "storage handle" = hostile_case(quote(using(storage_for(y, x), function(h) call_routine("write_header", h, titles))), expect_refused("external pointer is not a result file handle")),
    "deleted storage handle" = hostile_case(header(deleted_storage), expect_result(NULL)),
    "foreign pointer" = hostile_case(header(foreign_pointer), expect_refused("external pointer is not a result file handle")),
    "restored file handle writes nothing" = hostile_case(quote({
      h <- call_routine("open_output_file", "f")
      path <- tempfile()
      saveRDS(h, path)
      call_routine("write_header", readRDS(path), titles)
      call_routine("close_output_file", h)
      file.size("f")
    }), expect_result(0)),
    "closed handle writes nothing" = hostile_case(header(closed_file), expect_result(NULL)),
    "NULL titles" = hostile_case(header(quote(fake()), NULL), expect_refused("Not compatible with STRSXP: [type=NULL].")),
    "two titles, no file" = hostile_case(header(quote(fake()), c("a", "b")), expect_result(NULL)),
    "two titles" = hostile_case(written(c("a", "b")), expect_refused("column_names must hold three titles")),
    "no titles" = hostile_case(written(character()), expect_refused("column_names must hold three titles")),
    "numbers as titles" = hostile_case(written(1:3), expect_result(bytes("1\t2\t3\tpvalue\n"))),
    "NA title" = hostile_case(written(c(NA, "b", "c")), expect_result(bytes("NA\tb\tc\tpvalue\n"))),
    "tab, line feed and non-ASCII titles" = hostile_case(
      written(c("a\tb", "c\nd", "\xc3\xa9\xff")),
      expect_result(bytes("a\tb\tc\nd\t\xc3\xa9\xff\tpvalue\n"))),
    "empty titles" = hostile_case(written(c("", "", "")), expect_result(bytes("\t\t\tpvalue\n")))
  ))
})

test_that("close_output_file: bad handles are refused and never closed", {
  closing <- function(handle) bquote(call_routine("close_output_file", .(handle)))
  check_hostile_cases(list(
    "NULL" = hostile_case(closing(NULL), expect_refused(not_file("NULL"))),
    "string" = hostile_case(closing("f"), expect_refused(not_file("character"))),
    "storage handle" = hostile_case(quote({
      h <- storage_for(y, x)
      message <- tryCatch(call_routine("close_output_file", h), error = conditionMessage)
      out <- scan(y, x, z, storage = h)  # the Storage is intact
      call_routine("delete_storage", h)
      c(message, nrow(out))
    }), expect_result(c("external pointer is not a result file handle", "12"))),
    "foreign pointer" = hostile_case(closing(foreign_pointer), expect_refused("external pointer is not a result file handle")),
    "fake handle" = hostile_case(closing(quote(fake())), expect_result(NULL)),
    "closed twice" = hostile_case(closing(closed_file), expect_result(NULL)),
    "restored handle leaves the stream open" = hostile_case(quote({
      h <- call_routine("open_output_file", "f")
      path <- tempfile()
      saveRDS(h, path)
      call_routine("close_output_file", readRDS(path))
      call_routine("write_header", h, titles)
      call_routine("close_output_file", h)
      readLines("f")
    }), expect_result("y\tx\tz\tpvalue"))
  ))
})

test_that("combine_results: malformed tables are refused, odd ones combined", {
  combining <- function(tables) bquote(shape(call_routine("combine_results", .(tables))))
  refusing <- function(tables) bquote(call_routine("combine_results", .(tables)))
  frame <- function(...) bquote(data.frame(..(list(...)), stringsAsFactors = FALSE), splice = TRUE)
  good <- quote(data.frame(y = "a", x = "b", z = "c", pvalue = 0.5))
  four <- function(n) list(class = "data.frame", dim = c(n, 4L), names = c("y", "x", "z", "pvalue"),
                           types = c("character", "character", "character", "double"))
  check_hostile_cases(list(
    "NULL" = hostile_case(refusing(NULL), expect_refused("no result tables to combine")),
    "empty list" = hostile_case(refusing(list()), expect_refused("no result tables to combine")),
    "empty environment" = hostile_case(refusing(quote(new.env())), expect_refused("no result tables to combine")),
    "NULL element" = hostile_case(refusing(list(NULL)), expect_refused("result table 1 has 0 columns; four are needed")),
    "vector element" = hostile_case(refusing(list(1:3)), expect_refused("result table 1 has 1 columns; four are needed")),
    "three columns" = hostile_case(refusing(bquote(list(.(good), .(good)[1:3]))), expect_refused("result table 2 has 3 columns; four are needed")),
    "list name column" = hostile_case(refusing(bquote(list(.(frame(y = I(list("a")), x = "b", z = "c", p = 1))))), expect_refused("Not compatible with STRSXP: [type=list].")),
    "character p-values" = hostile_case(refusing(bquote(list(.(frame(y = "a", x = "b", z = "c", p = "0.5"))))), expect_refused(not_compatible("character", "double"))),
    "list p-values" = hostile_case(refusing(bquote(list(.(frame(y = "a", x = "b", z = "c", p = I(list(1))))))), expect_refused(not_compatible("list", "double"))),
    "columns shorter than the first" = hostile_case(refusing(quote(list(structure(list(y = c("a", "b"), x = "b", z = "c", p = 1), class = "data.frame", row.names = 1:2)))), expect_refused("result table 1 has columns shorter than its first")),
    "data frame without names" = hostile_case(refusing(quote(list(structure(list("a", "b", "c", 1), class = "data.frame", row.names = 1L)))), expect_refused("the first result table needs four titles")),
    "vector that claims to be a data frame" = hostile_case(refusing(quote(list(structure(c(1, 2, 3, 4), class = "data.frame")))), expect_refused(not_compatible("double", "list"))),
    "function as the list" = hostile_case(refusing(quote(function(a) a)), expect_refused("Could not convert using R function: as.data.frame.")),
    "a single data frame is a list of its columns" = hostile_case(combining(good), expect_refused("result table 1 has 1 columns; four are needed")),
    "character matrix element" = hostile_case(combining(quote(list(matrix(c("a", "b", "c", "1"), 1, dimnames = list(NULL, c("y", "x", "z", "pvalue")))))), expect_refused(not_compatible("character", "double"))),
    "factor names and integer p-values" = hostile_case(combining(quote(list(data.frame(y = factor("a"), x = factor("b"), z = "c", pvalue = 1L)))), expect_result(four(1L))),
    "NA, tab, line feed and non-ASCII names" = hostile_case(quote({
      t <- data.frame(y = c(NA, "a\tb"), x = c("c\nd", "\xc3\xa9"), z = c("\xff", ""), pvalue = c(NaN, -Inf), stringsAsFactors = FALSE)
      out <- call_routine("combine_results", list(t, t[0, ], t))
      list(identical(out$y, c(t$y, t$y)), identical(out$x, c(t$x, t$x)), identical(out$z, c(t$z, t$z)), out$pvalue)
    }), expect_result(list(TRUE, TRUE, TRUE, c(NaN, -Inf, NaN, -Inf)))),
    "zero-row tables" = hostile_case(combining(bquote(list(.(good)[0, ], .(good)[0, ]))), expect_result(four(0L))),
    "extra columns" = hostile_case(combining(bquote(list(cbind(.(good), extra = 1), .(good)))), expect_result(four(2L))),
    "odd first titles" = hostile_case(quote(names(call_routine("combine_results", list(data.frame(`a\tb` = "a", `NA` = "b", `\xc3\xa9` = "c", `1` = 1, check.names = FALSE))))), expect_result(c("a.b", "NA.", "\xc3\xa9", "X1")))
  ))
})

test_that("compute_and_save_results: bad matrices, values and handles", {
  scanning <- function(...) bquote(scan(..(list(...))), splice = TRUE)
  sized <- function(...) bquote(shape(scan(..(list(...)))), splice = TRUE)
  table <- function(n) list(class = "data.frame", dim = c(n, 4L), names = c("y", "x", "z", "pvalue"),
                            types = c("character", "character", "character", "double"))
  pvalues <- function(...) bquote(scan(..(list(...)))$pvalue, splice = TRUE)
  all_nan <- function(n) expect_result(rep(NaN, n))
  with_y <- function(y) {
    bquote(call_routine("compute_and_save_results", .(y), x, z, NA_real_, titles, 1L, 0L, 0L,
                        fake(), fake()))
  }
  with_storage <- function(storage) {
    bquote(using(.(storage), function(h) {
      call_routine("compute_and_save_results", y, x, z, NA_real_, titles, 1L, 0L, 0L, h, fake())
    }))
  }
  with_file <- function(file) {
    bquote(using(.(file), function(f) using(storage_for(y, x), function(h) {
      call_routine("compute_and_save_results", y, x, z, NA_real_, titles, 1L, 0L, 0L, h, f)
    })))
  }
  check_hostile_cases(list(
    # matrices
    "NULL y" = hostile_case(with_y(NULL), expect_refused(not_compatible("NULL", "double"))),
    "vector y" = hostile_case(with_y(1:10), expect_refused("Not a matrix.")),
    "data frame y" = hostile_case(with_y(quote(as.data.frame(y))), expect_refused(not_compatible("list", "double"))),
    "character y" = hostile_case(with_y(quote(matrix("a", 10, 2))), expect_refused(not_compatible("character", "double"))),
    "array y" = hostile_case(with_y(quote(array(y, c(10, 2, 1)))), expect_refused("Not a matrix.")),
    "NULL x" = hostile_case(quote(call_routine("compute_and_save_results", y, NULL, z, NA_real_, titles, 1L, 0L, 0L, fake(), fake())), expect_refused(not_compatible("NULL", "double"))),
    "function z" = hostile_case(quote(call_routine("compute_and_save_results", y, x, sum, NA_real_, titles, 1L, 0L, 0L, fake(), fake())), expect_refused(not_compatible("builtin", "double"))),
    "complex z" = hostile_case(sized(quote(y), quote(x), quote(z + 1i)), expect_result(table(12L), warning = "imaginary parts discarded")),
    "logical x, integer y, raw z" = hostile_case(sized(quote(y > 0 + 0L), quote(x > 0), quote({r <- as.raw(z > 0); dim(r) <- dim(z); dimnames(r) <- dimnames(z); r})), expect_result(table(12L))),
    # values
    "NA, NaN and Inf in y" = hostile_case(quote({yy <- y; yy[1, 1] <- NA; yy[2, 2] <- Inf; scan(yy, x, z)$pvalue}), all_nan(12L)),
    "NaN in the fixed column" = hostile_case(quote({zz <- z; zz[3, 1] <- NaN; sum(is.nan(scan(y, x, zz)$pvalue))}), expect_result(6L)),
    "-Inf in a scanned column" = hostile_case(quote({xx <- x; xx[3, 2] <- -Inf; sum(is.nan(scan(y, xx, z)$pvalue))}), expect_result(4L)),
    "columns of zeros" = hostile_case(quote({xx <- x * 0; scan(y, xx, z)$pvalue}), all_nan(12L)),
    "zero rows" = hostile_case(pvalues(quote(y[0, ]), quote(x[0, ]), quote(z[0, ])), all_nan(12L)),
    "four rows" = hostile_case(pvalues(quote(y[1:4, ]), quote(x[1:4, ]), quote(z[1:4, ])), all_nan(12L)),
    "no y columns" = hostile_case(sized(quote(y[, 0]), quote(x), quote(z)), expect_result(table(0L))),
    "no scanned columns" = hostile_case(sized(quote(y), quote(x[, 0]), quote(z)), expect_result(table(0L))),
    "no fixed columns" = hostile_case(sized(quote(y), quote(x), quote(z[, 0])), expect_result(table(0L))),
    "mismatched rows" = hostile_case(quote(scan(y, x[1:9, ], z)), expect_refused("matrix x has 9 rows, y has 10")),
    "mismatched rows, swapped" = hostile_case(quote(scan(y, x, z[1:9, ], swap = 1L)), expect_refused("matrix z has 9 rows, y has 10")),
    "one row per matrix, many columns" = hostile_case(quote(nrow(scan(y[1, , drop = FALSE], x[1, , drop = FALSE], z[1, , drop = FALSE]))), expect_result(12L)),
    "threshold NaN, Inf, -Inf, negative" = hostile_case(quote(vapply(list(NaN, Inf, -Inf, -1), function(t) nrow(scan(y, x, z, threshold = t)), 0L)), expect_result(rep(12L, 4))),
    "threshold above one" = hostile_case(sized(quote(y), quote(x), quote(z), threshold = 2), expect_result(table(0L))),
    "character threshold" = hostile_case(scanning(quote(y), quote(x), quote(z), threshold = "0.5"), expect_refused(not_compatible("character", "double"))),
    "NULL threshold" = hostile_case(scanning(quote(y), quote(x), quote(z), threshold = NULL), expect_refused("Expecting a single value: [extent=0].")),
    "two thresholds" = hostile_case(scanning(quote(y), quote(x), quote(z), threshold = c(0.1, 0.2)), expect_refused("Expecting a single value: [extent=2].")),
    "NA swap and file_only are true" = hostile_case(quote(shape(scan(y, x, z, swap = NA, file_only = NA))), expect_result(list(class = "data.frame", dim = c(0L, 0L), names = character(), types = character()))),
    "NA, negative and huge thread counts" = hostile_case(bquote(vapply(list(NA_integer_, -1L, 0L, .(int_max)), function(t) nrow(scan(y, x, z, num_threads = t)), 0L)), expect_result(rep(12L, 4))),
    "a team of 100,000 threads" = hostile_case(quote(using(storage_for(y, x, 100000L), function(h) nrow(scan(y, x, z, num_threads = 100000L, storage = h)))), expect_result(12L), threads = 100000L),
    "request above the storage's threads" = hostile_case(quote(using(storage_for(y, x, 2L), function(h) nrow(scan(y, x, z, num_threads = 64L, storage = h)))), expect_result(12L)),
    # names
    "two titles" = hostile_case(scanning(quote(y), quote(x), quote(z), column_names = c("a", "b")), expect_refused("column_names must hold three titles")),
    "NULL titles" = hostile_case(scanning(quote(y), quote(x), quote(z), column_names = NULL), expect_refused("Not compatible with STRSXP: [type=NULL].")),
    "two titles, empty scan" = hostile_case(scanning(quote(y), quote(x[, 0]), quote(z), column_names = "a"), expect_refused("column_names must hold three titles")),
    "numbers as titles" = hostile_case(quote(names(scan(y, x, z, column_names = 1:3))), expect_result(c("X1", "X2", "X3", "pvalue"))),
    "tab, line feed, NA and non-ASCII column names" = hostile_case(quote({
      colnames(y) <- c("a\tb", NA); colnames(x) <- c("c\nd", "\xc3\xa9", "\xff"); colnames(z) <- c("", "z")
      out <- scan(y, x, z)
      list(unique(out$y), unique(out$x), unique(out$z))
    }), expect_result(list(c("a\tb", "NA"), c("c\nd", "\xc3\xa9", "\xff"), c("", "z")))),
    "no column names" = hostile_case(scanning(quote(unname(y)), quote(x), quote(z)), expect_refused("matrix y has no column names")),
    "row names only" = hostile_case(quote({dimnames(z) <- list(letters[1:10], NULL); scan(y, x, z)}), expect_refused("Not compatible with STRSXP: [type=NULL].")),
    "too few column names" = hostile_case(quote({attr(x, "dimnames") <- list(NULL, c("a", "b", "c")); x <- x[, 1:2]; colnames(x) <- c("a", "b"); nrow(scan(y, x, z))}), expect_result(8L)),
    # storage handles
    "NULL storage" = hostile_case(with_storage(NULL), expect_refused(not_external("NULL"))),
    "number storage" = hostile_case(with_storage(1.5), expect_refused(not_external("double"))),
    "fake storage" = hostile_case(with_storage(quote(fake())), expect_refused("external pointer is not valid")),
    "deleted storage" = hostile_case(with_storage(deleted_storage), expect_refused("external pointer is not valid")),
    "restored storage" = hostile_case(with_storage(restored(quote(storage_for(y, x)))), expect_refused("external pointer is not valid")),
    "file handle as storage" = hostile_case(with_storage(quote(call_routine("open_output_file", "f"))), expect_refused("external pointer is not a storage handle")),
    "foreign pointer as storage" = hostile_case(with_storage(foreign_pointer), expect_refused("external pointer is not a storage handle")),
    "storage too small" = hostile_case(with_storage(quote(call_routine("create_storage", 5L, 10L, 1L))), expect_refused("the storage holds 5 result cells; this scan needs ncol(y) * ncol(x) = 6")),
    "storage too short" = hostile_case(with_storage(quote(call_routine("create_storage", 6L, 9L, 1L))), expect_refused("the storage's scratch arrays hold 9 rows; this scan needs 10")),
    "storage without threads" = hostile_case(with_storage(quote(call_routine("create_storage", 6L, 10L, 0L))), expect_refused("the storage has no scratch arrays for a worker thread")),
    "storage sized for the other role" = hostile_case(quote(using(storage_for(y, z), function(h) scan(y, x, z, storage = h))), expect_refused("the storage holds 4 result cells; this scan needs ncol(y) * ncol(x) = 6")),
    # file handles
    "NULL file" = hostile_case(with_file(NULL), expect_refused(not_file("NULL"))),
    "string file" = hostile_case(with_file("f"), expect_refused(not_file("character"))),
    "storage handle as file" = hostile_case(with_file(quote(storage_for(y, x))), expect_refused("external pointer is not a result file handle")),
    "foreign pointer as file" = hostile_case(with_file(foreign_pointer), expect_refused("external pointer is not a result file handle")),
    "closed file" = hostile_case(bquote(nrow(.(with_file(closed_file)))), expect_result(12L)),
    "restored file writes nothing" = hostile_case(quote({
      f <- call_routine("open_output_file", "f")
      path <- tempfile()
      saveRDS(f, path)
      out <- scan(y, x, z, file = readRDS(path))
      call_routine("close_output_file", f)
      c(nrow(out), file.size("f"))
    }), expect_result(c(12, 0)))
  ))
})

test_that("scan handles: malformed settings and calls are refused before any work", {
  settings <- quote(list(pvalue_threshold = NA_real_, threads = 1L, file_only = 0L, swap = 0L,
                         statistics = FALSE))
  # Opens a scan over y and z, makes one call of `block` and closes it.
  scan_once <- function(settings, call = quote(list(df = 6)), storage = quote(storage_for(y, x)),
                        block = quote(x), value = quote(nrow(table))) {
    bquote(using(.(storage), function(h) {
      s <- call_routine("open_scan", y, z, .(settings), h, fake())
      on.exit(call_routine("close_scan", s))
      table <- call_routine("scan_call", s, .(block), .(call))$table
      .(value)
    }))
  }
  edited <- function(edit) bquote({o <- .(settings); .(edit); o})
  called <- function(edit) bquote({o <- list(df = 6); .(edit); o})
  names_apart <- expect_refused("the call elements `scanned_names` and `scanned_name_index` must be a character vector and, per scanned column, the index of its name there")
  run_message <- function(name, total) {
    expect_refused(sprintf("`%s` of the call elements must be two integers, the first column (from 0) and the count of columns within the matrix's %d", name, total))
  }
  check_hostile_cases(list(
    "valid settings" = hostile_case(scan_once(settings), expect_result(12L)),
    "exact threshold" = hostile_case(bquote({
      all <- .(scan_once(settings, value = quote(table)))
      sum(all$pvalue < 0.5) == .(scan_once(edited(quote(o$pvalue_threshold <- 0.5))))
    }), expect_result(TRUE)),
    "NULL settings" = hostile_case(scan_once(NULL), expect_refused("the scan settings must be named")),
    "unnamed settings" = hostile_case(scan_once(bquote(unname(.(settings)))), expect_refused("the scan settings must be named")),
    "missing element" = hostile_case(scan_once(edited(quote(o$swap <- NULL))), expect_refused("`swap` is missing from the scan settings")),
    "character threshold" = hostile_case(scan_once(edited(quote(o$pvalue_threshold <- "a"))), expect_refused(not_compatible("character", "double"))),
    "two thread counts" = hostile_case(scan_once(edited(quote(o$threads <- 1:2))), expect_refused("Expecting a single value: [extent=2].")),
    "a number as settings" = hostile_case(scan_once(1), expect_refused("the scan settings must be named")),
    "unnamed call" = hostile_case(scan_once(settings, quote(list(1L))), expect_refused("the call elements must be named")),
    "call without df" = hostile_case(scan_once(settings, quote(list())), expect_refused("`df` is missing from the call elements")),
    # Runs of the responses, the scanned and the fixed columns, read in place.
    "runs of columns" = hostile_case(scan_once(settings, called(quote({
      o$response_columns <- c(1L, 1L)
      o$scanned_columns <- c(1L, 2L)
    })), quote(storage_for(y[, 2, drop = FALSE], x[, 2:3])), value = quote(paste(table$y, table$x, collapse = " "))),
    expect_result("y2 x2 y2 x3 y2 x2 y2 x3")),
    "run of fixed columns" = hostile_case(scan_once(settings, called(quote(o$fixed_columns <- c(1L, 1L))), value = quote(paste(unique(table$z), collapse = " "))),
    expect_result("z2")),
    "run past the last column" = hostile_case(scan_once(settings, called(quote(o$scanned_columns <- c(2L, 2L)))), run_message("scanned_columns", 3)),
    "negative first column" = hostile_case(scan_once(settings, called(quote(o$response_columns <- c(-1L, 1L)))), run_message("response_columns", 2)),
    "run as doubles" = hostile_case(scan_once(settings, called(quote(o$response_columns <- c(0, 2)))), run_message("response_columns", 2)),
    "fixed run past the last" = hostile_case(scan_once(settings, called(quote(o$fixed_columns <- c(0L, 3L)))), run_message("fixed_columns", 2)),
    "storage for all columns, a run scanned" = hostile_case(scan_once(settings, called(quote(o$scanned_columns <- c(0L, 2L)))), expect_refused("the storage holds 6 result cells; this scan needs the call's response columns * its x columns = 4")),
    # A storage made for more cells, fitted to each call's.
    "storage fitted" = hostile_case(bquote(
      identical(.(scan_once(edited(quote(o$fit_storage <- TRUE)), storage = quote(call_routine("create_storage", 100L, 10L, 1L)), value = quote(table))),
                .(scan_once(settings, value = quote(table))))), expect_result(TRUE)),
    "storage not fitted" = hostile_case(scan_once(settings, storage = quote(call_routine("create_storage", 100L, 10L, 1L))), expect_refused("the storage holds 100 result cells; this scan needs ncol(y) * ncol(x) = 6")),
    "storage fitted, too small" = hostile_case(scan_once(edited(quote(o$fit_storage <- TRUE)), storage = quote(call_routine("create_storage", 5L, 10L, 1L))), expect_refused("the storage holds 5 result cells; this scan needs ncol(y) * ncol(x) = 6")),
    "character fit flag" = hostile_case(scan_once(edited(quote(o$fit_storage <- "a"))), expect_refused(not_compatible("character", "logical"))),
    # Names of the scanned columns given apart from an unnamed block.
    "names apart" = hostile_case(scan_once(settings, called(quote({
      o$scanned_columns <- c(1L, 2L)
      o$scanned_names <- c("a", "b", "c", "d")
      o$scanned_name_index <- c(NA, 4L, 1L)
    })), quote(storage_for(y, x[, 2:3])), quote(unname(x)), quote(paste(unique(table$x), collapse = " "))),
    expect_result("d a")),
    "names apart, no index" = hostile_case(scan_once(settings, called(quote(o$scanned_names <- c("a", "b", "c")))), names_apart),
    "index apart, no names" = hostile_case(scan_once(settings, called(quote(o$scanned_name_index <- 1:3))), names_apart),
    "names apart as a list" = hostile_case(scan_once(settings, called(quote({o$scanned_names <- list("a", "b", "c"); o$scanned_name_index <- 1:3}))), names_apart),
    "index apart as doubles" = hostile_case(scan_once(settings, called(quote({o$scanned_names <- c("a", "b", "c"); o$scanned_name_index <- c(1, 2, 3)}))), names_apart),
    "index apart too short" = hostile_case(scan_once(settings, called(quote({o$scanned_names <- c("a", "b", "c"); o$scanned_name_index <- 1:2}))), names_apart),
    "index apart past the names" = hostile_case(scan_once(settings, called(quote({o$scanned_names <- c("a", "b"); o$scanned_name_index <- 1:3}))), expect_refused("the call element `scanned_name_index` must lie between 1 and the 2 scanned names")),
    "index apart of NA" = hostile_case(scan_once(settings, called(quote({o$scanned_names <- c("a", "b", "c"); o$scanned_name_index <- c(1L, NA, 3L)}))), expect_refused("the call element `scanned_name_index` must lie between 1 and the 3 scanned names")),
    "index apart of 0" = hostile_case(scan_once(settings, called(quote({o$scanned_names <- c("a", "b", "c"); o$scanned_name_index <- c(0L, 2L, 3L)}))), expect_refused("the call element `scanned_name_index` must lie between 1 and the 3 scanned names")),
    "unnamed block, names not apart" = hostile_case(scan_once(settings, block = quote(unname(x))), expect_refused("matrix x has no column names")),
    "block of other rows" = hostile_case(scan_once(settings, block = quote(x[-1, ])), expect_refused("matrix x has 9 rows, y has 10")),
    # A read prepared into the storage's block scans as the same read in a
    # matrix; the block has no names.
    "a storage's block" = hostile_case(bquote(using(storage_for(y, x), function(h) {
      s <- call_routine("open_scan", y, z, .(settings), h, fake())
      on.exit(call_routine("close_scan", s))
      options <- list(center = TRUE, impute = TRUE, threads = 1L, names = FALSE)
      m <- call_routine("prepare_columns", x, NULL, options)
      call_routine("prepare_columns", x, NULL, c(options, list(into = h)))
      apart <- list(df = 6, scanned_names = colnames(x), scanned_name_index = 1:3)
      identical(call_routine("scan_call", s, h, apart)$table, call_routine("scan_call", s, m, apart)$table)
    })), expect_result(TRUE)),
    "a storage's block, names not apart" = hostile_case(scan_once(settings, block = quote({
      call_routine("prepare_columns", x, NULL, list(center = TRUE, impute = TRUE, threads = 1L, into = h))
      h
    })), expect_refused("a call on a storage's block needs `scanned_names`")),
    "an empty storage's block" = hostile_case(scan_once(settings, block = quote(h)), expect_refused("matrix x has 0 rows, y has 10")),
    "an integer block" = hostile_case(scan_once(settings, block = quote(matrix(1L, 10, 3))), expect_refused("expecting a double matrix or a storage handle")),
    "fixed predictor of other rows" = hostile_case(bquote(using(storage_for(y, x), function(h) call_routine("open_scan", y, z[-1, ], .(settings), h, fake()))), expect_refused("matrix z has 9 rows, y has 10")),
    # A scan handle outlives neither its closing nor its storage, and is
    # no other handle.
    "call after close" = hostile_case(bquote(using(storage_for(y, x), function(h) {
      s <- call_routine("open_scan", y, z, .(settings), h, fake())
      first <- call_routine("close_scan", s)
      c(is.list(first), is.null(call_routine("close_scan", s)),
        tryCatch(call_routine("scan_call", s, x, list(df = 6)), error = conditionMessage))
    })), expect_result(c("TRUE", "TRUE", "the scan is closed"))),
    "storage freed while open" = hostile_case(bquote({
      h <- storage_for(y, x)
      s <- call_routine("open_scan", y, z, .(settings), h, fake())
      call_routine("delete_storage", h)
      on.exit(call_routine("close_scan", s))
      call_routine("scan_call", s, x, list(df = 6))
    }), expect_refused("external pointer is not valid")),
    "storage as a scan" = hostile_case(bquote(using(storage_for(y, x), function(h) call_routine("scan_call", h, x, list(df = 6)))), expect_refused("external pointer is not a scan handle")),
    "scan as a storage" = hostile_case(bquote(using(storage_for(y, x), function(h) {
      s <- call_routine("open_scan", y, z, .(settings), h, fake())
      on.exit(call_routine("close_scan", s))
      call_routine("open_scan", y, z, .(settings), s, fake())
    })), expect_refused("external pointer is not a storage handle"))
  ))
})

test_that("prepare_columns: malformed matrices, indices and options are refused", {
  prepared <- function(m, columns = NULL, options = quote(list(center = TRUE, impute = TRUE, threads = 1L))) {
    bquote({
      p <- call_routine("prepare_columns", .(m), .(columns), .(options))
      list(dim(p), typeof(p), length(attr(p, "scale_exponent")))
    })
  }
  surveyed <- function(m, columns = NULL, options = quote(list(survey = TRUE, threads = 1L))) {
    bquote(call_routine("prepare_columns", .(m), .(columns), .(options)))
  }
  refused <- function(m, columns = NULL, options = quote(list(center = TRUE, impute = TRUE, threads = 1L))) {
    bquote(call_routine("prepare_columns", .(m), .(columns), .(options)))
  }
  not_matrix <- expect_refused("the columns to prepare must be a double, integer or logical matrix")
  bad_index <- expect_refused("the column indices must lie between 1 and the matrix's 3 columns")
  unnamed <- expect_refused("the preparation options must be named")
  no_block <- expect_refused("the block to prepare into must be a block of prepared columns with the rows of the matrix and room for the columns, or a storage")
  one <- quote(matrix(c(1, 2, 4, 8), 2, dimnames = list(NULL, c("a", "b"))))
  check_hostile_cases(list(
    "valid" = hostile_case(prepared(quote(x), 3:1), expect_result(list(c(10L, 3L), "double", 3L))),
    "integer matrix" = hostile_case(prepared(quote(matrix(1:4, 2))), expect_result(list(c(2L, 2L), "double", 2L))),
    "logical matrix" = hostile_case(prepared(quote(matrix(TRUE, 2, 1)), NULL, quote(list(center = FALSE, impute = FALSE, threads = 1L))), expect_result(list(c(2L, 1L), "double", 1L))),
    "survey" = hostile_case(surveyed(one), expect_result(list(missing = c(0, 0), constant = c(FALSE, FALSE), infinite = c(FALSE, FALSE)))),
    "no rows, no columns" = hostile_case(bquote(list(.(prepared(quote(x[0, ]))), .(prepared(quote(x), integer())))), expect_result(list(list(c(0L, 3L), "double", 3L), list(c(10L, 0L), "double", 0L)))),
    "vector" = hostile_case(refused(quote(c(1, 2, 3))), not_matrix),
    "NULL" = hostile_case(refused(NULL), not_matrix),
    "data frame" = hostile_case(refused(quote(data.frame(a = 1))), not_matrix),
    "character matrix" = hostile_case(refused(quote(matrix("a", 2, 2))), not_matrix),
    "complex matrix" = hostile_case(surveyed(quote(matrix(1i, 2, 2))), not_matrix),
    "list matrix" = hostile_case(refused(quote(matrix(list(1, 2), 1))), not_matrix),
    "double indices" = hostile_case(refused(quote(x), 1), expect_refused("the columns to prepare must be NULL or an integer vector")),
    "index 0" = hostile_case(refused(quote(x), 0L), bad_index),
    "index past the end" = hostile_case(surveyed(quote(x), 4L), bad_index),
    "negative index" = hostile_case(refused(quote(x), -1L), bad_index),
    "NA index" = hostile_case(refused(quote(x), c(1L, NA)), bad_index),
    "NULL options" = hostile_case(refused(quote(x), NULL, NULL), unnamed),
    "unnamed options" = hostile_case(refused(quote(x), NULL, quote(list(TRUE, TRUE, 1L))), unnamed),
    "no thread count" = hostile_case(refused(quote(x), NULL, quote(list(center = TRUE, impute = TRUE))), expect_refused("the preparation options have no element `threads`")),
    "no center flag" = hostile_case(refused(quote(x), NULL, quote(list(impute = TRUE, threads = 1L))), expect_refused("the preparation options have no element `center`")),
    "two thread counts" = hostile_case(surveyed(quote(x), NULL, quote(list(survey = TRUE, threads = 1:2))), expect_refused("Expecting a single value: [extent=2].")),
    "character flag" = hostile_case(refused(quote(x), NULL, quote(list(center = "a", impute = TRUE, threads = 1L))), expect_refused(not_compatible("character", "logical"))),
    "NA and huge thread counts run on one team" = hostile_case(bquote(identical(.(prepared(quote(x), NULL, quote(list(center = TRUE, impute = TRUE, threads = NA_integer_)))), .(prepared(quote(x), NULL, quote(list(center = TRUE, impute = TRUE, threads = .Machine$integer.max)))))), expect_result(TRUE), threads = 2L),
    "unnamed" = hostile_case(bquote(dimnames(call_routine("prepare_columns", .(one), NULL, list(center = TRUE, impute = TRUE, threads = 1L, names = FALSE)))), expect_result(NULL)),
    "room held" = hostile_case(prepared(quote(x), 3:2, quote(list(center = TRUE, impute = TRUE, threads = 1L, held = 5L))), expect_result(list(c(10L, 5L), "double", 2L))),
    "negative room" = hostile_case(refused(quote(x), NULL, quote(list(center = TRUE, impute = TRUE, threads = 1L, held = -1L))), expect_refused("the columns to hold must be a count")),
    "into a narrower block" = hostile_case(refused(quote(x), NULL, quote(list(center = TRUE, impute = TRUE, threads = 1L, into = matrix(0, 10, 2)))), no_block),
    "into a block of other rows" = hostile_case(refused(quote(x), NULL, quote(list(center = TRUE, impute = TRUE, threads = 1L, into = matrix(0, 9, 3)))), no_block),
    "into an integer block" = hostile_case(refused(quote(x), NULL, quote(list(center = TRUE, impute = TRUE, threads = 1L, into = matrix(0L, 10, 3)))), no_block),
    "into a vector" = hostile_case(refused(quote(x), NULL, quote(list(center = TRUE, impute = TRUE, threads = 1L, into = numeric(30)))), no_block),
    "into the matrix itself" = hostile_case(bquote({ m <- x + 0; .(refused(quote(m), NULL, quote(list(center = TRUE, impute = TRUE, threads = 1L, into = m)))) }), no_block),
    # Into a storage's block: the exponents come back, the columns stay in
    # the block, which grows for a wider read.
    "into a storage" = hostile_case(bquote(using(storage_for(y, x), function(h) {
      options <- list(center = TRUE, impute = TRUE, threads = 1L)
      m <- call_routine("prepare_columns", x, NULL, options)
      narrow <- call_routine("prepare_columns", x, 2L, c(options, list(into = h)))
      first <- identical(call_routine("block_columns", h, 1L), unname(m[, 2, drop = FALSE]))
      wide <- call_routine("prepare_columns", x, 3:1, c(options, list(into = h)))
      c(first, identical(narrow, attr(m, "scale_exponent")[2]),
        identical(wide, attr(m, "scale_exponent")[3:1]),
        identical(call_routine("block_columns", h, 1:3), unname(m[, 3:1])))
    })), expect_result(rep(TRUE, 4))),
    "into a freed storage" = hostile_case(bquote({
      h <- storage_for(y, x)
      call_routine("delete_storage", h)
      .(refused(quote(x), NULL, quote(list(center = TRUE, impute = TRUE, threads = 1L, into = h))))
    }), expect_refused("external pointer is not valid")),
    "into a scan handle" = hostile_case(bquote(using(storage_for(y, x), function(h) {
      s <- call_routine("open_scan", y, z, list(pvalue_threshold = NA_real_, threads = 1L, file_only = 0L, swap = 0L, statistics = FALSE), h, fake())
      on.exit(call_routine("close_scan", s))
      .(refused(quote(x), NULL, quote(list(center = TRUE, impute = TRUE, threads = 1L, into = s))))
    })), expect_refused("external pointer is not a storage handle")),
    "columns past a storage's block" = hostile_case(bquote(using(storage_for(y, x), function(h) {
      call_routine("prepare_columns", x, NULL, list(center = TRUE, impute = TRUE, threads = 1L, into = h))
      call_routine("block_columns", h, 4L)
    })), expect_refused("the columns must lie within the block")),
    "columns of a vector" = hostile_case(quote(call_routine("block_columns", c(1, 2), 1L)), expect_refused("expecting a double matrix or a storage handle"))
  ))
})
