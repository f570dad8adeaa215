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
  if (length(missing)) {
    message("installing ", paste(missing, collapse = ", "))
    user_lib <- .libPaths()[1]
    install.packages(missing, lib = user_lib, repos = repos, quiet = TRUE,
                     Ncpus = max(1L, parallel::detectCores() %/% 2L))
  }
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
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
