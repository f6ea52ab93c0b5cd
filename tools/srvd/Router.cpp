#include "Router.h"

#include "Text.h"

#include <algorithm>
#include <tuple>

namespace srvd {

namespace {

// Walks the raw request path segment by segment; runs of slashes count as one
// separator, except in what follows "files/", which is a file name as sent.
class PathCursor
{
public:
    explicit PathCursor(std::string_view path)
        : rest_(path)
    {
    }

    /// The next raw segment, or no value at the end.
    std::optional<std::string_view> next()
    {
        skipSlashes();
        if (rest_.empty())
            return std::nullopt;
        const size_t end = std::min(rest_.find('/'), rest_.size());
        const std::string_view segment = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return segment;
    }

    /// Only slashes (or nothing) remain.
    bool atEnd() const { return rest_.find_first_not_of('/') == std::string_view::npos; }

    /// After a "files" segment: the raw file name, everything after the one "/" that
    /// follows; empty for the area itself.
    std::string_view fileName() const { return rest_.empty() ? rest_ : rest_.substr(1); }

private:
    void skipSlashes()
    {
        while (!rest_.empty() && rest_.front() == '/')
            rest_.remove_prefix(1);
    }

    std::string_view rest_;
};

bool matchBase(PathCursor& cursor, const std::vector<std::string>& base)
{
    for (const std::string& expected : base) {
        const auto segment = cursor.next();
        if (!segment || percentDecode(*segment) != expected)
            return false;
    }
    return true;
}

using Resource = Route::Resource;
using Action = Route::Action;

// The action of \a method on \a resource; a method the resource does not take is
// MethodNotAllowed.
Action actionOf(Resource resource, const std::string& method)
{
    const bool get = method == "GET";
    const bool post = method == "POST";
    const bool put = method == "PUT";
    const bool remove = method == "DELETE";
    const Action notAllowed = Action::MethodNotAllowed;
    switch (resource) {
    case Resource::Info:
        return get ? Action::ServiceInfo : notAllowed;
    case Resource::LongRunning:
        return get ? Action::LongRunning : notAllowed;
    case Resource::Processes:
        return get ? Action::ListProcesses : post ? Action::CreateProcess : notAllowed;
    case Resource::Process:
        return get ? Action::ProcessInfo : remove ? Action::RemoveProcess : notAllowed;
    case Resource::Param:
        return get ? Action::SingleInfo : post ? Action::SetSingle : remove ? Action::RemoveSingle : notAllowed;
    case Resource::Job:
        return get ? Action::JobStatus : post ? Action::StartJob : remove ? Action::StopJob : notAllowed;
    case Resource::Files:
        return get ? Action::GetFile : put ? Action::PutFile : remove ? Action::DeleteFile : notAllowed;
    }
    return notAllowed;
}

// Below a layout's base: the resource, or no value.
std::optional<Route> resourceOf(PathCursor& cursor, bool single)
{
    auto make = [single](Resource resource, std::string_view segment = {}, std::string_view fileName = {}) {
        Route route;
        route.resource = resource;
        route.single = single;
        route.processSegment = std::string(segment);
        route.fileName = std::string(fileName);
        return std::optional<Route>(route);
    };
    const auto first = cursor.next();
    if (!first)
        return single ? make(Resource::Job) : std::nullopt;
    const std::string top = percentDecode(*first);
    if (top == "info" && cursor.atEnd())
        return make(Resource::Info);
    if (top == "longrunning" && cursor.atEnd())
        return make(Resource::LongRunning);
    if (single) {
        if (top == "param" && cursor.atEnd())
            return make(Resource::Param);
        if (top == "files")
            return make(Resource::Files, {}, cursor.fileName());
        return std::nullopt;
    }
    if (top != "processes")
        return std::nullopt;
    const auto segment = cursor.next();
    if (!segment)
        return make(Resource::Processes);
    if (cursor.atEnd())
        return make(Resource::Process, *segment);
    const std::string sub = percentDecode(*cursor.next());
    if (sub == "job" && cursor.atEnd())
        return make(Resource::Job, *segment);
    if (sub == "files")
        return make(Resource::Files, *segment, cursor.fileName());
    return std::nullopt;
}

} // namespace

bool Route::operator==(const Route& other) const
{
    return std::tie(resource, action, single, processSegment, fileName)
        == std::tie(other.resource, other.action, other.single, other.processSegment, other.fileName);
}

Router::Router(std::vector<std::string> basePath, std::vector<std::string> singleBasePath)
    : basePath_(std::move(basePath))
    , singleBasePath_(std::move(singleBasePath))
{
}

std::optional<Route> Router::route(const std::string& method, std::string_view rawPath) const
{
    // The longer base first, so that one base may lie inside the other.
    const bool singleFirst = singleBasePath_.size() >= basePath_.size();
    for (const bool single : {singleFirst, !singleFirst}) {
        PathCursor cursor(rawPath);
        if (!matchBase(cursor, single ? singleBasePath_ : basePath_))
            continue;
        auto found = resourceOf(cursor, single);
        if (found)
            found->action = actionOf(found->resource, method);
        return found;
    }
    return std::nullopt;
}

} // namespace srvd
