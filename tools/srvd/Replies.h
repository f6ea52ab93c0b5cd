#pragma once

// How every answer of the service is written: JSON bodies, plain-text messages and the
// texts of system errors.

#include <nlohmann/json.hpp>

#include <string>

namespace httplib {
struct Response;
} // namespace httplib

namespace srvd {

/// \a body as compact JSON; bytes that are not UTF-8 are replaced, never refused.
void sendJson(httplib::Response& response, const nlohmann::json& body, int status = 200);

/// \a text as "text/plain; charset=utf-8".
void sendText(httplib::Response& response, int status, const std::string& text);

/// 405 for \a method on a resource that does not take it.
void sendMethodNotAllowed(httplib::Response& response, const std::string& method);

/// "<what>: <the system's text for error>".
std::string systemError(const std::string& what, int error);

} // namespace srvd
