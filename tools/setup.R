# Shared by the project's commands: installs the packages named in the
# `fields` of DESCRIPTION that are missing (all of Imports, LinkingTo and
# Suggests for the tests; Imports and LinkingTo are what the package itself
# needs), and the further `packages` a command uses, then installs vintor from the checkout into a private library,
# whose path it returns.
vintor_setup <- function(root, lib = file.path(root, ".lib"),
                         fields = c("Imports", "LinkingTo", "Suggests"), packages = character()) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
    repos <- c(CRAN = "https://cloud.r-project.org")
  description <- read.dcf(file.path(root, "DESCRIPTION"))
  fields <- intersect(fields, colnames(description))
  needed <- unlist(lapply(description[, fields], function(field) {
    entries <- trimws(strsplit(field, ",")[[1]])
    sub("[ (].*$", "", entries[nzchar(entries)])
  }))
  missing <- setdiff(c(needed, packages), c(rownames(installed.packages()), "R"))
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  failures <- file.path(lib, "install-failures.dcf")
  unlink(failures)
  if (length(missing)) {
    message("installing ", paste(missing, collapse = ", "))
    outputs <- file.path(lib, "install-outputs")
    dir.create(outputs, showWarnings = FALSE)
    said <- character()
    withCallingHandlers(
      install.packages(missing, lib = .libPaths()[1], repos = repos, quiet = TRUE,
                       Ncpus = max(1L, parallel::detectCores() %/% 2L), keep_outputs = outputs),
      warning = function(w) {
        said <<- c(said, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    report_failed_installs(missing, outputs, said, failures)
  }
  if (!nzchar(Sys.getenv("MAKEFLAGS")))
    Sys.setenv(MAKEFLAGS = paste0("-j", max(1L, parallel::detectCores())))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-multiarch", "--preclean", "-l", shQuote(lib),
                      shQuote(root)),
                    stdout = file.path(lib, "install.log"), stderr = file.path(lib, "install.log"))
  if (status != 0) {
    cat(readLines(file.path(lib, "install.log")), sep = "\n")
    stop("installing vintor failed")
  }
  .libPaths(c(lib, .libPaths()))
  lib
}

# Says which of the packages just installed cannot be loaded, and why: its
# loading error, what install.packages() warned of, and the end of the
# output of its install and of every other install that failed (a
# dependency's, say). The tests read `failures` to name the cause when a
# package they need is missing.
report_failed_installs <- function(packages, outputs, warnings, failures) {
  unloadable <- vapply(packages, function(package)
    tryCatch({ loadNamespace(package); "" }, error = function(e) conditionMessage(e)), "")
  unloadable <- unloadable[nzchar(unloadable)]
  if (!length(unloadable)) return(invisible())
  logs <- list.files(outputs, "[.]out$", full.names = TRUE)
  failed_logs <- Filter(function(log) any(grepl("^ERROR", readLines(log, warn = FALSE))), logs)
  log_ends <- vapply(failed_logs, function(log) {
    end <- grep("^\\s*$", tail(readLines(log, warn = FALSE), 12), value = TRUE, invert = TRUE)
    paste0(sub("[.]out$", "", basename(log)), "'s install ended:\n    ",
           paste(end, collapse = "\n    "))
  }, "")
  reasons <- vapply(unloadable, function(loading)
    paste(c(loading, warnings, log_ends), collapse = "\n  "), "")
  for (package in names(reasons))
    message("could not install ", package, ":\n  ", reasons[[package]])
  write.dcf(data.frame(package = names(reasons),
                       reason = gsub("\n *", " | ", unname(reasons))), failures)
}
