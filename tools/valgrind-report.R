# Reads a memcheck log and fails on what the package must never do: any
# invalid read, write or free, any other memcheck error whose stack passes
# through vintor, and any definite leak allocated by vintor. Usage:
#   Rscript tools/valgrind-report.R LOG
log <- readLines(commandArgs(trailingOnly = TRUE)[[1]])
body <- sub("^==[0-9]+== ?", "", log)
# Records are separated by empty lines.
record <- cumsum(body == "")
records <- split(body[body != ""], record[body != ""])
first <- vapply(records, `[[`, "", 1L)
# A frame in vintor.so, or in a source file of its own (reported by name).
ours <- vapply(records, function(r) {
  any(grepl("vintor\\.so\\)|\\((\\S+/)?[A-Za-z_0-9]+\\.(cpp|h|hpp):[0-9]+\\)$", r))
}, NA)
invalid <- grepl("^(Invalid (read|write|free)|Mismatched free|Source and destination overlap)", first)
memcheck_error <- grepl("^(Conditional jump|Use of uninitialised|Syscall param|Invalid|Mismatched)", first)
definite <- grepl("definitely lost in loss record", first)
bad <- invalid | (memcheck_error & ours) | (definite & ours)
summary <- grep("^(ERROR SUMMARY|   definitely lost|   indirectly lost|   possibly lost)", body, value = TRUE)
cat("valgrind:", summary, sep = "\n  ")
cat(sprintf("valgrind: %d invalid accesses, %d errors through vintor, %d definite leaks from vintor\n",
            sum(invalid), sum(memcheck_error & ours & !invalid), sum(definite & ours)))
for (r in records[bad]) cat(r, sep = "\n", "\n")
if (!any(grepl("ERROR SUMMARY", body))) {
  cat("valgrind: the log has no summary; the run did not finish\n")
  quit(status = 1)
}
quit(status = if (any(bad)) 1L else 0L)
