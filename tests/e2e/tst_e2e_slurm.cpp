// srvd with the Slurm runner in front of a throwaway single-node cluster: whole
// computations through the library and through srvctl in both layouts, stopping,
// removal of pending and running jobs, a job the scheduler has forgotten, and a
// scheduler that does not answer. Skipped only when Slurm cannot start on this machine.

#include "E2eService.h"
#include "Srvctl.h"

#include "support/FileTestHelpers.h"
#include "support/HardArguments.h"

#include <client/ClientV2.h>
#include <client/FileTransferClient.h>
#include <client/GeneralClient.h>
#include <client/ProcessControlClient.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtTest/QtTest>

#include <signal.h>

#include <functional>
#include <memory>

using namespace E2e;
using Srv::Cli::BaseAddress;
using Srv::Cli::ClientError;
using Srv::Cli::RemoteProcessConfiguration;
using Srv::Cmn::RemoteJobStatus;
using SrvTest::namesOf;
using SrvTest::Outcome;

namespace {

const int kPollIntervalMs = 200;

// The cluster of tests/e2e/slurm-cluster.sh, in a temporary directory of its own.
class SlurmCluster
{
public:
    /// Starts the cluster and points this process (and so every srvd it starts) at it;
    /// returns why it could not start, or an empty text.
    QString start()
    {
        QProcess script;
        script.setProcessChannelMode(QProcess::MergedChannels);
        script.start(QStringLiteral("sh"), {QStringLiteral(SLURM_CLUSTER_SCRIPT), QStringLiteral("start"), dir.path(),
                                            QString::number(QCoreApplication::applicationPid())});
        if (!script.waitForFinished(60000)) {
            script.kill();
            script.waitForFinished();
            return QStringLiteral("Slurm cannot start: the cluster script did not finish");
        }
        const QString output = QString::fromLocal8Bit(script.readAll()).trimmed();
        if (script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0)
            return output.isEmpty() ? QStringLiteral("Slurm cannot start") : output;
        qputenv("SLURM_CONF", QFile::encodeName(dir.filePath("slurm.conf")));
        running = true;
        return {};
    }

    void stop()
    {
        if (!running)
            return;
        running = false;
        QProcess::execute(QStringLiteral("sh"), {QStringLiteral(SLURM_CLUSTER_SCRIPT), QStringLiteral("stop"), dir.path()});
    }

    pid_t controllerPid() const
    {
        QFile file(dir.filePath("slurmctld.pid"));
        return file.open(QIODevice::ReadOnly) ? static_cast<pid_t>(file.readAll().trimmed().toLong()) : 0;
    }

    /// Puts the running job \a jobId back into the queue, and waits until it is pending
    /// there: false when the scheduler refuses.
    bool requeue(qint64 jobId) const
    {
        if (QProcess::execute(QStringLiteral("scontrol"), {"requeue", QString::number(jobId)}) != 0)
            return false;
        QDeadlineTimer deadline(20000);
        while (stateOf(jobId) != "PENDING" && !deadline.hasExpired())
            QTest::qWait(50);
        return stateOf(jobId) == "PENDING";
    }

    /// Lets the requeued job \a jobId start again at once; the scheduler would hold it
    /// back for two minutes.
    bool release(qint64 jobId) const
    {
        // slurmd refuses to launch a job again within the second in which it was killed
        // (its launch credential counts as revoked: "Job N already killed, do not launch
        // batch job"), and the requeue has just killed it.
        QTest::qWait(1100);
        return QProcess::execute(QStringLiteral("scontrol"),
                                 {"update", "JobId=" + QString::number(jobId), "StartTime=now"})
            == 0;
    }

