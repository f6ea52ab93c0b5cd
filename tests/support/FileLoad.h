#pragma once

// A load of concurrent asynchronous downloads and uploads through several file clients,
// with cancelAllRequests() and client destruction at random moments, and the checks of
// what each request must leave behind. The service side (what a download receives, where
// an upload lands) belongs to the test that uses it.

#include "support/FileTestHelpers.h"

#include <client/ClientBase.h>
#include <client/ClientError.h>

#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>
#include <QtTest/QtTest>

#include <memory>
#include <optional>
#include <vector>

namespace SrvTest {

/// One client of the load, bound to its operations. The operations are called only while
/// the client exists.
struct LoadClient
{
    std::unique_ptr<Srv::Cli::ClientBase> client;
    QString localDir; ///< ends with "/"
    std::function<void(const QString&, const Srv::Cli::SuccessCallback&, const Srv::Cli::ErrorCallback&)> download;
    std::function<void(const QString&, qint64, const Srv::Cli::SuccessCallback&, const Srv::Cli::ErrorCallback&)>
        downloadPartial;
    std::function<void(const QString&, const Srv::Cli::SuccessCallback&, const Srv::Cli::ErrorCallback&)> upload;

    /// Binds any client class with the file operations (FileTransferClient, ClientV2).
    template <class Client>
    static LoadClient of(std::unique_ptr<Client> fileClient, const QString& localDir)
    {
        LoadClient bound;
        Client* const c = fileClient.get();
        bound.client = std::move(fileClient);
        bound.localDir = localDir;
        bound.download = [c](const QString& name, const Srv::Cli::SuccessCallback& ok,
                             const Srv::Cli::ErrorCallback& fail) { c->downloadFile(name, ok, fail); };
        bound.downloadPartial = [c](const QString& name, qint64 from, const Srv::Cli::SuccessCallback& ok,
                                    const Srv::Cli::ErrorCallback& fail) {
            c->downloadPartialFile(name, from, ok, fail);
        };
        bound.upload = [c](const QString& name, const Srv::Cli::SuccessCallback& ok,
                           const Srv::Cli::ErrorCallback& fail) { c->uploadFile(name, ok, fail); };
        return bound;
    }
};

/// One request of the load and what it must leave behind.
struct LoadRequest
{
    enum Kind { Download, DownloadPartial, Upload };
    Kind kind = Download;
    int client = 0;
    QString fileName;
    qint64 fromByte = 0;                ///< DownloadPartial: the offset sent
    std::optional<QByteArray> before;   ///< the local file before the request; nullopt: absent
    QByteArray expected;                ///< downloads: the local file after success

    int successes = 0;
    int errors = 0;
    std::optional<Srv::Cli::ClientError> error;

    int calls() const { return successes + errors; }
};

/// Runs a load and checks it.
class FileLoad
{
public:
    std::vector<LoadClient> clients;
    std::vector<LoadRequest> requests;
    QString root; ///< the directory that holds every client's local directory

    /// Writes each request's "before" file; call once the requests are planned.
    void prepareLocalFiles()
    {
        for (const LoadRequest& r : requests) {
            if (r.before)
                writeFile(clients[size_t(r.client)].localDir + r.fileName, *r.before);
        }
        entriesBefore = entriesUnder(root);
    }

    /// Issues every request at once, then fires \a cancellations cancelAllRequests() and
    /// \a destructions client destructions (one of them from inside one of the client's
    /// own callables) at random moments within \a windowMs. Clients in \a spared are never
    /// destroyed.
    void start(QRandomGenerator& random, int windowMs, int cancellations, int destructions, const QSet<int>& spared)
    {
        for (size_t i = 0; i < requests.size(); ++i)
            issue(i);
        QList<int> destroyable;
        for (int c = 0; c < int(clients.size()); ++c) {
            if (!spared.contains(c))
                destroyable.append(c);
        }
        for (int n = 0; n < cancellations; ++n) {
            const int c = int(random.bounded(quint32(clients.size())));
            QTimer::singleShot(int(random.bounded(quint32(windowMs))), &timerContext, [this, c] {
                if (clients[size_t(c)].client)
                    clients[size_t(c)].client->cancelAllRequests();
            });
        }
        for (int n = 0; n < destructions && !destroyable.isEmpty(); ++n) {
            const int c = destroyable.takeAt(int(random.bounded(quint32(destroyable.size()))));
            const bool fromCallable = n == 0;
            QTimer::singleShot(int(random.bounded(quint32(windowMs))), &timerContext, [this, c, fromCallable] {
                if (fromCallable)
                    destroyInNextCallable.insert(c);
                else
                    clients[size_t(c)].client.reset();
            });
        }
    }

