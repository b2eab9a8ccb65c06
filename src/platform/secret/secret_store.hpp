#pragma once
// Credential store backed by the Secret Service (libsecret), as on Linux desktops.

#include "base/ports.hpp"

namespace cadenza {

class SecretServiceStore final : public CredentialStore {
  public:
    std::expected<std::optional<std::string>, std::string> load_token() override;
    std::expected<void, std::string> store_token(const std::string& token) override;
    std::expected<void, std::string> delete_token() override;
};

} // namespace cadenza
