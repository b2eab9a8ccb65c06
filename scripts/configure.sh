# The project's build configurations, one function each, sourced by the scripts that
# build: the program a user starts (run.sh), the test command (test.sh) and the
# benchmarks. The test command builds the optimised program with the very function
# run.sh uses, so that what CI builds and what a user builds cannot drift apart.
#
#   configure_optimised DIR WERROR [CMAKE ARGS...]   the program as users build it
#   configure_sanitized DIR WERROR [CMAKE ARGS...]   the tests, with ASan and UBSan
#
# WERROR is ON or OFF: warnings stop the build only where we choose the compiler.
# Run from the source root.

configure_optimised() {
    local dir=$1 werror=$2
    shift 2
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCADENZA_TESTS=OFF \
        -DCADENZA_WERROR="$werror" "$@" >/dev/null
}

configure_sanitized() {
    local dir=$1 werror=$2
    shift 2
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
        -DCADENZA_SANITIZE=ON -DCADENZA_WERROR="$werror" "$@" >/dev/null
}
