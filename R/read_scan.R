# Reads a result file back as a result table (see ?read_scan).
read_scan <- function(file) {
  file <- path.expand(check_string(file, "file"))
  if (!file.exists(file)) abort("`file` does not exist: ", file)
  header <- readLines(file, n = 1L, warn = FALSE)
  titles <- if (length(header)) strsplit(header, "\t", fixed = TRUE)[[1]] else character()
  numbers <- titles[-(1:3)]
  if (length(titles) < 4L || !(identical(numbers, "pvalue") ||
                               identical(numbers, c("pvalue", statistic_titles))))
    abort("`file` is not a result file: its first line must hold three titles and ",
          "\"pvalue\" (and, with statistics, \"beta\", \"se\" and \"t\"), separated by tabs: ",
          file)
  # No quoting, comments or missing-value strings: names are taken exactly
  # as written, "NA" included.
  fields <- tryCatch(
    scan(file, what = rep(list(""), length(titles)), sep = "\t", quote = "", skip = 1L,
         na.strings = character(), comment.char = "", strip.white = FALSE,
         multi.line = FALSE, fill = FALSE, blank.lines.skip = FALSE, quiet = TRUE),
    error = function(e) {
      abort("cannot read `file` as a result file (", conditionMessage(e), "); a name that ",
            "holds a tab or a line feed makes its line unreadable: ", file)
    })
  table <- data.frame(fields[1:3], stringsAsFactors = FALSE)
  for (column in seq.int(4L, length(titles))) {
    values <- suppressWarnings(as.numeric(fields[[column]]))
    bad <- which(is.na(values) & !is.nan(values))
    if (length(bad))
      abort("`file` has a ", titles[column], " value that is not a number on line ",
            bad[1] + 1L, ": ", fields[[column]][bad[1]])
    table[[column]] <- values
  }
  names(table) <- titles
  table
}

# The columns that records with statistics carry after "pvalue".
statistic_titles <- c("beta", "se", "t")