    /// The state the scheduler reports for \a jobId; empty once it has forgotten the job.
    QString stateOf(qint64 jobId) const
    {
        QProcess squeue;
        squeue.start(QStringLiteral("squeue"), {"-h", "-t", "all", "-j", QString::number(jobId), "-o", "%T"});
        squeue.waitForFinished(20000);
        return QString::fromLatin1(squeue.readAllStandardOutput()).trimmed();
    }

private:
    QTemporaryDir dir;
    bool running = false;
};

QJsonObject slurmConfig(const QJsonArray& sbatchOptions = {})
{
    QJsonObject config = serviceConfig();
    config.remove(QStringLiteral("users"));
    config[QStringLiteral("solvers")] =
        QJsonObject{{"Vorn", QJsonArray{QStringLiteral(SRVD_DEMO_DIR "/solver.sh"), "--kind", "Vorn"}},
                    {"Quilex", QJsonArray{QStringLiteral(SLOW_SOLVER)}}};
    config[QStringLiteral("runner")] = QStringLiteral("slurm");
    config[QStringLiteral("slurm")] = QJsonObject{{"pollIntervalMs", kPollIntervalMs},
                                                  {"commandTimeoutMs", 2000},
                                                  {"timeLimit", "10"},
                                                  {"sbatchOptions", sbatchOptions}};
    return config;
}

// One process in either layout, driven through the library's clients.
class Computation
{
public:
    Computation(const SrvdInstance& srvd, bool single, const QString& localDir)
        : srvd_(srvd)
        , single_(single)
        , address_(QStringLiteral("127.0.0.1"), srvd.port(), single ? kSingleBase : kProcessBase, false)
        , localDir_(localDir)
    {
        if (single)
            client_ = std::make_unique<Srv::Cli::ClientV2>(address_, localDir);
        else
            general_ = std::make_unique<Srv::Cli::GeneralClient>(address_, QString(), QString());
    }

    void create(RemoteProcessConfiguration::e_Solver solver)
    {
        const RemoteProcessConfiguration config(solver, "s", "1.0", "-n 1");
        if (single_) {
            client_->initProcess(QStringLiteral("slurm run"), config);
            return;
        }
        id_ = general_->createProcess(QStringLiteral("slurm run"), config);
        job_ = std::make_unique<Srv::Cli::ProcessControlClient>(address_, id_, QStringLiteral("slurm run"), QString(),
                                                                QString());
        files_ = std::make_unique<Srv::Cli::FileTransferClient>(address_, id_, QStringLiteral("slurm run"), localDir_,
                                                                QString(), QString());
    }

    bool upload(const QString& name)
    {
        Outcome outcome;
        if (single_)
            client_->uploadFile(name, outcome.onSuccess(), outcome.onError());
        else
            files_->uploadFile(name, outcome.onSuccess(), outcome.onError());
        outcome.wait();
        return outcome.successes == 1;
    }

    QByteArray read(const QString& name)
    {
        return single_ ? client_->downloadFileNoWriteSync(name) : files_->downloadFileNoWriteSync(name);
    }

    void start() { single_ ? client_->startJob() : job_->startJob(); }
    void stop(bool force) { single_ ? client_->stopJob(force) : job_->stopJob(force); }
    RemoteJobStatus status() { return single_ ? client_->getJobStatus(false) : job_->getJobStatus(false); }
    QStringList files() { return namesOf(single_ ? client_->getRemoteFileList() : files_->getRemoteFileList()); }
    void remove() { single_ ? client_->eraseProcess() : general_->removeProcess(id_); }

    /// Polls until \a done holds for the status (or 30 s pass); returns the last status.
    RemoteJobStatus waitFor(const std::function<bool(const RemoteJobStatus&)>& done)
    {
        RemoteJobStatus last = status();
        QDeadlineTimer deadline(30000);
        while (!done(last) && !deadline.hasExpired()) {
            SrvTest::spinFor(50);
            last = status();
        }
        return last;
    }
    RemoteJobStatus waitForEnd()
    {
        return waitFor([](const RemoteJobStatus& s) { return s.runningStatus != RemoteJobStatus::Running; });
    }
    /// Until the solver runs: the scheduler says so and the solver has written running.txt.
    bool waitUntilSolverRuns()
    {
        waitFor([this](const RemoteJobStatus& s) {
            return s.procState.value("state").toString() == "RUNNING" && files().contains("running.txt");
        });
        return files().contains("running.txt");
    }

