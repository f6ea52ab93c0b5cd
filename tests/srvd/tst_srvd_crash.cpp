// srvd killed with SIGKILL at random moments of a mixed workload, in both layouts, and
// started again on the same data directory each time. After every start, what a client
// was told is there and intact, what was in flight when srvd died is either done whole
// or not at all, and nothing of srvd's own (upload temporaries, areas being removed,
// solvers) outlives the crash.
//
// SRVD_CRASH_SEED (default 27), SRVD_CRASH_ROUNDS (30) and SRVD_CRASH_MAX_UPLOAD (bytes,
// 262144) change the run; bench/srvd-crash.sh runs a long one.

#include "support/SrvdInstance.h"
#include "support/TestHelpers.h"

#include <httplib.h>

#include <QtCore/QDirIterator>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtTest/QtTest>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using SrvTest::md5Hex;

namespace {

// "work" writes a line every 20 ms for two seconds, and leaves a child that does the same.
const char* const kSolver = R"(#!/bin/sh
(i=0; while [ $i -lt 100 ]; do echo "child $i"; i=$((i+1)); sleep 0.02; done) > child.txt &
i=0; while [ $i -lt 100 ]; do echo "line $i"; i=$((i+1)); sleep 0.02; done
)";

// What a file may read as after the round: its digests, "" for absent.
using Outcomes = std::set<std::string>;

// What one process is expected to look like if srvd died right now. work() widens the expectation
// before it sends a request and narrows it once the answer arrives; check() compares it with srvd
// and then reduces it to what was seen.
struct ModelProcess
{
    std::string id;   ///< "single" for the single process
    std::string name;
    // Keyed by path within the process's area. An acknowledged file holds one outcome; a request
    // in flight adds another. With digest A stored and an upload of B unanswered the set is {A,
    // B}, so either whole file passes and a mixture of the two does not.
    std::map<std::string, Outcomes> files;
    bool mayBeGone = false;       ///< a removal was in flight
    std::set<std::string> names;  ///< for the single process: the names its set-up may have left
};

// An unset or empty variable gives the fallback. Text that is not a number reads as 0, because
// that is what toInt() returns on failure.
int envInt(const char* name, int fallback)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? fallback : value.toInt();
}

// One draw per byte, of which the low eight bits are kept, so the same generator state gives the
// same bytes. Content without a pattern means that a cut or mixed file shows up as a different
// digest.
QByteArray randomBytes(std::mt19937& random, size_t size)
{
    QByteArray bytes(static_cast<int>(size), Qt::Uninitialized);
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

std::string digest(const QByteArray& bytes)
{
    return md5Hex(bytes).toStdString();
}

} // namespace

// Each round runs three workers against srvd, kills it, joins the workers, restarts it and checks.
// The model in owned is carried from round to round, so a loss is noticed even if the file or
// process was last touched many rounds earlier.
class TstSrvdCrash : public QObject
{
    Q_OBJECT

private slots:
    void acknowledgedStateSurvivesCrashes();

private:
    void work(int worker, unsigned seed, quint16 port);
    void check(quint16 port);
    // The single process has a fixed path, so its name does not matter here. For the others the
    // path holds both id and name: id "7" with name "p12" gives /processes/7-p12.
    std::string prefixOf(const ModelProcess& process) const
    {
        return process.id == "single" ? "/single" : "/processes/" + process.id + "-" + process.name;
    }

    QString dataDir;
    int maxUpload = 262144;
    std::mutex mutex;
    // The outer vector is sized before the first round. While threads run, a worker changes only
    // its own inner vector, which is why it can hold a reference to an element across a request.
    std::vector<std::vector<ModelProcess>> owned; ///< per worker; worker 0 also owns the single process
    // Raised before a creation is sent and lowered when it is answered. What remains after the
    // join is the number of creations that never got an answer, the upper limit for processes
    // check() may find without knowing them.
    std::atomic<int> creationsInFlight{0};
    std::atomic<bool> stopping{false};
};

