# Gene-level results of a cis scan (see ?cis_genes).
cis_genes <- function(result) {
  summary <- if (inherits(result, "vintor_summary")) result else attr(result, "summary")
  if (is.null(summary))
    abort("`result` carries no scan summary: cis_genes() takes what a cis scan ",
          "(scan_interactions() with `cis =`), read_scan() or combine_scans() returns")
  genes <- summary$genes
  if (is.null(genes))
    abort("`result` holds no per-gene results: they come from a scan with `cis =` (a window ",
          "made by cis_window()); a scan without one, or a file written before they were kept, ",
          "has none")
  titles <- if (is.data.frame(result)) names(result)[2:3] else c("x", "z")
  table <- data.frame(gene = genes$gene, genes$x, genes$z, pvalue = genes$pvalue,
                      stringsAsFactors = FALSE)
  names(table)[2:3] <- titles
  if (!all(is.na(genes$beta))) {
    table$beta <- genes$beta
    table$se <- genes$se
  }
  table$tests <- genes$tests
  table$tests_eff <- if (is.null(genes$tests_eff)) NA_real_ else genes$tests_eff
  if (all(is.na(table$tests_eff)) && any(table$tests > 0))
    message("vintor: the scan computed no effective numbers of tests; run it with ",
            "`eigenmt = TRUE` for tests_eff, pvalue_eigenmt and qvalue")
  table$pvalue_eigenmt <- pmin(1, table$pvalue * table$tests_eff)
  table$qvalue <- stats::p.adjust(table$pvalue_eigenmt, "BH")
  table
}
