# The native preparation of columns against the R formulas it replaces,
# kept here literally: R's own vectorised arithmetic and colMeans(), which
# sums in long double and divides in long double.
literal_prepare <- function(m, center, impute) {
  if (!is.double(m)) storage.mode(m) <- "double"
  constant <- if (center) literal_constant(m) else logical(ncol(m))
  # Gaps are filled with the mean of the scaled values; they stand at 0 while
  # the scale is taken.
  gaps <- if (impute) which(is.na(m)) else integer()
  exponent <- literal_exponents(replace(m, gaps, 0))
  m <- literal_times_power_of_two(m, -exponent)
  m[gaps] <- colMeans(m, na.rm = TRUE)[(gaps - 1) %/% nrow(m) + 1]
  if (center) {
    m <- m - rep(colMeans(m), each = nrow(m))
    m[, constant] <- 0
    after <- literal_exponents(m)
    m <- literal_times_power_of_two(m, -after)
    exponent <- exponent + after
  }
  attr(m, "scale_exponent") <- exponent
  m
}

literal_constant <- function(m) {
  if (!nrow(m) || !ncol(m)) return(logical(ncol(m)))
  observed <- !is.na(m)
  first <- m[cbind(max.col(t(observed), ties.method = "first"), seq_len(ncol(m)))]
  !is.na(first) & colSums(m != rep(first, each = nrow(m)), na.rm = TRUE) == 0
}

literal_exponents <- function(m) {
  exponent <- numeric(ncol(m))
  if (!nrow(m)) return(exponent)
  largest <- vapply(seq_len(ncol(m)), function(j) max(abs(m[, j])), numeric(1))
  scalable <- is.finite(largest) & largest > 0
  e <- floor(log2(largest[scalable])) + 1
  fraction <- literal_times_power_of_two(largest[scalable], -e)
  e <- e + (fraction >= 1) - (fraction < 0.5)
  exponent[scalable] <- e
  exponent
}

literal_times_power_of_two <- function(m, exponent) {
  half <- trunc(exponent / 2)
  each <- if (is.matrix(m)) nrow(m) else 1L
  m * rep(2^half, each = each) * rep(2^(exponent - half), each = each)
}

# Identical down to every bit, NaN payloads and the sign of zero included.
expect_same_bits <- function(actual, expected, info = NULL) {
  expect_identical(attributes(actual), attributes(expected), info = info)
  expect_identical(writeBin(as.vector(actual), raw()), writeBin(as.vector(expected), raw()),
                   info = info)
}

# Columns that break naive formulas: missing values of both kinds,
# infinities, constants with and without gaps, all-missing, signed zeros,
# magnitudes at both ends of the double range (subnormals included), values
# one ulp from a power of two, a large mean over a tiny spread, heavy tails.
hostile_columns <- function(n) {
  set.seed(14)
  with_gaps <- function(v, at) replace(v, at, NA)
  columns <- list(
    plain = rnorm(n),
    na = with_gaps(rnorm(n), c(2, 5)),
    nan = replace(rnorm(n), 3, NaN),
    na_and_nan = replace(with_gaps(rnorm(n), 1), n, NaN),
    inf = replace(rnorm(n), 4, Inf),
    both_inf = replace(rnorm(n), c(1, 2), c(Inf, -Inf)),
    inf_and_na = replace(with_gaps(rnorm(n), 6), 2, -Inf),
    constant = rep(3.25, n),
    constant_gaps = with_gaps(rep(-7, n), c(1, n)),
    constant_inf = rep(Inf, n),
    zeros = replace(numeric(n), 2, -0),
    all_na = rep(NA_real_, n),
    all_nan = rep(NaN, n),
    one_observed = with_gaps(rep(2, n), -3),
    huge = rnorm(n) * 1e307,
    near_max = replace(rep(.Machine$double.xmax, n), 1:2, c(-.Machine$double.xmax, 1)),
    tiny = rnorm(n) * 1e-300,
    subnormal = rnorm(n) * 4e-320,
    mixed_scales = c(1e300, 1e-300, rnorm(n - 2)),
    below_power = replace(rnorm(n) / 8, 1, 1 - 2^-53),
    at_power = replace(rnorm(n) / 8, 1, -2),
    offset = 1e12 + rnorm(n) * 1e-3,
    heavy = rt(n, 1)^3,
    genotype = replace(numeric(n), 5, 1),
    # A mean that would be subnormal before scaling.
    tiny_gaps = with_gaps(sample(0:2, n, TRUE) * 2^-1070, c(2, 9))
  )
  m <- do.call(cbind, columns)
  dimnames(m) <- list(paste0("s", seq_len(n)), names(columns))
  m
}