void TstSrvdCrash::acknowledgedStateSurvivesCrashes()
{
    const unsigned seed = static_cast<unsigned>(envInt("SRVD_CRASH_SEED", 27));
    const int rounds = envInt("SRVD_CRASH_ROUNDS", 30);
    maxUpload = envInt("SRVD_CRASH_MAX_UPLOAD", 262144);
    qInfo("seed %u, %d rounds, uploads up to %d bytes", seed, rounds, maxUpload);
    // Declared before the service, so it is destroyed after it, and the solver script exists for
    // as long as srvd may want to run it.
    QTemporaryDir scratch;
    const QString solver = scratch.filePath("solver.sh");
    {
        QFile file(solver);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kSolver);
    }
    // Set after the block above has closed the file, so the script is completely written. The
    // execute bit is needed because the solver is configured as the bare script path, with no
    // shell in front.
    QFile::setPermissions(solver, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    SrvdInstance service(QJsonObject{{"solvers", QJsonObject{{"Vorn", QJsonArray{solver}}}}});
    QVERIFY(service.started());
    dataDir = service.dataDir();
    const int workers = 3;
    owned.assign(workers, {});
    std::mt19937 random(seed);
    for (int round = 0; round < rounds; ++round) {
        stopping = false;
        std::vector<std::thread> threads;
        for (int worker = 0; worker < workers; ++worker)
            threads.emplace_back([this, worker, seed, round, port = service.port()] {
                // Gives each worker in each round its own sequence, as long as there are at most
                // 16 workers. Seed 27, round 2, worker 1 gives 27 * 7919 + 33 = 213846. The
                // requests follow from the seed, but how far they get before the kill still
                // depends on timing.
                work(worker, seed * 7919u + static_cast<unsigned>(round * 16 + worker), port);
            });
        // Between 20 and 419 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 400));
        // The kill comes before stopping is set, so that it hits requests under way. The other way
        // round, workers could finish their last request and leave nothing in flight.
        service.crash();
        stopping = true;
        // After the join nobody changes the model any more, so check() sees its final state,
        // including the widened outcomes of requests that were cut off.
        for (std::thread& thread : threads)
            thread.join();
        service.restart();
        QVERIFY2(service.started(), qPrintable(QString("round %1").arg(round)));
        check(service.port());
        // A failing QVERIFY or QCOMPARE inside check() returns only from check(), so the failure
        // has to be looked up here to end the run and report the round and seed.
        if (QTest::currentTestFailed()) {
            qWarning("failed after round %d of seed %u", round, seed);
            return;
        }
        // Unanswered creations have now been either adopted into the model or shown not to have
        // happened. Keeping the count would allow unknown processes in later rounds too.
        creationsInFlight = 0;
    }
}

