library(testthat)
library(vintor)

test_check("vintor")
