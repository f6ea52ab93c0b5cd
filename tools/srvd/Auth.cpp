/*
 * Decides whether an HTTP Basic header names a configured user. The header value is stripped of
 * its scheme, base64-decoded and split at the first colon, then the digest part is checked against
 * the stored one by the constant-time comparison.
 */
#include "Auth.h"

#include "Text.h"

namespace srvd {

bool constantTimeEqual(std::string_view received, std::string_view expected)
{
    // A length mismatch sets a bit that later rounds can't clear: "ab" against "abc" starts at 1
    // and stays non-zero.
    unsigned int difference = received.size() == expected.size() ? 0u : 1u;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char got = i < received.size() ? static_cast<unsigned char>(received[i]) : 0u;
        difference |= got ^ static_cast<unsigned char>(expected[i]);
    }
    return difference == 0;
}

Authenticator::Authenticator(std::map<std::string, std::string> users)
    : users_(std::move(users))
{
}

bool Authenticator::accepts(const std::string& authorization) const
{
    if (!enabled())
        return true;
    static const std::string scheme = "basic ";
    if (authorization.size() < scheme.size()
        || toLowerAscii(std::string_view(authorization).substr(0, scheme.size())) != scheme)
        return false;
    size_t start = scheme.size();
    while (start < authorization.size() && authorization[start] == ' ')
        ++start;
    const auto decoded = base64Decode(std::string_view(authorization).substr(start));
    if (!decoded)
        return false;
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos)
        return false;
    const std::string user = decoded->substr(0, colon);
    // Stored digests are lowercase, so an uppercase one from a client still matches.
    const std::string digest = toLowerAscii(std::string_view(*decoded).substr(colon + 1));

    static const std::string dummyDigest(32, '0');
    const auto found = users_.find(user);
    const bool known = found != users_.end();
    // Runs before known is consulted; matching the dummy alone isn't enough.
    const bool digestMatches = constantTimeEqual(digest, known ? found->second : dummyDigest);
    return known && digestMatches;
}

} // namespace srvd
