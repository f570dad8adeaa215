# Development commands (see the README's Development section).
.PHONY: test sanitize valgrind check slurm hardening ci

test:
	Rscript tools/run-tests.R

sanitize:
	bash tools/sanitize.sh

valgrind:
	bash tools/valgrind.sh

check:
	bash tools/check.sh

slurm:
	bash tools/slurm-check.sh

hardening: sanitize valgrind check

ci:
	bash .ci/run
