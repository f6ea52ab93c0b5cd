#pragma once

// Helpers for the tests of the file operations: what an asynchronous operation
// delivered, and small local file utilities.

#include "support/TestHelpers.h"

#include <client/ClientBase.h>
#include <client/ClientError.h>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtNetwork/QNetworkReply>
#include <QtTest/QtTest>

#include <optional>

namespace SrvTest {

using Srv::Cli::ClientError;

// What an asynchronous operation delivered.
struct Outcome
{
    int successes = 0;
    int errors = 0;
    QByteArray bodyInCallback;
    QByteArray contentTypeInCallback;
    std::optional<ClientError> error;
    QList<QPair<qint64, qint64>> progress;
    int progressAfterOutcome = 0;

    Srv::Cli::SuccessCallback onSuccess()
    {
        return [this](QNetworkReply& reply) {
            ++successes;
            bodyInCallback = reply.readAll();
            contentTypeInCallback = reply.rawHeader("Content-Type");
        };
    }
    Srv::Cli::ErrorCallback onError()
    {
        return [this](const ClientError& e) {
            ++errors;
            error = e;
        };
    }
    Srv::Cli::ProgressCallback onProgress()
    {
        return [this](qint64 done, qint64 total) {
            if (calls() > 0)
                ++progressAfterOutcome;
            progress.append({done, total});
        };
    }
    int calls() const { return successes + errors; }
    bool wait(int timeoutMs = 10000) { return SrvTest::spinUntil([this] { return calls() > 0; }, timeoutMs); }
    // Progress reports only move forward and never repeat Qt's closing (0, 0).
    bool progressIsMonotonic() const
    {
        qint64 last = -1;
        for (const auto& p : progress) {
            if (p.first < last || (p.first == 0 && p.second == 0))
                return false;
            last = p.first;
        }
        return true;
    }
};

inline void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every file and directory under \a root, hidden ones included, relative and sorted.
inline QStringList entriesUnder(const QString& root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries.append(QDir(root).relativeFilePath(it.next()));
    entries.sort();
    return entries;
}

} // namespace SrvTest