    QString area() const { return srvd_.dataDir() + (single_ ? QStringLiteral("/single") : "/processes/" + id_); }
    /// The job resource.
    QString url() const
    {
        const QString path = single_ ? kSingleBase + "/" : kProcessBase + "/processes/" + id_ + "-slurm%20run/job/";
        return srvd_.url(path);
    }

private:
    const SrvdInstance& srvd_;
    bool single_;
    BaseAddress address_;
    QString localDir_;
    QString id_;
    std::unique_ptr<Srv::Cli::ClientV2> client_;
    std::unique_ptr<Srv::Cli::GeneralClient> general_;
    std::unique_ptr<Srv::Cli::ProcessControlClient> job_;
    std::unique_ptr<Srv::Cli::FileTransferClient> files_;
};

qint64 jobIdOf(const RemoteJobStatus& status)
{
    return status.procState.value("jobId").toVariant().toLongLong();
}

struct Reply
{
    int status = 0;
    QByteArray body;
};

Reply get(const QString& url)
{
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Reply result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    reply->deleteLater();
    return result;
}

Reply post(const QString& url, const QByteArray& body)
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = manager.post(request, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Reply result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    reply->deleteLater();
    return result;
}

// A solver for the tests of what reaches a job: "args ..." writes its arguments to
// args.bin, each ended by a NUL byte; "plant KIND TARGET NAME" writes a line to stdout
// and stderr and then, the first time only, leaves NAME as a link (KIND "symbolic" or
// "hard") to TARGET.
const char* const kProbeSolver = R"(#!/bin/sh
case "$1" in
  args) shift; printf '%s\0' "$@" > args.bin ;;
  plant) echo out; echo err >&2
         if [ ! -e planted ]; then
             : > planted
             if [ "$2" = hard ]; then ln -f "$3" "$4"; else ln -sf "$3" "$4"; fi
         fi ;;
esac
)";

// A process of the process-oriented layout created and run over the wire; its job's
// final status, or an empty object when it did not end in time.
struct RawProcess
{
    const SrvdInstance& srvd;
    QString id;

    RawProcess(const SrvdInstance& service, const QString& type, const QString& params)
        : srvd(service)
    {
        const QJsonObject body{{"name", "p"}, {"type", type}, {"params", params}};
        const Reply created = post(srvd.url(kProcessBase + "/processes"), QJsonDocument(body).toJson());
        id = QJsonDocument::fromJson(created.body).object().value("id").toString();
    }
    QString area() const { return srvd.dataDir() + "/processes/" + id; }
    QString job() const { return srvd.url(kProcessBase + "/processes/" + id + "-p/job/"); }
    Reply start() const { return post(job(), QByteArray()); }
    QJsonObject waitForEnd() const
    {
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            const QJsonObject status = QJsonDocument::fromJson(get(job()).body).object();
            if (status.value("runningStatus").toString() == "NotRunning")
                return status;
            QTest::qWait(100);
        }
        return {};
    }
};

// Rows for both layouts, each with the two cases of a test.
void addLayoutRows(const char* first, const char* second)
{
    for (const bool single : {false, true}) {
        for (const bool firstCase : {true, false}) {
            const QByteArray name = QByteArray(single ? "single: " : "processes: ") + (firstCase ? first : second);
            QTest::newRow(name.constData()) << single << firstCase;
        }
    }
}

} // namespace

class TestE2eSlurm : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void computation_data();
    void computation();
    void srvctlRun_data();
    void srvctlRun();
    void stop_data();
    void stop();
    void removal_data();
    void removal();
    void forgottenJobKeepsItsOutcome();
    void jobIsFoundAgainAfterARestart_data();
    void jobIsFoundAgainAfterARestart();
    void schedulerNotAnswering();
    void argumentsReachTheSolverUnchanged_data();
    void argumentsReachTheSolverUnchanged();
    void plantedLinksAreNotFollowed_data();
    void plantedLinksAreNotFollowed();
    void requeuedJobRunsAgain_data();
    void requeuedJobRunsAgain();

private:
    SlurmCluster cluster;
    QTemporaryDir scratch;
};

void TestE2eSlurm::initTestCase()
{
    const QString failure = cluster.start();
    if (!failure.isEmpty())
        QSKIP(qPrintable(failure));
}

void TestE2eSlurm::cleanupTestCase()
{
    cluster.stop();
}

void TestE2eSlurm::computation_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<bool>("succeeds");
    addLayoutRows("results downloaded", "exit status 3");
}