    /// Runs the event loop until every request has had a callable; false on timeout.
    bool waitForAll(int timeoutMs)
    {
        const bool done = spinUntil(
            [this] {
                for (const LoadRequest& r : requests) {
                    if (r.calls() == 0)
                        return false;
                }
                return true;
            },
            timeoutMs);
        // Late second callables would show now; then the remaining clients go.
        spinFor(100);
        for (LoadClient& c : clients)
            c.client.reset();
        spinFor(50);
        return done;
    }

    /// Every request ended in exactly one callable; every error is a cancellation unless
    /// \a onlyCancellations is off; every completed download is byte-identical to what was
    /// expected, every failed one left the old local file (or none) as it was; uploads
    /// never change their local file; and nothing else is left under the root.
    void verifyLocalSide(bool onlyCancellations = true) const
    {
        QSet<QString> expectedEntries(entriesBefore.begin(), entriesBefore.end());
        for (const LoadRequest& r : requests) {
            const QString what = QStringLiteral("%1 of %2 by client %3")
                                     .arg(kindName(r.kind), r.fileName)
                                     .arg(r.client);
            QVERIFY2(r.calls() == 1, qPrintable(what + QStringLiteral(": %1 callables").arg(r.calls())));
            if (r.errors && onlyCancellations)
                QVERIFY2(r.error->error() == QNetworkReply::OperationCanceledError,
                         qPrintable(what + QStringLiteral(": failed with %1 %2 %3")
                                               .arg(int(r.error->error()))
                                               .arg(r.error->message(), r.error->description())));
            const QString path = clients[size_t(r.client)].localDir + r.fileName;
            const bool exists = QFileInfo::exists(path);
            if (r.kind != LoadRequest::Upload && r.successes) {
                QVERIFY2(exists && readFile(path) == r.expected, qPrintable(what + QStringLiteral(": wrong content")));
                QString relative = QDir(root).relativeFilePath(path);
                while (!relative.isEmpty() && relative != QLatin1String(".")) {
                    expectedEntries.insert(relative);
                    relative = QFileInfo(relative).path();
                }
            } else {
                QVERIFY2(exists == r.before.has_value(), qPrintable(what + QStringLiteral(": local file appeared or vanished")));
                if (r.before)
                    QVERIFY2(readFile(path) == *r.before, qPrintable(what + QStringLiteral(": local file changed")));
            }
        }
        QStringList expected = expectedEntries.values();
        expected.sort();
        const QStringList actual = entriesUnder(root);
        QStringList extra;
        for (const QString& entry : actual) {
            if (!expectedEntries.contains(entry))
                extra.append(entry);
        }
        QVERIFY2(extra.isEmpty(), qPrintable(QStringLiteral("left behind: ") + extra.join(QStringLiteral(", "))));
        QCOMPARE(actual, expected);
    }

    int count(bool succeeded) const
    {
        int n = 0;
        for (const LoadRequest& r : requests)
            n += succeeded ? r.successes : r.errors;
        return n;
    }

private:
    static QString kindName(LoadRequest::Kind kind)
    {
        switch (kind) {
        case LoadRequest::Download:
            return QStringLiteral("downloadFile");
        case LoadRequest::DownloadPartial:
            return QStringLiteral("downloadPartialFile");
        case LoadRequest::Upload:
            return QStringLiteral("uploadFile");
        }
        return QString();
    }

    void issue(size_t index)
    {
        LoadRequest& r = requests[index];
        LoadClient& c = clients[size_t(r.client)];
        const Srv::Cli::SuccessCallback onSuccess = [this, index](QNetworkReply&) {
            ++requests[index].successes;
            afterCallable(requests[index].client);
        };
        const Srv::Cli::ErrorCallback onError = [this, index](const Srv::Cli::ClientError& error) {
            ++requests[index].errors;
            requests[index].error = error;
            afterCallable(requests[index].client);
        };
        switch (r.kind) {
        case LoadRequest::Download:
            c.download(r.fileName, onSuccess, onError);
            break;
        case LoadRequest::DownloadPartial:
            c.downloadPartial(r.fileName, r.fromByte, onSuccess, onError);
            break;
        case LoadRequest::Upload:
            c.upload(r.fileName, onSuccess, onError);
            break;
        }
    }

    // A client marked for it is destroyed from inside its own callable.
    void afterCallable(int client)
    {
        if (destroyInNextCallable.remove(client))
            clients[size_t(client)].client.reset();
    }

    QStringList entriesBefore;
    QSet<int> destroyInNextCallable;
    QObject timerContext;
};

/// The seed of a load's random choices: SRV_CHURN_SEED when set, otherwise a fresh one.
/// Printed, so that a failing run can be replayed.
inline quint32 churnSeed()
{
    bool ok = false;
    const quint32 given = qEnvironmentVariable("SRV_CHURN_SEED").toUInt(&ok);
    const quint32 seed = ok ? given : QRandomGenerator::global()->generate();
    qInfo("random seed %u (replay with SRV_CHURN_SEED=%u)", seed, seed);
    return seed;
}

} // namespace SrvTest
