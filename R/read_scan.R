# Reads a result file back as a result table (see ?read_scan).
read_scan <- function(file) {
  file <- path.expand(check_string(file, "file"))
  if (!file.exists(file)) abort("`file` does not exist: ", file)
  header <- readLines(file, n = 1L, warn = FALSE)
  titles <- if (length(header)) strsplit(header, "\t", fixed = TRUE)[[1]] else character()
  if (length(titles) != 4L || titles[4] != "pvalue")
    abort("`file` is not a result file: its first line must hold three titles and ",
          "\"pvalue\", separated by tabs: ", file)
  # No quoting, comments or missing-value strings: names are taken exactly
  # as written, "NA" included.
  fields <- tryCatch(
    scan(file, what = list("", "", "", ""), sep = "\t", quote = "", skip = 1L,
         na.strings = character(), comment.char = "", strip.white = FALSE,
         multi.line = FALSE, fill = FALSE, blank.lines.skip = FALSE, quiet = TRUE),
    error = function(e) {
      abort("cannot read `file` as a result file (", conditionMessage(e), "); a name that ",
            "holds a tab or a line feed makes its line unreadable: ", file)
    })
  pvalue <- suppressWarnings(as.numeric(fields[[4]]))
  bad <- which(is.na(pvalue) & !is.nan(pvalue))
  if (length(bad))
    abort("`file` has a p-value that is not a number on line ", bad[1] + 1L, ": ",
          fields[[4]][bad[1]])
  table <- data.frame(fields[[1]], fields[[2]], fields[[3]], pvalue, stringsAsFactors = FALSE)
  names(table) <- titles
  table
}