void TestE2eSlurm::computation()
{
    QFETCH(bool, single);
    QFETCH(bool, succeeds);

    SrvdInstance srvd(slurmConfig());
    QVERIFY(srvd.started());
    QTemporaryDir local;
    SrvTest::writeFile(local.filePath("input.txt"), kInput);
    Computation run(srvd, single, local.path() + "/");
    run.create(RemoteProcessConfiguration::Vorn);
    // Without its input the demo solver fails with exit status 3.
    if (succeeds)
        QVERIFY(run.upload("input.txt"));
    run.start();
    const RemoteJobStatus status = run.waitForEnd();
    QCOMPARE(status.runningStatus, RemoteJobStatus::NotRunning);
    QVERIFY(jobIdOf(status) > 0);
    if (succeeds) {
        QCOMPARE(status.errorStatus, RemoteJobStatus::NoError);
        QCOMPARE(status.procState.value("state").toString(), QStringLiteral("COMPLETED"));
        QCOMPARE(status.procState.value("exitCode").toInt(), 0);
        QCOMPARE(run.files(), (QStringList{"input.txt", "results/out.txt", "stderr.txt", "stdout.txt"}));
        QCOMPARE(run.read("results/out.txt"), expectedOutput("Vorn", "-n 1"));
        QCOMPARE(run.read("stdout.txt"), QByteArray("solver: wrote results/out.txt\n"));
    } else {
        QCOMPARE(status.errorStatus, RemoteJobStatus::JobError);
        QCOMPARE(status.errorStatusText, QStringLiteral("FAILED: exit status 3"));
        QCOMPARE(status.procState.value("state").toString(), QStringLiteral("FAILED"));
        QCOMPARE(status.procState.value("exitCode").toInt(), 3);
        QCOMPARE(run.read("stderr.txt"), QByteArray("solver: input.txt is missing\n"));
    }
    run.remove();
    QVERIFY(SrvTest::entriesUnder(run.area()).isEmpty());
}

void TestE2eSlurm::srvctlRun_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<bool>("succeeds");
    addLayoutRows("results downloaded", "exit status 3");
}

void TestE2eSlurm::srvctlRun()
{
    QFETCH(bool, single);
    QFETCH(bool, succeeds);

    SrvdInstance srvd(slurmConfig());
    QVERIFY(srvd.started());
    QTemporaryDir work;
    const QString input = work.filePath(succeeds ? "in/input.txt" : "in/other.txt");
    SrvTest::writeFile(input, kInput);
    QStringList arguments{"--url", srvd.url(single ? kSingleBase : kProcessBase)};
    if (single)
        arguments << "--single";
    arguments << "run" << "--solver" << "Vorn" << "--params" << "-n 2" << "--input" << input << "--output"
              << work.filePath("out") << "--timeout" << "60";
    const SrvTest::ProgramRun result = srvctl(arguments, 60000);
    const QByteArray described = describe(result);
    QVERIFY2(result.out.endsWith("removed the process\n"), described.constData());
    if (succeeds) {
        QVERIFY2(result.exitCode == 0, described.constData());
        QVERIFY2(result.out.contains("job ended: NoError\n"), described.constData());
        QCOMPARE(SrvTest::readFile(work.filePath("out/results/out.txt")), expectedOutput("Vorn", "-n 2"));
    } else {
        QVERIFY2(result.exitCode == 1, described.constData());
        QVERIFY2(result.out.contains("job ended: FAILED: exit status 3\n"), described.constData());
        QCOMPARE(result.err, QByteArray("error: the job failed: FAILED: exit status 3\n"));
        QCOMPARE(SrvTest::readFile(work.filePath("out/stderr.txt")), QByteArray("solver: input.txt is missing\n"));
    }
    QVERIFY(SrvTest::entriesUnder(srvd.dataDir() + (single ? "/single" : "/processes")).isEmpty());
}

void TestE2eSlurm::stop_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<bool>("gently");
    addLayoutRows("gently", "with force");
}

