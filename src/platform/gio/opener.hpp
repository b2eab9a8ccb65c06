#pragma once
// Opens addresses in the user's default browser through GIO.

#include "base/ports.hpp"

namespace cadenza {

class GioOpener final : public Opener {
  public:
    std::expected<void, std::string> open_url(const std::string& url) override;
};

} // namespace cadenza
