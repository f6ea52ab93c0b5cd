/*
 * Fills an httplib::Response with status, body and content type; the 405 answer goes through
 * sendText(), while systemError() only builds a string.
 */
#include "Replies.h"

#include <httplib.h>

#include <cstring>

namespace srvd {

void sendJson(httplib::Response& response, const nlohmann::json& body, int status)
{
    response.status = status;
    // With the default error handler, dump() would throw on a string that is not valid UTF-8.
    response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void sendText(httplib::Response& response, int status, const std::string& text)
{
    response.status = status;
    response.set_content(text, "text/plain; charset=utf-8");
}

void sendMethodNotAllowed(httplib::Response& response, const std::string& method)
{
    sendText(response, 405, "method " + method + " not allowed here");
}

std::string systemError(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

} // namespace srvd
