#pragma once

#include <client/Operation.h>
#include <client/SrvClientExport.h>
#include <common/FileInfo.h>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <memory>

namespace Srv {
namespace Cli {

class FileFetch;
class Service;

namespace Detail {
class OperationAccess;
struct HandleData;
}

/// The file area of one process of a Service: the files the job reads and writes.
///
/// A small value naming the area; copies name the same one. It keeps neither the area
/// nor the Service alive: once the Service is gone, its operations fail with
/// ClientError::Kind::Cancelled. Get one from Process::fileArea(), or from a layout client
/// (FileTransferClient::fileArea(), ClientV2::fileArea()): then its operations go through
/// that client's requests and are its children, as if the client were the Service.
class SRV_CLIENT_EXPORT FileArea
{
public:
    /// Names no file area; its operations fail with ClientError::Kind::Cancelled.
    FileArea();
    /// Names the area \a other names.
    /// \param other the handle to copy
    FileArea(const FileArea& other);
    /// Names the area \a other names from now on.
    /// \param other the handle to copy
    /// \return this handle
    FileArea& operator=(const FileArea& other);
    ~FileArea();

    /// Lists the area (GET on it). A successful answer whose body is neither empty nor a
    /// file list fails with ClientError::Kind::UnreadableContent.
    /// \return the operation; its value is the entries in the answer's order
    ValueOperation<QList<Srv::Cmn::FileInfo>>* list() const;
    /// Downloads the file \a name of the area into \a localDirectory, replacing a local
    /// file of that name whole once the body has arrived: the body streams into a
    /// temporary next to it, and any failure leaves the old local file and no temporary.
    /// A name that would lead out of \a localDirectory sends nothing and fails with
    /// ClientError::Kind::Local. progressChanged() reports the body's bytes.
    /// \param name the file's name in the area, "/" between directories
    /// \param localDirectory the directory that receives it
    /// \return the operation
    Operation* download(const QString& name, const QString& localDirectory) const;
    /// Downloads the bytes of the file \a name from \a fromByte on (the query item
    /// "fromByte") and appends them to the local file of that name in \a localDirectory,
    /// which holds the bytes before them: the way to resume a download cut short. The body
    /// streams into a temporary and is appended once whole; any failure leaves the local
    /// file as it was. progressChanged() reports the body's bytes.
    /// \param name the file's name in the area, "/" between directories
    /// \param localDirectory the directory that holds the local file
    /// \param fromByte the first byte asked for, usually the local file's size
    /// \return the operation
    Operation* download(const QString& name, const QString& localDirectory, qint64 fromByte) const;
    /// Continues the local file \a name in \a localDirectory, whose first \a localSize
    /// bytes are there and end with \a knownTail, once the remote file has grown: asks from
    /// localSize - knownTail.size() on (the query item "fromByte"), and only when the answer
    /// repeats \a knownTail and names the same version are the bytes after it appended, as
    /// download() with a first byte appends them. When the remote file is no continuation
    /// of the local one (other bytes there, another version, or a body that ends within
    /// the tail), the local file stays as it was and the operation still finishes, with
    /// the value false. A resumed attempt proves its tail again. progressChanged() reports
    /// the body's bytes, the tail's included.
    /// \param name the file's name in the area, "/" between directories
    /// \param localDirectory the directory that holds the local file
    /// \param localSize the bytes the local file holds
    /// \param knownTail the local file's last bytes (all of them when it is smaller than
    ///        64 KiB); of a longer tail only the last 64 KiB are asked for and compared
    /// \return the operation; its value is true when the new bytes were appended, false
    ///         when the remote file does not continue the local one
    ValueOperation<bool>* resume(const QString& name, const QString& localDirectory, qint64 localSize,
                                 const QByteArray& knownTail) const;
    /// Streams the bytes of the file \a name from \a fromByte on to the caller (GET of it
    /// with the query item "fromByte"). When \a knownTail is given, those are the bytes
    /// just before \a fromByte: the request asks from fromByte - knownTail.size(), and the
    /// fetch hands on new bytes only once the answer has repeated them; otherwise it
    /// finishes with FileFetch::isReplaced() true. progressChanged() reports the body's
    /// bytes, the tail's included.
    /// \param name the file's name in the area, "/" between directories
    /// \param fromByte the first byte wanted
    /// \param knownTail the bytes before it that the answer must repeat; of a longer
    ///        tail only the last 64 KiB are asked for and compared
    /// \return the fetch
    FileFetch* fetch(const QString& name, qint64 fromByte, const QByteArray& knownTail = QByteArray()) const;
    /// Reads the file \a name of the area into memory (GET of it). progressChanged()
    /// reports the body's bytes.
    /// \param name the file's name in the area, "/" between directories
    /// \return the operation; its value is the file's bytes
    ValueOperation<QByteArray>* read(const QString& name) const;
    /// Uploads the local file \a name below \a localDirectory to the same name in the
    /// area, streamed from the disk. A name that would lead out of \a localDirectory, or a
    /// file that cannot be opened, sends nothing and fails with ClientError::Kind::Local.
    /// progressChanged() reports the bytes sent.
    /// \param name the file's name below \a localDirectory and in the area
    /// \param localDirectory the directory that holds it
    /// \return the operation
    Operation* upload(const QString& name, const QString& localDirectory) const;
    /// Removes every file of the area (DELETE on it).
    /// \return the operation
    Operation* clear() const;
    /// Removes the file \a name from the area (DELETE of it).
    /// \param name the file's name in the area, "/" between directories
    /// \return the operation
    Operation* remove(const QString& name) const;
    /// \return the Service the file area belongs to; null once it is gone, for a handle
    ///         that names no area, and for the file area of a layout client
    Service* service() const;
    /// \return true while the Service or the layout client whose area this names is there
    ///         to send its requests; false for a handle that names no area, and once that
    ///         Service or client is gone or being destroyed (the operations then fail with
    ///         ClientError::Kind::Cancelled)
    bool isValid() const;

private:
    friend class Process;
    friend class Detail::OperationAccess;
    explicit FileArea(std::shared_ptr<const Detail::HandleData> data);
    std::shared_ptr<const Detail::HandleData> d;
};

} // namespace Cli
} // namespace Srv
