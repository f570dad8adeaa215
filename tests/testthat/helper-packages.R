# On CI (CI=true) every package the suite uses is installed by the project's
# setup, so a missing one is a broken run, not a reason to skip: the test
# fails and names the package, with what the setup recorded of its failed
# install. Elsewhere a missing package skips the test, as testthat's does.
skip_if_not_installed <- function(pkg, minimum_version = NULL) {
  if (!identical(tolower(Sys.getenv("CI")), "true"))
    return(testthat::skip_if_not_installed(pkg, minimum_version))
  loading <- tryCatch({ loadNamespace(pkg); "" }, error = function(e) conditionMessage(e))
  if (!nzchar(loading) && !is.null(minimum_version) &&
      utils::packageVersion(pkg) < minimum_version)
    loading <- sprintf("version %s is installed, %s is needed", utils::packageVersion(pkg),
                       minimum_version)
  if (!nzchar(loading)) return(invisible(TRUE))
  testthat::fail(sprintf("CI: the tests need package %s, which cannot be loaded (%s)%s",
                         pkg, loading, recorded_install_failure(pkg)))
  testthat::skip(sprintf("%s is missing", pkg))
}

# What the setup wrote of `pkg`'s failed install beside the tests' vintor.
recorded_install_failure <- function(pkg) {
  lib <- tryCatch(dirname(find.package("vintor")), error = function(e) NULL)
  failures <- if (!is.null(lib)) file.path(lib, "install-failures.dcf")
  if (is.null(failures) || !file.exists(failures)) return("; the setup recorded no failed install")
  recorded <- as.data.frame(read.dcf(failures), stringsAsFactors = FALSE)
  reason <- recorded$reason[recorded$package == pkg]
  if (length(reason)) paste0("; its install failed: ", reason[1]) else
    paste0("; the setup recorded failed installs of ", paste(recorded$package, collapse = ", "))
}