// One client's share of the workload: its own processes (worker 0 also the single one),
// requests one after the other until srvd is gone.
void TstSrvdCrash::work(int worker, unsigned seed, quint16 port)
{
    std::mt19937 random(seed);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    client.set_read_timeout(10);
    client.set_write_timeout(10);
    static const char* const names[] = {"a.bin", "dir/b.bin", "dir/sub/c.txt", "d.txt"};
    while (!stopping) {
        std::vector<ModelProcess>& mine = owned[static_cast<size_t>(worker)];
        const unsigned op = random() % 11;
        // A worker with no processes must create one first, since everything below picks from
        // mine. Otherwise op 0 creates only while there are fewer than four, and falls through to
        // an upload when there are more.
        if (mine.empty() || (op == 0 && mine.size() < 4)) {
            const bool single = worker == 0 && std::none_of(mine.begin(), mine.end(), [](const ModelProcess& p) {
                                    return p.id == "single";
                                });
            const std::string name = "p" + std::to_string(random() % 1000);
            const std::string body = R"({"type":"Vorn","params":"work","name":")" + name + "\"}";
            if (single) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // Entered before the request, unlike an ordinary process, because its id is
                    // known beforehand. If srvd dies during the set-up, check() already has an
                    // entry to compare with.
                    mine.push_back({"single", name, {}, false, {name}});
                }
                const auto answer = client.Post("/single/param", body, "application/json");
                std::lock_guard<std::mutex> lock(mutex);
                if (!answer || answer->status != 200) {
                    // Without a 200 the set-up may or may not have taken place, so both a missing
                    // single process and one with this name are accepted.
                    mine.back().mayBeGone = true;
                    return;
                }
                continue;
            }
            ++creationsInFlight;
            const auto answer = client.Post("/processes", body, "application/json");
            // Returning here leaves creationsInFlight raised on purpose: the process may exist,
            // but its id was never told to anyone, so it cannot be entered in the model.
            if (!answer)
                return;
            --creationsInFlight;
            const QJsonObject created = QJsonDocument::fromJson(QByteArray::fromStdString(answer->body)).object();
            std::lock_guard<std::mutex> lock(mutex);
            mine.push_back({created.value("id").toString().toStdString(), name, {}, false, {}});
            continue;
        }
        ModelProcess& process = mine[random() % mine.size()];
        const std::string prefix = prefixOf(process);
        if (op == 10 && process.id != "single")
            continue;
        if (op == 10) {
            // A new single process in place of this one (refused while its job runs).
            const std::string name = "p" + std::to_string(random() % 1000);
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The old name stays in the set beside the new one, since a crash during the
                // replacement may leave either process in place.
                process.names.insert(name);
            }
            const auto answer = client.Post("/single/param", R"({"type":"Vorn","params":"work","name":")" + name + "\"}",
                                            "application/json");
            if (!answer)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            // A new name means a new process with an empty area, so the known files are forgotten.
            // A set-up that repeats the current name is modelled as leaving the files alone.
            if (answer->status == 200 && name != process.name) {
                process.name = name;
                process.files.clear();
            }
            process.names = {process.name};
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // emplace() leaves existing entries as they are, so only names not yet tracked start
            // as absent. From here on check() asks for all four, including those never uploaded.
            for (const char* name : names)
                process.files.emplace(name, Outcomes{""});
        }
        if (op <= 4) {
            const std::string name = names[random() % 4];
            // From 0 to maxUpload bytes inclusive. An empty file is still a present file and has a
            // digest, so it is not confused with "" for absent.
            const QByteArray content = randomBytes(random, random() % static_cast<unsigned>(maxUpload + 1));
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Must be entered before the request is sent: if srvd dies after storing the file
                // but before answering, the new content is a legitimate outcome.
                process.files[name].insert(digest(content));
            }
            const auto answer = client.Put((prefix + "/files/" + name).c_str(), content.constData(),
                                           static_cast<size_t>(content.size()), "application/octet-stream");
            if (!answer)
                return;
            // A 200 rules out the earlier content, so from now on only the new digest passes. Any
            // other answer counts as a refusal, and the new digest is withdrawn.
            std::lock_guard<std::mutex> lock(mutex);
            if (answer->status == 200)
                process.files[name] = {digest(content)};
            else
                process.files[name].erase(digest(content));
        } else if (op == 5) {
            const std::string name = names[random() % 4];
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Absence becomes possible as soon as the request is sent. Only a 200 makes it the
                // sole outcome; after any other answer it remains one of those accepted.
                process.files[name].insert("");
            }
            const auto answer = client.Delete((prefix + "/files/" + name).c_str());
            if (!answer)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            if (answer->status == 200)
                process.files[name] = {""};
        } else if (op == 6 || op == 7) {
            // The status is not looked at, because the model does not track jobs: check() expects
            // none to run after a restart and tolerates the solver's output files. A missing
            // answer still ends the worker.
            const auto answer = client.Post((process.id == "single" ? std::string("/single/") : prefix + "/job/").c_str(), "",
                                            "application/json");
            if (!answer)
                return;
        } else if (op == 8) {
            const auto answer = client.Delete((process.id == "single" ? std::string("/single/") : prefix + "/job/").c_str());
            if (!answer)
                return;
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Set before sending, as the process may be removed without the answer getting
                // through. A refusal takes it back below.
                process.mayBeGone = true;
            }
            const auto answer = client.Delete(process.id == "single" ? "/single/param"
                                                                     : ("/processes/" + process.id).c_str());
            if (!answer)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            // A 404 also means the process is not there. The element's index is its distance from
            // the start of the vector; after the erase the reference process must not be used
            // again, and the iteration ends here.
            if (answer->status == 200 || answer->status == 404)
                mine.erase(mine.begin() + (&process - mine.data()));
            else
                process.mayBeGone = false;
        }
    }
}