# Integer and logical columns of 13 rows with gaps, constants, all gaps and
# the extremes of R's integers.
integer_columns <- function() {
  matrix(c(sample(-5:5, 26, TRUE), NA, rep(4L, 12), rep(NA_integer_, 13),
           .Machine$integer.max, -.Machine$integer.max, 1:11), 13,
         dimnames = list(NULL, paste0("i", 1:5)))
}
logical_columns <- function() {
  matrix(c(rep(c(TRUE, FALSE, NA), length.out = 13), rep(TRUE, 13),
           rep(c(FALSE, NA), length.out = 13)), 13)
}

# One non-finite value, a gap or a different value at each row, so that each
# falls in every lane of the column sweeps and in their tails.
lane_columns <- function(n = 37) {
  base <- matrix(rep(c(2.5, -1, 3e-3), length.out = n), n, 4 * n)
  for (i in seq_len(n)) {
    base[i, i] <- Inf
    base[i, n + i] <- NaN
    base[i, 2 * n + i] <- NA
    base[, 3 * n + i] <- 7
    base[i, 3 * n + i] <- 7 + 2^-40
  }
  base
}

test_that("the native preparation has the bits of the R formulas, hostile columns included", {
  m <- hostile_columns(13)
  integers <- integer_columns()
  logicals <- logical_columns()
  # Integer columns without gaps, long enough for the vector loops: their
  # scale and mean come from integer totals.
  whole <- cbind(matrix(rbinom(403 * 5, 2, 0.3), 403),
                 sample(c(-.Machine$integer.max, .Machine$integer.max, 3L), 403, TRUE))
  for (input in list(m, integers, logicals, whole, m[0, , drop = FALSE], m[, 0, drop = FALSE]))
    for (center in c(TRUE, FALSE))
      for (impute in c(TRUE, FALSE))
        for (threads in c(1L, 3L))
          expect_same_bits(internal("prepare_columns")(input, center, impute, threads = threads),
                           literal_prepare(input, center, impute))
  # A selection of columns, in any order and repeated, as m[, columns].
  columns <- c(20L, 2L, 2L, 13L, 24L, 1L)
  expect_same_bits(internal("prepare_columns")(m, TRUE, TRUE, columns, 2L),
                   literal_prepare(m[, columns], TRUE, TRUE))
  # Dimension names with names of their own, and none at all.
  named <- m[1:5, 1:3]
  names(dimnames(named)) <- c("samples", "traits")
  expect_same_bits(internal("prepare_columns")(named, TRUE, FALSE, 2:3),
                   literal_prepare(named[, 2:3, drop = FALSE], TRUE, FALSE))
  expect_same_bits(internal("prepare_columns")(unname(m), FALSE, TRUE),
                   literal_prepare(unname(m), FALSE, TRUE))
  base <- lane_columns()
  for (center in c(TRUE, FALSE)) for (impute in c(TRUE, FALSE))
    expect_same_bits(internal("prepare_columns")(base, center, impute, threads = 2L),
                     literal_prepare(base, center, impute))
  found <- internal("native_prepare_columns")(base, NULL, list(survey = TRUE, threads = 1L))
  expect_identical(found$missing, unname(colSums(is.na(base))))
  expect_identical(found$constant, unname(literal_constant(base)))
  expect_identical(found$infinite, unname(colSums(is.infinite(base)) > 0))
})

