# Missing values, constant columns and centring.

# What a scan reports about the columns of the input `input` (see
# scan_input()) before it starts: the number of missing values, the names of
# the columns without any observed value, of those that are constant once
# missing values are imputed (when `impute`) or that are constant without
# any missing value, and of those that hold an infinite value. Reads the
# `runs` of columns one at a time, so that a matrix-like input is never read
# whole (which also checks all it returns before any work is done); an
# in-memory input is read in place.
survey_columns <- function(input, runs, impute, threads = 1L) {
  survey <- list(rows = input$rows, values = 0, empty = character(), constant = character(),
                 infinite = character())
  for (columns in runs) {
    if (!length(columns)) next
    found <- prepare_input(input, columns, list(survey = TRUE, threads = threads))
    observed <- input$rows - found$missing
    constant <- found$constant & (impute | found$missing == 0)
    survey$values <- survey$values + sum(found$missing)
    survey$empty <- c(survey$empty, column_names(input, columns[observed == 0]))
    survey$constant <- c(survey$constant, column_names(input, columns[constant]))
    survey$infinite <- c(survey$infinite, column_names(input, columns[found$infinite]))
  }
  survey
}

# Tells the user, once per call, what `missing` does with the missing values
# found in y, x and z (a list of surveys named by matrix); refuses for
# "error". Columns without any observed value are warned about, not counted
# as replaced.
report_missing <- function(surveys, missing) {
  values <- vapply(surveys, function(survey) survey$values, numeric(1))
  if (!any(values > 0)) return(invisible())
  listing <- function(counts) {
    counts <- counts[counts > 0]
    paste0(format_count(counts), " in ", names(counts), collapse = ", ")
  }
  if (missing == "error")
    abort("found missing values (", listing(values), "); impute them first, or use ",
          "missing = \"mean\" or missing = \"propagate\"")
  if (missing == "mean") {
    empty <- vapply(surveys, function(survey) length(survey$empty), numeric(1))
    replaced <- values - empty * vapply(surveys, function(survey) survey$rows, numeric(1))
    if (any(replaced > 0))
      message("vintor: replaced missing values by the mean of their column (",
              listing(replaced), ")")
    for (matrix in names(surveys)[empty > 0])
      warning(sprintf(paste("%s has %s without any observed value (%s); their",
                            "combinations stay missing and are never reported"),
                      matrix, count_columns(empty[[matrix]]),
                      name_list(surveys[[matrix]]$empty)), call. = FALSE)
  } else {
    for (matrix in names(surveys)[values > 0])
      warning(sprintf(paste("%s has %s missing value(s); every combination with an affected",
                            "column of %s is missing and reported only without a threshold"),
                      matrix, format_count(values[[matrix]]), matrix), call. = FALSE)
  }
  invisible()
}

# Names the constant columns, whose combinations can have no p-value.
report_constant <- function(surveys) {
  for (matrix in names(surveys)) {
    constant <- surveys[[matrix]]$constant
    if (length(constant))
      message(sprintf("vintor: %s of %s %s constant (%s): their combinations have no p-value",
                      count_columns(length(constant)), matrix,
                      if (length(constant) == 1L) "is" else "are", name_list(constant)))
  }
  invisible()
}

# Names the columns with an infinite value: the mean of such a column, and
# of its interaction columns, is not finite, so once centred they hold NaN
# and their combinations have no p-value, whatever `missing` says.
report_infinite <- function(surveys) {
  for (matrix in names(surveys)) {
    infinite <- surveys[[matrix]]$infinite
    if (length(infinite))
      message(sprintf(paste("vintor: %s of %s %s infinite values (%s): their combinations",
                            "have no p-value"),
                      count_columns(length(infinite)), matrix,
                      if (length(infinite) == 1L) "holds" else "hold", name_list(infinite)))
  }
  invisible()
}

count_columns <- function(count) {
  paste(format_count(count), if (count == 1) "column" else "columns")
}

# Up to ten names, then how many more.
name_list <- function(names) {
  shown <- paste(names[seq_len(min(length(names), 10L))], collapse = ", ")
  if (length(names) > 10L) paste0(shown, " and ", length(names) - 10L, " more") else shown
}

# The columns `columns` (all for NULL) of the numeric or logical matrix `m`
# as doubles ready for the native calls, read in place on `threads` threads:
# missing values replaced by their column's mean when `impute`, every column
# centred when `center` (a column whose observed values are all equal
# becomes exactly zero, so that it has no p-value instead of one from
# rounding noise), and scaled by a power of two, before centring (so that
# centring cannot overflow) and after. The factor is 2^-e for frexp()'s
# exponent e of the column's largest magnitude (none for a column with a
# non-finite value or no non-zero one): exact, and it scales every rounding
# step of the scan with it, so the scan sees the same doubles whatever power
# of two the data came multiplied by, and its sums stay far from overflow
# and underflow. The exponent of each column's factor is kept as the
# attribute "scale_exponent". Columns come out bit for bit as R's own
# arithmetic and colMeans() make them (see src/prepare.h).
#
# With `into`, a matrix an earlier call returned, the columns are prepared
# into its first columns instead, overwriting them (see src/prepare.h); a
# new matrix has room for `held` columns at least. With `into` a storage
# (native_create_storage()), they are prepared into its block (with room
# for `held` columns), which native_scan_call(), native_probe_columns() and
# native_block_columns() read through the storage, and only the exponents
# are returned. Without `names`, the matrix has no dimension names. With
# `defer` and a storage, the columns of a matrix wait in the block for the
# native call that scans them, and the exponents returned are NA: for scans
# whose records do not carry statistics.
prepare_columns <- function(m, center, impute, columns = NULL, threads = 1L, into = NULL,
                            held = 0L, names = TRUE, defer = FALSE) {
  native_prepare_columns(m, if (!is.null(columns)) as.integer(columns),
                         list(center = center, impute = impute, threads = threads, into = into,
                              held = as.integer(held), names = names, defer = defer))
}

# The columns `columns` of an input prepared as prepare_columns() does (see
# prepare_input() for how each kind of input is read).
prepare_input_columns <- function(input, columns, center, impute, threads, into = NULL,
                                  held = 0L, names = TRUE, defer = FALSE) {
  prepare_input(input, columns, list(center = center, impute = impute, threads = threads,
                                     into = into, held = as.integer(held), names = names,
                                     defer = defer))
}
