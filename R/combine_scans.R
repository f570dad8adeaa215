# Merges result tables of several scans (see ?combine_scans).
combine_scans <- function(...) {
  tables <- list(...)
  # A single list of tables, as lapply() makes them, is as good as many.
  if (length(tables) == 1L && is.list(tables[[1]]) && !is.data.frame(tables[[1]]))
    tables <- tables[[1]]
  tables <- Filter(Negate(is.null), tables)
  if (!length(tables)) abort("`combine_scans()` needs at least one result table")
  titles <- NULL
  for (i in seq_along(tables)) {
    table <- tables[[i]]
    if (!is_result_table(table))
      abort("table ", i, " is not a result table: expected a data frame of three name ",
            "columns, a numeric \"pvalue\" column and optional numeric columns (and a logical ",
            "\"cis\"), as ",
            "scan_interactions() and read_scan() return")
    if (is.null(titles)) titles <- names(table)
    else if (!identical(names(table), titles))
      abort("table ", i, " has the titles ", paste(names(table), collapse = ", "),
            "; table 1 has ", paste(titles, collapse = ", "), ": ",
            title_difference(names(table), titles, i))
  }
  check_disjoint(tables)
  # The names and p-values are merged natively; optional numeric columns
  # (statistics) follow by name.
  combined <- result_table(native_combine_results(unname(lapply(tables, `[`, 1:4))),
                           titles[1:4])
  for (column in setdiff(titles[-(1:4)], "fdr"))
    combined[[column]] <- (if (column == "cis") as.logical else as.double)(
      unlist(lapply(tables, `[[`, column), use.names = FALSE))
  # Summaries merge when every table has one: test counts and histograms
  # summed, and the fdr column recomputed against the summed count.
  summaries <- lapply(tables, attr, "summary")
  if (all(!vapply(summaries, is.null, logical(1))))
    return(as_vintor_scan(combined, merge_summaries(summaries), "fdr" %in% titles))
  if ("fdr" %in% titles)
    abort("the tables have an fdr column but not all carry their scan's summary, whose test ",
          "counts it needs")
  combined
}

merge_summaries <- function(summaries) {
  merged <- scan_summary(merge_tallies(lapply(summaries, summary_tally)),
                         complete = !any(vapply(summaries, function(s) {
                           identical(s$complete, FALSE)
                         }, logical(1))))
  genes <- lapply(summaries, `[[`, "genes")
  if (!any(vapply(genes, is.null, logical(1)))) merged$genes <- merge_gene_summaries(genes)
  merged
}

# How the titles of table `i` differ from those of table 1: as many, the
# first one that differs; else the first column one has and the other lacks.
title_difference <- function(titles, first, i) {
  if (length(titles) == length(first)) {
    at <- which(titles != first)[1]
    return(paste0("column ", at, " is ", titles[at], " in table ", i, " and ", first[at],
                  " in table 1"))
  }
  extra <- setdiff(titles, first)
  if (length(extra)) return(paste0("table 1 has no column ", extra[1]))
  paste0("table ", i, " has no column ", setdiff(first, titles)[1])
}

# data.table's methods (duplicated() by columns here) act as such only in
# packages that say they know them.
.datatable.aware <- TRUE

# Scans merge only when they tested different combinations: a combination
# in two tables would be counted twice, in the records and in the test
# counts, which the records alone cannot mend.
check_disjoint <- function(tables) {
  if (length(tables) < 2L) return(invisible())
  keys <- data.table::rbindlist(lapply(seq_along(tables), function(i) {
    names <- unique(data.table::as.data.table(
      stats::setNames(lapply(tables[[i]][1:3], as.character), c("y", "x", "z"))))
    data.table::set(names, j = "table", value = i)
  }))
  twice <- which(duplicated(keys, by = c("y", "x", "z")))[1]
  if (is.na(twice)) return(invisible())
  same <- function(column) {
    values <- keys[[column]]
    key <- values[twice]
    if (is.na(key)) is.na(values) else !is.na(values) & values == key
  }
  first <- keys$table[which(same("y") & same("x") & same("z"))[1]]
  abort("tables ", first, " and ", keys$table[twice], " both hold the combination ",
        paste(vapply(c("y", "x", "z"), function(column) keys[[column]][twice], ""),
              collapse = " / "),
        ": `combine_scans()` merges scans of different combinations (whose test counts ",
        "add up), not overlapping ones")
}

is_result_table <- function(table) {
  is.data.frame(table) && ncol(table) >= 4L && identical(names(table)[4], "pvalue") &&
    all(vapply(table[1:3], function(column) is.character(column) || is.factor(column),
               logical(1))) &&
    all(vapply(table[-(1:3)], is.numeric, logical(1)) | names(table)[-(1:3)] == "cis")
}