void TestE2eSlurm::stop()
{
    QFETCH(bool, single);
    QFETCH(bool, gently);

    SrvdInstance srvd(slurmConfig());
    QVERIFY(srvd.started());
    Computation run(srvd, single, QString());
    run.create(RemoteProcessConfiguration::Quilex);
    run.start();
    QVERIFY(run.waitUntilSolverRuns());
    run.stop(!gently);
    const RemoteJobStatus status = run.waitForEnd();
    QCOMPARE(status.runningStatus, RemoteJobStatus::NotRunning);
    QCOMPARE(status.errorStatus, RemoteJobStatus::JobError);
    if (gently) {
        // SIGTERM first: the solver had the chance to end by itself.
        QCOMPARE(status.procState.value("state").toString(), QStringLiteral("CANCELLED"));
        QVERIFY2(status.errorStatusText.startsWith("CANCELLED: "), qPrintable(status.errorStatusText));
        QCOMPARE(run.read("stopped.txt"), QByteArray("stopped gently\n"));
    } else {
        QCOMPARE(status.errorStatusText, status.procState.value("state").toString() + ": killed by signal 9");
        QVERIFY(!run.files().contains("stopped.txt"));
    }
    run.remove();
}

void TestE2eSlurm::removal_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<bool>("pending");
    addLayoutRows("pending", "running");
}

void TestE2eSlurm::removal()
{
    QFETCH(bool, single);
    QFETCH(bool, pending);

    // A held job stays pending until it is released, which never happens here.
    SrvdInstance srvd(slurmConfig(pending ? QJsonArray{"--hold"} : QJsonArray{}));
    QVERIFY(srvd.started());
    Computation run(srvd, single, QString());
    run.create(RemoteProcessConfiguration::Quilex);
    run.start();
    RemoteJobStatus status;
    if (pending) {
        // Through several polls, the waiting job reads as running, never as finished.
        SrvTest::spinFor(3 * kPollIntervalMs);
        status = run.status();
        QCOMPARE(status.runningStatus, RemoteJobStatus::Running);
        QCOMPARE(status.procState.value("state").toString(), QStringLiteral("PENDING"));
        QCOMPARE(cluster.stateOf(jobIdOf(status)), QStringLiteral("PENDING"));
    } else {
        QVERIFY(run.waitUntilSolverRuns());
        status = run.status();
    }
    run.remove();
    const QString state = cluster.stateOf(jobIdOf(status));
    QVERIFY2(state == "CANCELLED" || state == "FAILED", qPrintable(state));
    QVERIFY(SrvTest::entriesUnder(run.area()).isEmpty());
}

// The scheduler drops a finished job after MinJobAge (2 s here); what srvd saw stays.
void TestE2eSlurm::forgottenJobKeepsItsOutcome()
{
    SrvdInstance srvd(slurmConfig());
    QVERIFY(srvd.started());
    QTemporaryDir local;
    SrvTest::writeFile(local.filePath("input.txt"), kInput);
    Computation good(srvd, false, local.path() + "/");
    Computation bad(srvd, false, local.path() + "/");
    good.create(RemoteProcessConfiguration::Vorn);
    bad.create(RemoteProcessConfiguration::Vorn);
    QVERIFY(good.upload("input.txt"));
    good.start();
    bad.start();
    const qint64 goodId = jobIdOf(good.status());
    const qint64 badId = jobIdOf(bad.status());
    QDeadlineTimer deadline(60000);
    while ((!cluster.stateOf(goodId).isEmpty() || !cluster.stateOf(badId).isEmpty()) && !deadline.hasExpired())
        QTest::qWait(250);
    QVERIFY2(cluster.stateOf(goodId).isEmpty() && cluster.stateOf(badId).isEmpty(), "the scheduler still knows the jobs");

    const RemoteJobStatus goodStatus = good.status();
    QCOMPARE(goodStatus.runningStatus, RemoteJobStatus::NotRunning);
    QCOMPARE(goodStatus.errorStatus, RemoteJobStatus::NoError);
    QCOMPARE(goodStatus.procState.value("state").toString(), QStringLiteral("COMPLETED"));
    const RemoteJobStatus badStatus = bad.status();
    QCOMPARE(badStatus.runningStatus, RemoteJobStatus::NotRunning);
    QCOMPARE(badStatus.errorStatusText, QStringLiteral("FAILED: exit status 3"));
    good.remove();
    bad.remove();
}

