/*
 * Turns an error into its display text by visiting the variant: wrapped errors get a prefix for
 * their kind, a plain message passes unchanged.
 */
#include "base/error.hpp"

namespace cadenza {

namespace {
// Joins the lambdas' call operators into one overload set; a variant alternative that no lambda
// accepts fails to compile.
template <class... F> struct Overload : F... { using F::operator()...; };
// Deduction from the lambdas; clang before 17 does not deduce aggregates by itself.
template <class... F> Overload(F...) -> Overload<F...>;
} // namespace

std::string AppError::display() const {
    return std::visit(
        Overload{
            [](const Io& e) { return "io error: " + e.message; },
            [](const Json& e) { return "json error: " + e.message; },
            [](const Shell& e) { return "shell error: " + e.message; },
            [](const Network& e) { return "errore di rete: " + e.message; },
            [](const NoMusicFolder&) { return std::string("nessuna cartella musica configurata"); },
            [](const MaxRequired&) { return std::string("max_required"); },
            [](const Message& e) { return e.text; },
        },
        v_);
}

} // namespace cadenza
