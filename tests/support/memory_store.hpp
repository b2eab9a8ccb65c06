#pragma once
// Credential store kept in memory, for unit tests. It can be told to refuse reads
// or writes, to exercise the paths where the system store is unavailable.

#include "base/ports.hpp"

#include <mutex>

namespace cadenza {

class MemoryCredentialStore final : public CredentialStore {
  public:
    std::expected<std::optional<std::string>, std::string> load_token() override;
    std::expected<void, std::string> store_token(const std::string& token) override;
    std::expected<void, std::string> delete_token() override;

    std::optional<std::string> token() const;
    void set_token(std::optional<std::string> token);
    void refuse_reads(bool on);
    void refuse_writes(bool on);

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> token_;
    bool refuse_reads_ = false;
    bool refuse_writes_ = false;
};

} // namespace cadenza
