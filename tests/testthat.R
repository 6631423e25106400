library(testthat)
library(Orlivo)

test_check("Orlivo")
