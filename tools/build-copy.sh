# Sourced by the sanitizer and valgrind scripts. build_copy ROOT WORK MAKEVARS
# copies the package sources of ROOT (without build products) to WORK/vintor
# and installs them into WORK/lib with the make variables of MAKEVARS, so
# that the checkout and its .lib stay untouched.
build_copy() {
  local root=$1 work=$2 makevars=$3
  rm -rf "$work/vintor" "$work/lib"
  mkdir -p "$work/vintor" "$work/lib"
  tar -C "$root" --exclude=./.git --exclude=./.lib --exclude='*.o' --exclude='*.so' \
      --exclude='*.Rcheck' --exclude='./vintor_*.tar.gz' -cf - \
      DESCRIPTION NAMESPACE R src $(cd "$root" && ls -d inst man 2>/dev/null) |
    tar -C "$work/vintor" -xf -
  if ! R_MAKEVARS_USER="$makevars" MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}" \
      R CMD INSTALL --no-test-load --no-multiarch -l "$work/lib" "$work/vintor" \
      > "$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "build of $work/vintor failed" >&2
    return 1
  fi
}
