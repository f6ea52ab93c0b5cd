#pragma once

// Helpers for the tests of the file operations: what an asynchronous operation
// delivered, the names in a listing, and (from LocalFiles.h) small local file utilities.

#include "support/LocalFiles.h"
#include "support/TestHelpers.h"

#include <client/ClientBase.h>
#include <client/ClientError.h>
#include <common/FileInfo.h>

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtNetwork/QNetworkReply>
#include <QtTest/QtTest>

#include <functional>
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
    // Runs a synchronous operation and records how it ended: a thrown error is the error.
    void runSync(const std::function<void()>& operation)
    {
        try {
            operation();
            ++successes;
        } catch (const ClientError& e) {
            ++errors;
            error = e;
        }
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

// The names in a listing, in its order.
inline QStringList namesOf(const QList<Srv::Cmn::FileInfo>& files)
{
    QStringList names;
    for (const Srv::Cmn::FileInfo& file : files)
        names.append(file.fileName);
    return names;
}

} // namespace SrvTest
