# Missing values, constant columns and centring.

# What a scan reports about the columns of the input `input` (see
# scan_input()) before it starts: the number of missing values, the names of
# the columns without any observed value and of those that are constant once
# missing values are imputed (when `impute`) or that are constant without
# any missing value. Runs block by block of columns, so that a large
# predictor is never copied whole; a matrix-like input is read block by
# block, which also checks every block it returns before any work is done.
survey_columns <- function(input, blocks, impute) {
  survey <- list(rows = input$rows, values = 0, empty = character(), constant = character())
  for (columns in blocks) {
    if (!length(columns)) next
    block <- read_columns(input, columns)
    gaps <- colSums(is.na(block))
    observed <- input$rows - gaps
    constant <- constant_columns(block) & (impute | gaps == 0)
    names <- input$columns[columns]
    survey$values <- survey$values + sum(gaps)
    survey$empty <- c(survey$empty, names[observed == 0])
    survey$constant <- c(survey$constant, names[constant])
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

count_columns <- function(count) {
  paste(format_count(count), if (count == 1) "column" else "columns")
}

# Up to ten names, then how many more.
name_list <- function(names) {
  shown <- paste(names[seq_len(min(length(names), 10L))], collapse = ", ")
  if (length(names) > 10L) paste0(shown, " and ", length(names) - 10L, " more") else shown
}

# The columns of `m` as doubles ready for the native scan: missing values
# replaced by their column's mean when `impute`, every column centred when
# `center` (a column whose observed values are all equal becomes exactly
# zero, so that it has no p-value instead of one from rounding noise), and
# scaled by a power of two (see scale_columns()). The exponent of each
# column's factor is kept as the attribute "scale_exponent".
prepare_columns <- function(m, center, impute) {
  if (!is.double(m)) storage.mode(m) <- "double"
  constant <- if (center) constant_columns(m) else logical(ncol(m))
  if (impute && anyNA(m)) {
    gaps <- which(is.na(m))
    m[gaps] <- colMeans(m, na.rm = TRUE)[(gaps - 1) %/% nrow(m) + 1]
  }
  # Scaled before centring as well, so that centring cannot overflow.
  exponent <- column_exponents(m)
  m <- times_power_of_two(m, -exponent)
  if (center) {
    m <- m - rep(colMeans(m), each = nrow(m))
    m[, constant] <- 0
    after <- column_exponents(m)
    m <- times_power_of_two(m, -after)
    exponent <- exponent + after
  }
  attr(m, "scale_exponent") <- exponent
  m
}

# Whether each column has at least one observed value and all its observed
# values are equal.
constant_columns <- function(m) {
  if (!nrow(m) || !ncol(m)) return(logical(ncol(m)))
  observed <- !is.na(m)
  first <- m[cbind(max.col(t(observed), ties.method = "first"), seq_len(ncol(m)))]
  !is.na(first) & colSums(m != rep(first, each = nrow(m)), na.rm = TRUE) == 0
}

# The exponent e of each column's largest magnitude M, as frexp() gives it
# (M = f * 2^e with f in [0.5, 1)); 0 for columns with a non-finite value or
# no non-zero one, which are left unscaled. Multiplying by 2^-e is exact and
# scales every rounding step of the scan with it, so the scan sees the same
# doubles whatever power of two the data came multiplied by, and its sums
# stay far from overflow and underflow.
column_exponents <- function(m) {
  exponent <- numeric(ncol(m))
  if (!nrow(m)) return(exponent)
  largest <- vapply(seq_len(ncol(m)), function(j) max(abs(m[, j])), numeric(1))
  scalable <- is.finite(largest) & largest > 0
  e <- floor(log2(largest[scalable])) + 1
  # log2() rounds; the exact power of two corrects the exponent by one.
  fraction <- times_power_of_two(largest[scalable], -e)
  e <- e + (fraction >= 1) - (fraction < 0.5)
  exponent[scalable] <- e
  exponent
}

# m * 2^exponent, column by column (or element by element for a vector),
# in two exact steps so that no factor overflows on its own.
times_power_of_two <- function(m, exponent) {
  half <- trunc(exponent / 2)
  each <- if (is.matrix(m)) nrow(m) else 1L
  m * rep(2^half, each = each) * rep(2^(exponent - half), each = each)
}
