#pragma once

// HTTP Basic credentials as the clients send them: "user:<md5 hex of password>".

#include <map>
#include <string>
#include <string_view>

namespace srvd {

/// Compares \a received with \a expected in time that depends only on the length of
/// \a expected: every byte is looked at, nothing returns early on the first mismatch.
bool constantTimeEqual(std::string_view received, std::string_view expected);

class Authenticator
{
public:
    /// \a users maps user names to lowercase hex MD5 digests. Empty: no authentication.
    explicit Authenticator(std::map<std::string, std::string> users);

    bool enabled() const { return !users_.empty(); }

    /// True when authentication is off, or \a authorization (the header value) names a
    /// known user with the right digest. An unknown user is compared against a dummy
    /// digest, so the answer takes as long as for a known one.
    bool accepts(const std::string& authorization) const;

private:
    std::map<std::string, std::string> users_;
};

} // namespace srvd
