#pragma once

#include <client/Operation.h>
#include <client/SrvClientExport.h>

#include <QtCore/QByteArray>

#include <memory>

namespace Srv {
namespace Cli {

namespace Detail {
class OperationAccess;
struct FileFetchPrivate;
}

/// The bytes of one file of a FileArea from a given byte on, streamed to the caller:
/// made by FileArea::fetch().
///
/// One GET of the file with the query item "fromByte". When bytes known to lie just
/// before the first one asked for are given, the request starts that many bytes earlier
/// and the answer must repeat them before any new byte is handed on: an answer that does
/// not (other bytes there, or a body that ends within them) hands on nothing, ends its
/// transfer and finishes with isReplaced() true. The body comes in pieces of at most
/// 1 MiB with dataArrived(), in order; setHeld() holds the transfer back, so that what
/// waits in memory stays bounded whatever the file's size. A transfer repeated after a
/// failure asks again from the first byte not handed on yet, proving the bytes before
/// it. Like every Operation it ends exactly once, with finished() or failed().
class SRV_CLIENT_EXPORT FileFetch : public Operation
{
    Q_OBJECT
public:
    /// Aborts the fetch when it is still running; no signal is emitted.
    ~FileFetch() override;

    /// \return the first byte asked for, as given to FileArea::fetch()
    qint64 firstByte() const;
    /// \return the size of the whole file as the answer names it (the total of its
    ///         Content-Range, else the first byte of the answer plus its length); -1
    ///         before the answer's head, or when the answer names no length
    qint64 fileSize() const;
    /// \return the version the answer names (its ETag, else its Last-Modified); empty
    ///         before the answer's head, or when it names none
    QByteArray version() const;
    /// \return the offset in the file of the next byte dataArrived() will hand on
    qint64 position() const;
    /// \return true when the fetch finished because the file does not continue the known
    ///         bytes given to FileArea::fetch(); no byte was handed on then
    bool isReplaced() const;

    /// \return true while the transfer is held back (setHeld())
    bool isHeld() const;
    /// Holds the transfer back while \a held, or lets it go on: while held, no piece is
    /// handed on and the transfer waits once about a piece is unread. The bytes that
    /// have arrived when the body ends still come before the end, held or not.
    /// \param held whether to hold the transfer back
    void setHeld(bool held);

Q_SIGNALS:
    /// The answer's head has arrived: fileSize() and version() hold what it names.
    void headReceived();
    /// The next bytes of the file, after the known bytes were proved.
    /// \param piece at most 1 MiB of the body
    /// \param offset the offset of its first byte in the file
    void dataArrived(const QByteArray& piece, qint64 offset);

private:
    friend class Detail::OperationAccess;
    explicit FileFetch(QObject* parent);
    std::unique_ptr<Detail::FileFetchPrivate> f;
};

} // namespace Cli
} // namespace Srv