void TestE2eSlurm::jobIsFoundAgainAfterARestart_data()
{
    QTest::addColumn<bool>("single");
    QTest::addColumn<bool>("crash");
    addLayoutRows("SIGTERM", "SIGKILL");
}

// The job is the cluster's: srvd stopping, or dying, leaves it running, and the next
// srvd reads it again by its id until it ends, and keeps its outcome.
void TestE2eSlurm::jobIsFoundAgainAfterARestart()
{
    QFETCH(bool, single);
    QFETCH(bool, crash);
    SrvdInstance srvd(slurmConfig());
    QVERIFY(srvd.started());
    Computation run(srvd, single, QString());
    run.create(RemoteProcessConfiguration::Quilex);
    run.start();
    QVERIFY(run.waitUntilSolverRuns());
    const qint64 jobId = jobIdOf(run.status());
    if (crash)
        srvd.crash();
    srvd.restart();
    QVERIFY(srvd.started());
    QCOMPARE(cluster.stateOf(jobId), QStringLiteral("RUNNING"));
    const auto statusNow = [&] { return QJsonDocument::fromJson(get(run.url()).body).object(); };
    QJsonObject status = statusNow();
    QCOMPARE(status.value("runningStatus").toString(), QStringLiteral("Running"));
    QCOMPARE(status.value("ProcState").toObject().value("jobId").toVariant().toLongLong(), jobId);

    QProcess::execute(QStringLiteral("scancel"), {QString::number(jobId)});
    QDeadlineTimer deadline(30000);
    while (status.value("runningStatus").toString() == "Running" && !deadline.hasExpired()) {
        QTest::qWait(100);
        status = statusNow();
    }
    QCOMPARE(status.value("runningStatus").toString(), QStringLiteral("NotRunning"));
    QVERIFY2(status.value("errorStatus").toString().startsWith("CANCELLED"), qPrintable(status.value("errorStatus").toString()));
    srvd.restart();
    QVERIFY(srvd.started());
    QCOMPARE(statusNow(), status);
}

