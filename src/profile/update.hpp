#pragma once
// Version comparison of the update check.

#include <string_view>

namespace cadenza {

// True when version `a` is more recent than version `b`.
bool piu_recente(std::string_view a, std::string_view b);

} // namespace cadenza
