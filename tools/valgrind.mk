# Make variables for the valgrind build of vintor (tools/valgrind.sh): R's
# usual optimisation with debugging information, so that reports name lines.
CXX17FLAGS = -g -O2
CXXFLAGS = -g -O2
