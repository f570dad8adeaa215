# The tests' data are tiny: without this every parallel region would run on
# one thread (see src/threads.h), and the comparisons across thread counts
# would compare one thread with itself.
Sys.setenv(VINTOR_LEAST_THREAD_WORK = "1")
