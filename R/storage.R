# Row capacity to request for each per-thread scratch array of a scan with n
# rows. The kernel uses as much of it as it can; n is the minimum.
kernel_scratch_rows <- function(n) {
  as.integer(n)
}
