# Row capacity to request for each per-thread scratch array of a scan with n
# rows: max(8 * n, 32768). The kernel needs n; with 8 * n it sweeps panels of
# eight response columns against groups of four scanned columns (a panel in
# the response array; the F and G of the group and their working copies in
# the other two), and up to 32768 rows (256 KiB) let the response array hold
# several panels at once, in cache. Per thread the three arrays take
# 3 * 8 * kernel_scratch_rows(n) bytes.
kernel_scratch_rows <- function(n) {
  as.integer(max(8 * n, 32768))
}
