#pragma once

// The handlers of a process's files: the listing, downloads (streamed from the file,
// from a byte offset on), deletion, and uploads of one file or of multipart bodies into
// a directory. An upload is written to temporaries and stored only once all of it has
// arrived; the ProcessRegistry keeps the removal of the process from coming between.

#include "ProcessRegistry.h"
#include "Router.h"

#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

namespace srvd {

class FileHandlers
{
public:
    explicit FileHandlers(ProcessRegistry& registry);

    /// The file name of a files route, percent-decoded and, with "base64=true", base64-
    /// decoded; empty for the area itself. No value, and the answer set, when it is not
    /// valid base64; with \a bodyFollows the connection then closes.
    static std::optional<std::string> fileNameOf(const Route& route, const httplib::Request& request,
                                                 httplib::Response& response, bool bodyFollows);

    /// The file \a name of \a area, or the listing when \a name is empty.
    void get(const FileArea& area, const std::string& name, const httplib::Request& request,
             httplib::Response& response) const;

    /// Deletes \a name from \a area, or everything in it when \a name is empty.
    void remove(const FileArea& area, const std::string& name, httplib::Response& response) const;

    /// Stores the body of \a request: as \a name itself, or, when \a name is empty or ends
    /// in "/", each multipart part under its own name there. Answers {"stored": [names]}.
    void upload(const ProcessPtr& process, const std::string& name, const httplib::Request& request,
                httplib::Response& response, const httplib::ContentReader& reader);

private:
    ProcessRegistry& registry_;
};

} // namespace srvd
