# The rows of every input are the same samples in the same order. Inputs that
# carry sample IDs (row names) are compared row by row with the first of them
# that does; nothing is reordered, unless the scan is asked to align them
# first (see align_samples()). PLINK files name their samples "FID_IID"
# (BEDMatrix's row names) where other data usually carries the IID alone, so
# an ID also matches another that ends in "_" followed by it.

check_samples <- function(inputs) {
  named <- Filter(function(input) !is.null(input$samples), inputs)
  if (length(named) < 2L) return(invisible())
  reference <- named[[1]]
  for (other in named[-1]) {
    ours <- reference$samples
    theirs <- other$samples
    exact <- (ours == theirs) %in% TRUE
    if (all(exact)) next
    matched <- exact | iid_of(ours, theirs) | iid_of(theirs, ours)
    if (all(matched)) {
      tell_iid_match(other$arg, reference$arg, theirs, ours)
      next
    }
    first <- which(!matched)[1]
    abort("the rows of `", other$arg, "` and `", reference$arg, "` are not the same samples ",
          "in the same order: row ", first, " is \"", theirs[first], "\" in `", other$arg,
          "` but \"", ours[first], "\" in `", reference$arg, "`",
          if (setequal(ours, theirs)) " (they hold the same IDs in another order)",
          ". Put the rows of every input in one sample order first, for instance ",
          "`y <- y[ids, ]` with `ids` the samples of the genotype file in its order, or ",
          "let the scan match them by their IDs with `samples = \"align\"`")
  }
  invisible()
}

# Whether each `long` is "<FID>_" followed by the `short` beside it.
iid_of <- function(long, short) {
  (nchar(long) > nchar(short) + 1L & endsWith(long, paste0("_", short))) %in% TRUE
}

# The pairs of inputs and IDs already matched on the IIDs alone in this
# session: a scan run again on the same inputs says it once.
iid_matches <- new.env(parent = emptyenv())

tell_iid_match <- function(arg, reference_arg, ids, reference_ids) {
  key <- paste(arg, reference_arg,
               cli::hash_md5(paste(c(ids, reference_ids), collapse = "\n")))
  if (!is.null(iid_matches[[key]])) return(invisible())
  iid_matches[[key]] <- TRUE
  message("vintor: the sample IDs of `", arg, "` and `", reference_arg,
          "` match on their IID part (PLINK's FID_IID against the IID)")
}

# The covariates as an input of check_samples(): their row names are sample
# IDs when they were set as text. A data frame's automatic row names (1, 2,
# ...) and the numbers a subset of such a frame keeps (`cov[keep, ]`) are
# positions, stored as integers, not IDs. Covariates whose rows are not the
# scan's are refused by covariate_basis(), with their count, rather than
# compared here.
covariate_samples <- function(covariates, n) {
  samples <- covariate_ids(covariates)
  if (length(samples) != n) samples <- NULL
  list(arg = "covariates", samples = samples)
}

# The sample IDs of the covariates' rows, NULL without (see
# covariate_samples()).
covariate_ids <- function(covariates) {
  if (is.data.frame(covariates)) {
    stored <- .row_names_info(covariates, 0L)
    if (is.character(stored)) stored
  } else if (is.matrix(covariates)) rownames(covariates)
}

