/*
 * Hands the process over to cadenza::run and returns its result.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) {
    return cadenza::run(argc, argv);
}