// A controller that has stopped answering: the status request fails with a clear text,
// the file area stays as it is, a start fails, and everything recovers once it answers.
void TestE2eSlurm::schedulerNotAnswering()
{
    SrvdInstance srvd(slurmConfig());
    QVERIFY(srvd.started());
    Computation run(srvd, false, QString());
    run.create(RemoteProcessConfiguration::Quilex);
    run.start();
    QVERIFY(run.waitUntilSolverRuns());
    const QStringList files = run.files();

    const pid_t controller = cluster.controllerPid();
    QVERIFY(controller > 0);
    QCOMPARE(::kill(controller, SIGSTOP), 0);
    struct Resume
    {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{controller};

    const RemoteJobStatus failed =
        run.waitFor([](const RemoteJobStatus& s) { return s.errorStatus == RemoteJobStatus::RequestFailed; });
    QCOMPARE(failed.errorStatus, RemoteJobStatus::RequestFailed);
    const Reply reply = get(run.url());
    QCOMPARE(reply.status, 503);
    QVERIFY2(reply.body.startsWith("cannot read the state of Slurm job ") && reply.body.contains("squeue"),
             reply.body.constData());
    QCOMPARE(run.files(), files);
    QVERIFY(QFileInfo::exists(run.area() + "/running.txt"));

    // The demo solver, should this submission still reach the scheduler later, ends at once.
    Computation other(srvd, false, QString());
    other.create(RemoteProcessConfiguration::Vorn);
    try {
        other.start();
        QFAIL("a job started without an answering scheduler");
    } catch (const ClientError& error) {
        QCOMPARE(error.message(), QStringLiteral("500"));
        QVERIFY2(error.description().startsWith("cannot submit the job to Slurm: sbatch"),
                 qPrintable(error.description()));
    }

    ::kill(controller, SIGCONT);
    const RemoteJobStatus again =
        run.waitFor([](const RemoteJobStatus& s) { return s.errorStatus != RemoteJobStatus::RequestFailed; });
    QCOMPARE(again.runningStatus, RemoteJobStatus::Running);
    QCOMPARE(again.procState.value("state").toString(), QStringLiteral("RUNNING"));
    run.remove();
    const QString state = cluster.stateOf(jobIdOf(again));
    QVERIFY2(state == "CANCELLED" || state == "FAILED", qPrintable(state));
    other.remove();
}

void TestE2eSlurm::argumentsReachTheSolverUnchanged_data()
{
    QTest::addColumn<QByteArrayList>("arguments");
    for (const auto& [name, arguments] : SrvTest::hardArguments())
        QTest::newRow(name) << arguments;
}

// The configured command line (which may hold any bytes) and the process's parameters
// reach the solver byte for byte, as through the local runner.
void TestE2eSlurm::argumentsReachTheSolverUnchanged()
{
    QFETCH(QByteArrayList, arguments);
    const QString solver = scratch.filePath("probe-solver.sh");
    SrvTest::writeFile(solver, kProbeSolver);
    QFile::setPermissions(solver, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QJsonArray command{solver, "args"};
    for (const QByteArray& argument : arguments)
        command.append(QString::fromUtf8(argument));
    QJsonObject config = slurmConfig();
    config["solvers"] = QJsonObject{{"Vorn", command}};
    SrvdInstance srvd(config);
    QVERIFY(srvd.started());

    const RawProcess process(srvd, "Vorn", "a : b : -x --y=1");
    QVERIFY(!process.id.isEmpty());
    QCOMPARE(process.start().status, 200);
    QCOMPARE(process.waitForEnd().value("errorStatus").toString(), QString("NoError"));
    QByteArray expected;
    // What the configuration holds reaches srvd as UTF-8 text.
    for (const QByteArray& argument : arguments)
        expected += QString::fromUtf8(argument).toUtf8() + '\0';
    for (const char* param : {"a", ":", "b", ":", "-x", "--y=1"})
        expected += QByteArray(param) + '\0';
    QCOMPARE(SrvTest::readFile(process.area() + "/args.bin"), expected);
}

void TestE2eSlurm::plantedLinksAreNotFollowed_data()
{
    QTest::addColumn<QString>("name");   ///< what the solver replaces
    QTest::addColumn<QString>("kind");   ///< "symbolic" or "hard"
    QTest::addColumn<QString>("target"); ///< "outside": a file outside the area; "script": srvd's batch script
    QTest::newRow("stdout.txt, symbolic link to a file outside") << "stdout.txt" << "symbolic" << "outside";
    QTest::newRow("stdout.txt, hard link to a file outside") << "stdout.txt" << "hard" << "outside";
    QTest::newRow("stderr.txt, symbolic link to the batch script") << "stderr.txt" << "symbolic" << "script";
    QTest::newRow("stderr.txt, hard link to the batch script") << "stderr.txt" << "hard" << "script";
}

// A solver that leaves its output file as a link: the next run writes its output into
// the area, and neither the file outside nor srvd's batch script changes.
void TestE2eSlurm::plantedLinksAreNotFollowed()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, target);
    const QString solver = scratch.filePath("probe-solver.sh");
    SrvTest::writeFile(solver, kProbeSolver);
    QFile::setPermissions(solver, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QJsonObject config = slurmConfig();
    config["solvers"] = QJsonObject{{"Vorn", QJsonArray{solver}}};
    SrvdInstance srvd(config);
    QVERIFY(srvd.started());
    const QString outside = scratch.filePath("outside.txt");
    SrvTest::writeFile(outside, "outside\n");
    const QString script = srvd.dataDir() + "/slurm/job.sh";
    const QByteArray scriptText = SrvTest::readFile(script);
    QVERIFY(!scriptText.isEmpty());
    const QString victim = target == "outside" ? outside : script;
    const QByteArray victimText = SrvTest::readFile(victim);

    const RawProcess process(srvd, "Vorn", "plant " + kind + " " + victim + " " + name);
    for (int run = 0; run < 2; ++run) {
        QCOMPARE(process.start().status, 200);
        QCOMPARE(process.waitForEnd().value("errorStatus").toString(), QString("NoError"));
    }
    QCOMPARE(SrvTest::readFile(victim), victimText);
    QCOMPARE(SrvTest::readFile(script), scriptText);
    // The second run's output is where it belongs, in files of the area's own.
    QVERIFY(!QFileInfo(process.area() + "/" + name).isSymLink());
    QCOMPARE(SrvTest::readFile(process.area() + "/stdout.txt"), QByteArray("out\n"));
    QCOMPARE(SrvTest::readFile(process.area() + "/stderr.txt"), QByteArray("err\n"));
    // Jobs still start: another process runs on the same batch script.
    const RawProcess next(srvd, "Vorn", "args x");
    QCOMPARE(next.start().status, 200);
    QCOMPARE(next.waitForEnd().value("errorStatus").toString(), QString("NoError"));
    QCOMPARE(SrvTest::readFile(next.area() + "/args.bin"), QByteArray("x\0", 2));
    // Nothing of the ended jobs is left in the private directory but the script.
    QTRY_COMPARE(QDir(srvd.dataDir() + "/slurm").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"job.sh"});
}