# The inputs (y, x and z, see scan_input()) and the covariates (NULL for
# none) reduced to the samples whose IDs are in all of them, in the order of
# y, by the rule check_samples() applies row by row: an ID matches the same
# ID, or an ID that is it with a "<FID>_" before it. Each input takes its
# rows through with_rows(), the covariates by indexing. Refuses inputs
# without IDs, IDs that repeat or match more than one sample, and fewer than
# 5 common samples; says how many samples each input had and how many are
# kept.
align_samples <- function(inputs, covariates) {
  ids <- lapply(inputs, `[[`, "samples")
  if (!is.null(covariates)) ids <- c(ids, list(covariates = covariate_ids(covariates)))
  unnamed <- base::names(ids)[vapply(ids, is.null, logical(1))]
  if (length(unnamed))
    abort("`samples = \"align\"` matches rows by their sample IDs, but ",
          paste0("`", unnamed, "`", collapse = ", "), if (length(unnamed) == 1L) " has" else
            " have", " no row names: give them sample IDs (named_matrix() names a matrix-like ",
          "input without copying it), or put every input in one sample order and use ",
          "`samples = \"match\"`")
  for (arg in base::names(ids)) {
    repeated <- anyDuplicated(ids[[arg]])
    if (repeated)
      abort("`samples = \"align\"` needs each sample ID once, but `", arg, "` holds \"",
            ids[[arg]][repeated], "\" more than once")
  }
  rows <- lapply(ids[-1], function(theirs) match_ids(ids$y, theirs))
  for (arg in base::names(rows)) check_one_to_one(rows[[arg]], ids$y, ids[[arg]], arg)
  kept <- which(Reduce(`&`, lapply(rows, Negate(is.na)), !logical(length(ids$y))))
  counts <- paste0(format_count(lengths(ids)), " in `", base::names(ids), "`", collapse = ", ")
  if (length(kept) < 5L) {
    shared <- vapply(rows, function(at) sum(!is.na(at)), numeric(1))
    none <- base::names(shared)[shared == 0]
    abort(if (length(kept)) paste("only", length(kept)) else "no", " sample",
          if (length(kept) != 1L) "s are" else " is", " in every input (", counts,
          "); a scan needs at least 5 (the interaction test has n - 4 degrees of freedom)",
          if (length(none))
            paste0(". No ID of `", none[1], "` is in `y` (", id_examples(ids[[none[1]]]),
                   " against ", id_examples(ids$y), ")"))
  }
  message("vintor: samples aligned by ID: ", counts, "; the ", format_count(length(kept)),
          " in all of them are kept, in the order of `y`")
  rows <- c(list(y = kept), lapply(rows, `[`, kept))
  for (arg in base::names(inputs)) inputs[[arg]] <- with_rows(inputs[[arg]], rows[[arg]])
  if (!is.null(covariates) && !identical(rows$covariates, seq_len(nrow(covariates))))
    covariates <- covariates[rows$covariates, , drop = FALSE]
  list(inputs = inputs, covariates = covariates)
}

# For each of the IDs `ours`, the index of the ID of `theirs` it matches, NA
# for none: the same ID, else by the FID_IID rule either way round (see
# iid_links()).
match_ids <- function(ours, theirs) {
  at <- match(ours, theirs, incomparables = NA)
  open <- which(is.na(at))
  if (!length(open)) return(at)
  links <- rbind(iid_links(theirs, ours[open])[, 2:1, drop = FALSE],
                 iid_links(ours[open], theirs))
  ambiguous <- anyDuplicated(links[, 1])
  if (ambiguous) {
    id <- ours[open][links[ambiguous, 1]]
    abort("the sample ID \"", id, "\" of `y` matches more than one sample by the FID_IID ",
          "rule (", paste0("\"", theirs[links[links[, 1] == links[ambiguous, 1], 2]], "\"",
                          collapse = ", "), ")")
  }
  at[open[links[, 1]]] <- links[, 2]
  at
}

# The pairs (long, short) of indices of `long` and `short` where the ID
# long[i] is "<FID>_" followed by short[j], the FID not empty.
iid_links <- function(long, short) {
  cuts <- gregexpr("_", long, fixed = TRUE)
  owner <- rep(seq_along(long), lengths(cuts))
  at <- unlist(cuts)
  iid <- substring(long[owner], at + 1L)
  found <- match(iid, short, incomparables = NA)
  found[at <= 1L | !nzchar(iid)] <- NA
  cbind(long = owner, short = found)[!is.na(found), , drop = FALSE]
}

# Refuses two IDs of y matched to the same sample of the input `arg`.
check_one_to_one <- function(at, ours, theirs, arg) {
  twice <- anyDuplicated(at, incomparables = NA)
  if (twice)
    abort("the sample ID \"", theirs[at[twice]], "\" of `", arg, "` matches both \"",
          ours[match(at[twice], at)], "\" and \"", ours[twice], "\" of `y`")
}

id_examples <- function(ids) {
  paste0(paste0("\"", utils::head(ids, 3), "\"", collapse = ", "),
         if (length(ids) > 3) ", ...")
}
