#pragma once
// The list of the commands through which the page calls the core: every feature's
// handlers under their names, kinds and argument descriptions. Only start-up
// includes it; it hands the list to the bridges through the application handle.

#include "core/dispatch.hpp"

namespace cadenza {

// Built on first use; read-only afterwards.
const CommandTable& command_list();

} // namespace cadenza
