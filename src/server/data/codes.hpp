#pragma once
// One-click sign-in codes. Each has two secrets, both kept as hashes: the code
// the program polls with, and the approval id the approval page's link
// carries. Whoever sees the link can approve, never take the token.
//
// Threads: every function takes the store's lock for its own statements.

#include "base/error.hpp"
#include "server/data/store.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace cadenza::server {

enum class CodeState { Missing, Pending, Approved };

struct CodeRow {
    CodeState state = CodeState::Missing; // an expired code reads as missing
    int64_t user_id = 0;
};

// Stores a new code (dropping the expired ones).
Status insert_code(Store& store, std::string_view poll_hash, std::string_view approval_hash, int64_t expires,
                   int64_t now);
// The code the program polls with.
Result<CodeRow> code_by_poll_hash(Store& store, std::string_view poll_hash, int64_t now);
// The code the approval page names: by its approval id, or by the program's own
// code (whoever has that may poll anyway).
Result<CodeRow> code_by_page_hash(Store& store, std::string_view hash, int64_t now);
// Approves a pending code for the account; false when it was not pending any
// more (approved by someone else meanwhile, or expired).
Result<bool> approve_code(Store& store, std::string_view page_hash, int64_t user_id, int64_t now);
// Ends an approved code; false when it was taken already.
Result<bool> take_approved_code(Store& store, std::string_view poll_hash);

} // namespace cadenza::server
