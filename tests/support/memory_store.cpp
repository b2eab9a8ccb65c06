/*
 * Holds one optional token behind a mutex. The refusal flags make the credential calls return an
 * error before they touch the token, while token() and set_token() ignore the flags, so a test can
 * inspect or seed the store even while it refuses.
 */
#include "support/memory_store.hpp"

namespace cadenza {

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::load_token() {
    std::lock_guard lock(mutex_);
    if (refuse_reads_) return std::unexpected(std::string("accesso negato"));
    return token_;
}

std::expected<void, std::string> MemoryCredentialStore::store_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    if (refuse_writes_) return std::unexpected(std::string("accesso negato"));
    token_ = token;
    return {};
}

std::expected<void, std::string> MemoryCredentialStore::delete_token() {
    std::lock_guard lock(mutex_);
    // Deleting shares the write flag with storing.
    if (refuse_writes_) return std::unexpected(std::string("accesso negato"));
    // Deleting when no token is held also succeeds.
    token_.reset();
    return {};
}

std::optional<std::string> MemoryCredentialStore::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}
void MemoryCredentialStore::set_token(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}
void MemoryCredentialStore::refuse_reads(bool on) {
    std::lock_guard lock(mutex_);
    refuse_reads_ = on;
}
void MemoryCredentialStore::refuse_writes(bool on) {
    std::lock_guard lock(mutex_);
    refuse_writes_ = on;
}

} // namespace cadenza