void TestE2eSlurm::requeuedJobRunsAgain_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("srvd running throughout") << false;
    QTest::newRow("srvd restarted while the job waits") << true;
}

// A job that the scheduler puts back into the queue runs again under the same id: srvd
// reads it as running all the while, and the second run has its command and its output
// files as the first had.
void TestE2eSlurm::requeuedJobRunsAgain()
{
    QFETCH(bool, restart);
    // The first run stays until it is requeued, the second ends at once.
    const QString solver = scratch.filePath("requeued-solver.sh");
    SrvTest::writeFile(solver, "#!/bin/sh\n"
                               "echo \"run ${SLURM_RESTART_COUNT:-0}\"\n"
                               "if [ \"${SLURM_RESTART_COUNT:-0}\" = 0 ]; then\n"
                               "    echo running > running.txt\n"
                               "    sleep 300 &\n"
                               "    wait\n"
                               "fi\n");
    QFile::setPermissions(solver, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QJsonObject config = slurmConfig();
    config["solvers"] = QJsonObject{{"Quilex", QJsonArray{solver}}};
    SrvdInstance srvd(config);
    QVERIFY(srvd.started());
    Computation run(srvd, false, QString());
    run.create(RemoteProcessConfiguration::Quilex);
    run.start();
    QVERIFY(run.waitUntilSolverRuns());
    const qint64 jobId = jobIdOf(run.status());
    const QString submissions = srvd.dataDir() + "/slurm";
    const auto submissionFiles = [&] {
        return QDir(submissions).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    };
    QCOMPARE(submissionFiles().size(), 2);

    QVERIFY(cluster.requeue(jobId));
    if (restart) {
        srvd.crash();
        srvd.restart();
        QVERIFY(srvd.started());
    }
    // Read over the wire: the library's client does not outlive a restart of srvd.
    const auto statusNow = [&] { return QJsonDocument::fromJson(get(run.url()).body).object(); };
    const auto stateOf = [](const QJsonObject& status) {
        return status.value("ProcState").toObject().value("state").toString();
    };
    QJsonObject status = statusNow();
    QDeadlineTimer deadline(30000);
    while (stateOf(status) != "PENDING" && !deadline.hasExpired()) {
        QTest::qWait(50);
        status = statusNow();
    }
    QCOMPARE(status.value("runningStatus").toString(), QStringLiteral("Running"));
    QCOMPARE(stateOf(status), QStringLiteral("PENDING"));
    QVERIFY(cluster.release(jobId));
    // Through the requeue and the second run the job reads as running, never as ended.
    while (status.value("runningStatus").toString() == "Running" && !deadline.hasExpired()) {
        QTest::qWait(50);
        status = statusNow();
    }
    QCOMPARE(status.value("runningStatus").toString(), QStringLiteral("NotRunning"));
    QCOMPARE(status.value("errorStatus").toString(), QStringLiteral("NoError"));
    QCOMPARE(stateOf(status), QStringLiteral("COMPLETED"));
    QCOMPARE(status.value("ProcState").toObject().value("jobId").toVariant().toLongLong(), jobId);
    QCOMPARE(SrvTest::readFile(run.area() + "/stdout.txt"), QByteArray("run 1\n"));
    QCOMPARE(SrvTest::readFile(run.area() + "/stderr.txt"), QByteArray());
    QTRY_COMPARE(submissionFiles(), QStringList{"job.sh"});
}

QTEST_GUILESS_MAIN(TestE2eSlurm)
#include "tst_e2e_slurm.moc"
