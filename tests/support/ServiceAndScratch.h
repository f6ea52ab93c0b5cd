#pragma once

// A fresh test service and an empty local directory for each test function. A test
// class derives from it beside QObject and calls startFresh() from init() and
// stopAndRemove() from cleanup(): a service of its own per test, since hanging answers
// hold the service's threads until it stops.

#include "support/TestService.h"

#include <client/FileTransferClient.h>

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

namespace SrvTest {

class ServiceAndScratch
{
protected:
    void startFresh()
    {
        service = std::make_unique<TestService>();
        scratch = std::make_unique<QTemporaryDir>();
        QVERIFY(scratch->isValid());
        localDir = scratch->path() + QStringLiteral("/");
    }

    void stopAndRemove()
    {
        service.reset();
        scratch.reset();
    }

    /// A client of process "1" named "p", without credentials, with localDir as its
    /// local directory.
    std::unique_ptr<Srv::Cli::FileTransferClient> files() const
    {
        return std::make_unique<Srv::Cli::FileTransferClient>(service->address(), QStringLiteral("1"),
                                                              QStringLiteral("p"), localDir, QString(), QString());
    }

    std::unique_ptr<TestService> service;
    QString localDir; ///< the scratch directory, with a trailing slash

private:
    std::unique_ptr<QTemporaryDir> scratch;
};

} // namespace SrvTest