// Compares what srvd serves with the model, then makes the model what was seen.
void TstSrvdCrash::check(quint16 port)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10);
    // Status 0 stands for no answer at all. Anything but a 200 yields an empty object, whose
    // fields read as empty strings and arrays, so comparisons with an expected value then fail
    // rather than pass unnoticed.
    const auto json = [&](const std::string& path, int* status = nullptr) {
        const auto answer = client.Get(path.c_str());
        if (status)
            *status = answer ? answer->status : 0;
        return answer && answer->status == 200 ? QJsonDocument::fromJson(QByteArray::fromStdString(answer->body)).object()
                                               : QJsonObject();
    };

    // Nothing of srvd's own is left on disk, and no solver runs.
    QDirIterator all(dataDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                     QDirIterator::Subdirectories);
    // The names looked for start with a dot, so the iterator needs QDir::Hidden to see them.
    while (all.hasNext()) {
        const QString name = QFileInfo(all.next()).fileName();
        QVERIFY2(!name.startsWith(".srvd-upload-") && !name.startsWith(".srvd-removed-"), qPrintable(all.filePath()));
    }
    const QString canonical = QFileInfo(dataDir).canonicalFilePath();
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // A solver, or the child it left behind, is recognised by a working directory below the
        // data directory. The kernel reports resolved paths, hence the canonical form, and the
        // added slash keeps a sibling such as /tmp/ab from matching /tmp/a. A link that cannot be
        // read gives an empty string and does not match.
        const QString cwd = QFileInfo("/proc/" + entry + "/cwd").symLinkTarget();
        QVERIFY2(!cwd.startsWith(canonical + "/"), qPrintable("process " + entry + " runs in " + cwd));
    }

    std::set<std::string> listed;
    for (const auto& value : json("/processes").value("processNames").toArray())
        listed.insert(value.toObject().value("id").toString().toStdString());
    std::lock_guard<std::mutex> lock(mutex);
    std::set<std::string> modelled;
    for (std::vector<ModelProcess>& mine : owned) {
        for (auto process = mine.begin(); process != mine.end();) {
            const bool single = process->id == "single";
            int status = 0;
            const QJsonObject info = json(single ? "/single/param" : "/processes/" + process->id, &status);
            // An ordinary process counts as present if it is listed. The single process must also
            // carry a name that some set-up gave it; one with a foreign name counts as missing
            // here, and its status of 200 then fails the comparison with 404 below.
            const bool present = single ? status == 200 && process->names.count(info.value("name").toString().toStdString())
                                        : listed.count(process->id) > 0;
            if (!present) {
                QVERIFY2(process->mayBeGone, ("acknowledged process lost: " + process->id).c_str());
                // The process must be gone by both routes, from the list and when asked for
                // directly; being visible in only one of them would be a half-done removal.
                QCOMPARE(status, 404);
                process = mine.erase(process);
                continue;
            }
            modelled.insert(process->id);
            if (single && info.value("name").toString().toStdString() != process->name) {
                // Replaced by a set-up in flight: a new process with an empty area.
                process->name = info.value("name").toString().toStdString();
                for (auto& file : process->files)
                    file.second = {""};
            }
            QCOMPARE(info.value("name").toString().toStdString(), process->name);
            const std::string prefix = prefixOf(*process);
            const QJsonObject job = json(single ? "/single/" : prefix + "/job/");
            QCOMPARE(job.value("runningStatus").toString(), QString("NotRunning"));
            std::set<std::string> files;
            for (const auto& value : json(prefix + "/files/").value("files").toArray())
                files.insert(value.toObject().value("fileName").toString().toStdString());
            // Catches files no request created. Only the solver's own outputs are exempt, and
            // their content is not compared, since a killed job may have written any part of them.
            for (const std::string& file : files) {
                const bool ownOutput = file == "stdout.txt" || file == "stderr.txt" || file == "child.txt";
                QVERIFY2(ownOutput || process->files.count(file), ("unexpected file " + prefix + "/" + file).c_str());
            }
            for (auto& [name, outcomes] : process->files) {
                const auto answer = client.Get((prefix + "/files/" + name).c_str());
                QVERIFY(answer);
                const std::string seen = answer->status == 200 ? digest(QByteArray::fromStdString(answer->body)) : "";
                QVERIFY2(answer->status == 200 || answer->status == 404, std::to_string(answer->status).c_str());
                // The listing and the download must agree on whether the file exists.
                QCOMPARE(answer->status == 200, files.count(name) > 0);
                QVERIFY2(outcomes.count(seen), ("file " + prefix + "/" + name + " reads " + (seen.empty() ? "absent" : seen)
                                                + ", which no request gave it")
                                                   .c_str());
                // Whichever outcome happened is now settled. With {A, B} expected and B seen,
                // going back to A after a later crash would be a loss.
                outcomes = {seen};
            }
            process->mayBeGone = false;
            process->names = {process->name};
            ++process;
        }
    }
    // A process nobody was told of comes only from a creation in flight, and whole.
    int unknown = 0;
    // Looks for the opposite error: processes that srvd lists but the model does not have. Such a
    // process must answer under its own id and have an empty area, as no client could have
    // uploaded to it.
    for (const std::string& id : listed) {
        if (modelled.count(id))
            continue;
        ++unknown;
        const QJsonObject info = json("/processes/" + id);
        QCOMPARE(info.value("id").toString().toStdString(), id);
        const std::string prefix = "/processes/" + id + "-" + info.value("name").toString().toStdString();
        QCOMPARE(json(prefix + "/files/").value("files").toArray(), QJsonArray());
        // Adopted by worker 1, so later rounds use it and expect it to survive like any
        // acknowledged process. Worker 1 may then own more than four, which only stops it from
        // creating more until some are removed.
        owned[1].push_back({id, info.value("name").toString().toStdString(), {}, false, {}});
    }
    QVERIFY2(unknown <= creationsInFlight, ("unknown processes: " + std::to_string(unknown)).c_str());
}

QTEST_GUILESS_MAIN(TstSrvdCrash)
#include "tst_srvd_crash.moc"
