# The package's main job on the bundled example data.
source(file.path("tools", "setup.R"))
lib <- vintor_setup(normalizePath("."))
library(vintor, lib.loc = lib)
print(getDLLRegisteredRoutines("vintor"))