test_that("every instruction set the CPU runs prepares and surveys with the bits of the R formulas", {
  native <- internal("native_prepare_columns")
  m <- hostile_columns(13)
  inputs <- list(m, integer_columns(), logical_columns(), lane_columns())
  for (isa in c("portable", "avx2", "avx512")) {
    on <- function(input, options) native(input, NULL, c(options, list(threads = 2L, isa = isa)))
    # The portable steps run on every CPU.
    if (isa != "portable" && inherits(try(on(m, list(survey = TRUE)), silent = TRUE), "try-error"))
      next
    for (input in inputs) {
      found <- on(input, list(survey = TRUE))
      expect_identical(found, list(missing = unname(colSums(is.na(input))),
                                   constant = unname(literal_constant(input)),
                                   infinite = unname(colSums(is.infinite(input)) > 0)),
                       info = isa)
      for (center in c(TRUE, FALSE)) for (impute in c(TRUE, FALSE))
        expect_same_bits(on(input, list(center = center, impute = impute)),
                         literal_prepare(input, center, impute), info = isa)
    }
  }
  expect_error(native(m, NULL, list(survey = TRUE, threads = 1L, isa = "sse9")),
               "the instruction set `sse9` is not available", fixed = TRUE)
})

test_that("columns prepared into a block an earlier call made are those of a new matrix", {
  m <- hostile_columns(13)
  block <- internal("prepare_columns")(m, TRUE, TRUE, 1:2, held = 6L)
  expect_identical(dim(block), c(13L, 6L))
  expect_identical(colnames(block), c(colnames(m)[1:2], rep("", 4)))
  for (columns in list(c(5L, 3L, 3L), 1:6, 9L)) {
    again <- internal("prepare_columns")(m, TRUE, TRUE, columns, 2L, into = block)
    fresh <- internal("prepare_columns")(m, TRUE, TRUE, columns)
    expect_identical(again[, seq_along(columns), drop = FALSE], `attr<-`(fresh, "scale_exponent", NULL))
    expect_identical(attr(again, "scale_exponent"), attr(fresh, "scale_exponent"))
  }
})

test_that("columns whose preparation waits in a storage come out as those prepared at once", {
  # Prepared when the block is read, from a matrix nothing else keeps: the
  # storage keeps it until then.
  prepare <- internal("prepare_columns")
  storage <- local_storage(1L, 13L, 3L)
  doubles <- hostile_columns(13)
  integers <- matrix(c(rbinom(13 * 6 - 2, 2, 0.4), .Machine$integer.max, -3L), 13)
  integers[c(2, 20, 41)] <- NA
  for (input in list(doubles, integers)) for (columns in list(c(5L, 3L, 3L), seq_len(ncol(input)))) {
    eager <- prepare(input, TRUE, TRUE, columns)
    exponents <- prepare(input + 0L, TRUE, TRUE, columns, 3L, into = storage, held = ncol(input),
                         defer = TRUE)
    expect_identical(exponents, rep(NA_real_, length(columns)))
    gc()
    overwritten <- lapply(1:20, function(i) input[, rev(seq_len(ncol(input)))] + 0L)
    expect_identical(call_routine("block_columns", storage, seq_along(columns)),
                     unname(`attr<-`(eager, "scale_exponent", NULL)))
  }
})

test_that("the survey counts gaps, constant and infinite columns as R's is.na(), comparisons and is.infinite() do", {
  m <- hostile_columns(13)
  integers <- matrix(c(NA, 2L, 2L, NA, NA, NA, 1L, 2L, 3L), 3)
  for (input in list(m, integers, is.na(integers))) {
    found <- internal("native_prepare_columns")(input, NULL, list(survey = TRUE, threads = 2L))
    expect_identical(found$missing, unname(colSums(is.na(input))))
    expect_identical(found$constant, unname(literal_constant(input)))
    expect_identical(found$infinite, unname(colSums(is.infinite(input)) > 0))
  }
  found <- internal("native_prepare_columns")(m, c(12L, 8L, 5L), list(survey = TRUE, threads = 1L))
  expect_identical(found, list(missing = c(13, 0, 0), constant = c(FALSE, TRUE, FALSE),
                               infinite = c(FALSE, FALSE, TRUE)))
})
