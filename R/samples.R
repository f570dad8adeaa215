# The rows of every input are the same samples in the same order. Inputs that
# carry sample IDs (row names) are compared row by row with the first of them
# that does; nothing is ever reordered. PLINK files name their samples
# "FID_IID" (BEDMatrix's row names) where other data usually carries the IID
# alone, so an ID also matches another that ends in "_" followed by it.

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
          "`y <- y[ids, ]` with `ids` the samples of the genotype file in its order; ",
          "nothing is reordered here")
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
  samples <- if (is.data.frame(covariates)) {
    stored <- .row_names_info(covariates, 0L)
    if (is.character(stored)) stored
  } else if (is.matrix(covariates)) rownames(covariates)
  if (length(samples) != n) samples <- NULL
  list(arg = "covariates", samples = samples)
}
