#pragma once

#include <client/SrvClientExport.h>

#include <memory>

namespace Srv {
namespace Cli {

namespace Detail {
class PendingRequest;
class RequestRunner;
}

/// Names one asynchronous request so that it can be aborted alone.
///
/// Every asynchronous operation returns one; callers that do not need it ignore it. A
/// handle is a small value: copies name the same request, and a default-constructed
/// handle names none. It does not keep the request or its client alive: once the
/// request has ended, or its client is gone, abort() does nothing.
/// \code
/// const Srv::Cli::RequestHandle download = files.downloadFile("big.dat", onDone, onError);
/// connect(cancelButton, &QPushButton::clicked, [download] { download.abort(); });
/// \endcode
class SRV_CLIENT_EXPORT RequestHandle
{
public:
    /// Names no request.
    RequestHandle();
    ~RequestHandle();
    /// A handle naming the request \a other names.
    /// \param other the handle to copy
    RequestHandle(const RequestHandle& other);
    /// Names the request \a other names from now on; the request named before goes on.
    /// \param other the handle to copy
    /// \return this handle
    RequestHandle& operator=(const RequestHandle& other);

    /// Aborts the request: it ends in its error callable with
    /// QNetworkReply::OperationCanceledError, as cancelAllRequests() would end it; the
    /// client's other requests go on. A download aborted while its file is being put in
    /// place either ends as cancelled with the old local file kept, or, when the file was
    /// already being put in place, in its success callable. Must be called on the client's
    /// thread. Does nothing once the request has ended or its client has been destroyed.
    void abort() const;
    /// \return true while the request has not yet run its callable (queued, on the wire,
    ///         or finishing its local side); false for a default-constructed handle
    bool isActive() const;

private:
    friend class Detail::PendingRequest;
    friend class Detail::RequestRunner;
    explicit RequestHandle(std::weak_ptr<Detail::PendingRequest> request);

    std::weak_ptr<Detail::PendingRequest> request;
};

} // namespace Cli
} // namespace Srv
