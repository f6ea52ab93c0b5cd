#pragma once

// Which resource a request names, from its method and raw path alone: no I/O, no
// HTTP types.
//
// Process-oriented layout, under its base path:
//   GET info, GET longrunning, GET|POST processes, GET|DELETE processes/<id>,
//   GET|POST|DELETE processes/<id>-<name>/job/,
//   GET|PUT|DELETE processes/<id>-<name>/files/[<name>]
// Single-process layout, under its base path:
//   GET info, GET longrunning, POST|GET|DELETE param, GET|POST|DELETE (the root: the job),
//   GET|PUT|DELETE files[/<name>]
// Repeated slashes count as one, except inside a file name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace srvd {

struct Route
{
    /// What the path names.
    enum class Resource { Info, LongRunning, Processes, Process, Param, Job, Files };

    /// What the method asks of it.
    enum class Action {
        ServiceInfo,
        LongRunning,
        ListProcesses,
        CreateProcess,
        ProcessInfo,
        RemoveProcess,
        SingleInfo,
        SetSingle,
        RemoveSingle,
        JobStatus,
        StartJob,
        StopJob,
        GetFile,    ///< a download, or the listing when the name is empty
        PutFile,    ///< an upload
        DeleteFile, ///< one file or directory, or the whole area when the name is empty
        MethodNotAllowed,
    };

    Resource resource = Resource::Info;
    Action action = Action::MethodNotAllowed;
    bool single = false;        ///< under the single-process layout's base
    std::string processSegment; ///< raw "<id>" (Process) or "<id>-<name>" (Job, Files)
    std::string fileName;       ///< raw, not yet decoded: what follows "files/"

    /// The routes whose request carries a body; every other one is refused a body.
    bool takesBody() const
    {
        return action == Action::CreateProcess || action == Action::SetSingle || action == Action::PutFile;
    }

    bool operator==(const Route& other) const;
};

class Router
{
public:
    /// \a basePath and \a singleBasePath are the decoded segments of the two layouts'
    /// bases; they differ.
    Router(std::vector<std::string> basePath, std::vector<std::string> singleBasePath);

    /// The route of \a method on \a rawPath (the request target without its query, as
    /// sent), or no value for a path that names nothing.
    std::optional<Route> route(const std::string& method, std::string_view rawPath) const;

private:
    std::vector<std::string> basePath_;
    std::vector<std::string> singleBasePath_;
};

} // namespace srvd
