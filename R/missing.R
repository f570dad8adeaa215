# Missing values and centring. Counting runs over blocks of columns so that a
# large predictor is never duplicated whole, not even as a logical matrix.

# Number of missing values in `m` and of its columns without any observed one.
count_missing <- function(m, blocks) {
  counts <- c(values = 0, empty = 0)
  if (!anyNA(m)) return(counts)
  for (columns in blocks) {
    gaps <- colSums(is.na(m[, columns, drop = FALSE]))
    counts <- counts + c(sum(gaps), sum(gaps == nrow(m)))
  }
  counts
}

# Tells the user, once per call, what `missing` does with the counts found in
# y, x and z (a list of count pairs named by matrix); refuses for "error".
report_missing <- function(counts, missing) {
  values <- vapply(counts, function(count) count[["values"]], numeric(1))
  found <- values > 0
  if (!any(found)) return(invisible())
  listing <- paste0(format(values[found], big.mark = ",", scientific = FALSE, trim = TRUE),
                    " in ", names(values)[found], collapse = ", ")
  if (missing == "error")
    abort("found missing values (", listing, "); impute them first, or use ",
          "missing = \"mean\" or missing = \"propagate\"")
  if (missing == "mean") {
    message("vintor: replaced missing values by the mean of their column (", listing, ")")
    for (matrix in names(counts)[found]) {
      empty <- counts[[matrix]][["empty"]]
      if (empty > 0)
        warning(sprintf(paste("%s has %d column(s) without any observed value; their",
                              "combinations stay missing and are never reported"),
                        matrix, empty), call. = FALSE)
    }
  } else {
    for (matrix in names(counts)[found])
      warning(sprintf(paste("%s has %s missing value(s); every combination with an affected",
                            "column of %s is missing and reported only without a threshold"),
                      matrix, format(values[[matrix]], big.mark = ",", scientific = FALSE),
                      matrix), call. = FALSE)
  }
  invisible()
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
