# Covariates enter the scan through the Frisch-Waugh-Lovell theorem: the
# responses and both predictors are cleared of an orthonormal basis of the
# centred covariates' span, and the kernel clears the interaction (formed
# from the centred, uncleared predictors) of the same basis. The native call
# does the clearing (src/basis.h); the R side decides only which predictor
# columns lie in the span.

# An orthonormal basis (n x K) of the span of the centred covariates, K their
# rank, from R's qr() with lm()'s tolerance; NULL for no covariates. Factor
# and character columns are expanded with treatment contrasts, as
# model.matrix() does; missing numeric values are mean-imputed under
# `missing = "mean"` and refused otherwise.
covariate_basis <- function(covariates, n, missing) {
  if (is.null(covariates)) return(NULL)
  design <- covariate_design(covariates)
  if (nrow(design) != n)
    abort("`covariates` has ", nrow(design), " rows but `y` has ", n,
          if (ncol(design) == n) " (is it transposed? samples must be in rows)")
  if (!ncol(design)) return(NULL)
  gaps <- colSums(is.na(design))
  if (any(gaps > 0)) {
    listing <- paste0(colnames(design)[gaps > 0], " (", gaps[gaps > 0], ")", collapse = ", ")
    if (missing != "mean")
      abort("`covariates` have missing values: ", listing, "; impute them first, or use ",
            "missing = \"mean\"")
    if (any(gaps == n)) abort("`covariates` have columns without any observed value: ",
                              paste(colnames(design)[gaps == n], collapse = ", "))
    message("vintor: replaced missing covariate values by the mean of their column (",
            listing, ")")
    rows <- which(is.na(design))
    design[rows] <- colMeans(design, na.rm = TRUE)[(rows - 1) %/% n + 1]
  }
  if (!all(is.finite(design)))
    abort("`covariates` have infinite values in ",
          paste(colnames(design)[colSums(!is.finite(design)) > 0], collapse = ", "))
  design <- prepare_columns(design, center = TRUE, impute = FALSE)
  attr(design, "scale_exponent") <- NULL
  decomposition <- qr(design, tol = 1e-7)
  rank <- decomposition$rank
  if (rank < ncol(design)) {
    dropped <- colnames(design)[decomposition$pivot[seq.int(rank + 1L, ncol(design))]]
    message("vintor: covariate column(s) ", paste(dropped, collapse = ", "),
            " add nothing to the span of the others (or are constant) and are dropped")
  }
  if (rank == 0L) return(NULL)
  qr.Q(decomposition)[, seq_len(rank), drop = FALSE]
}

# The covariates as a numeric matrix with a name for every column.
covariate_design <- function(covariates) {
  if (is.data.frame(covariates)) {
    if (!ncol(covariates)) return(matrix(0, nrow(covariates), 0))
    names(covariates) <- make.unique(ifelse(is.na(names(covariates)) | !nzchar(names(covariates)),
                                            paste0("covariate", seq_along(covariates)),
                                            names(covariates)))
    for (name in names(covariates)) {
      column <- covariates[[name]]
      if (is.character(column)) column <- factor(column)
      if (is.factor(column)) {
        if (anyNA(column))
          abort("covariate `", name, "` has missing values; a factor's missing level cannot ",
                "be imputed: drop or recode those samples")
        column <- droplevels(column)
        if (nlevels(column) < 2L)
          abort("covariate `", name, "` is a factor with a single level; drop it")
        if (looks_like_ids(nlevels(column), nrow(covariates)))
          abort("covariate `", name, "` has ", nlevels(column), " different values among ",
                nrow(covariates), " samples: it looks like a column of sample IDs, not a ",
                "covariate; drop it from `covariates`")
      } else if (!(is.numeric(column) || is.logical(column)) || is.object(column)) {
        abort("covariate `", name, "` must be numeric, logical, a factor or character, not ",
              describe_value(column))
      }
      covariates[[name]] <- column
    }
    frame <- stats::model.frame(~ ., covariates, na.action = stats::na.pass)
    design <- stats::model.matrix(~ ., frame)
    design <- design[, colnames(design) != "(Intercept)", drop = FALSE]
    attr(design, "assign") <- attr(design, "contrasts") <- NULL
    return(design)
  }
  as_scan_matrix(covariates, "covariate")
}

# Whether a factor of `levels` levels among `n` samples is a column of IDs:
# levels for at least 90% of the samples, or so many that their contrasts
# alone leave the model no degree of freedom.
looks_like_ids <- function(levels, n) levels >= min(0.9 * n, n - 3)

# Which columns of the centred `m` the covariates explain: cleared to below
# 1e-7 of their norm, lm()'s tolerance. FALSE for every column without
# covariates.
explained_by_basis <- function(m, cleared, basis) {
  if (is.null(basis) || !ncol(m)) return(logical(ncol(m)))
  before <- sqrt(colSums(m * m))
  after <- sqrt(colSums(cleared * cleared))
  !is.na(after) & before > 0 & after < 1e-7 * before
}

# Which of the first `count` columns of `m` (as prepare_columns() makes
# them, or the storage whose block they were prepared into: every finite
# column scaled to a largest magnitude below 1, so |m| < sqrt(n)) lie in the
# span of `basis`, by explained_by_basis(), clearing only the columns that
# two probes cannot rule out. For a unit v orthogonal to the span, v'm = v'r
# with r the residual of m off the span; a column the basis explains has |r|
# below about 1e-7 |m| (rounding adds of the order of n 2^-52 |m|), so |v'm|
# stays below 1e-5 sqrt(n) even for a largest magnitude up to 80. Nearly every other
# column exceeds that bound for one of two such directions, at two dot
# products a column.
in_span_of_basis <- function(m, basis, count = ncol(m), threads = 1L) {
  flags <- logical(count)
  if (is.null(basis) || !count) return(flags)
  n <- nrow(basis)
  directions <- matrix(sin(seq_len(2 * n) * 0.7548776662), n)
  directions <- directions - basis %*% crossprod(basis, directions)
  directions <- directions / rep(sqrt(colSums(directions^2)), each = n)
  probed <- native_probe_columns(m, count, directions, threads)
  ruled_out <- colSums(abs(probed) >= 1e-5 * sqrt(n)) > 0
  near <- which(is.na(ruled_out) | !ruled_out)
  if (length(near)) {
    columns <- native_block_columns(m, near)
    flags[near] <- explained_by_basis(columns, native_clear_of_basis(columns, basis), basis)
  }
  flags
}
