# Make variables for a build of vintor under AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc), used through R_MAKEVARS_USER by
# tools/sanitize.sh. Every undefined-behaviour report is fatal, so that none
# can scroll past unnoticed.
SANITIZE = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
CXX17FLAGS = -g -O1 $(SANITIZE)
CXXFLAGS = -g -O1 $(SANITIZE)
LDFLAGS = -Wl,-z,relro $(SANITIZE)
