#pragma once

#include "ServiceAccess.h"
#include "TransferPanel.h"

#include <client/ClientError.h>
#include <common/RemoteJobStatus.h>

#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtWidgets/QMainWindow>

#include <utility>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeView;
class QTreeWidget;
class QWidget;

namespace Srv {
namespace Cli {
class ProcessListModel;
}
} // namespace Srv

namespace Srvdesk {

class FileAreaView;
class ModelColumns;

/// The srvdesk main window: connect to a service, manage its processes, move files in
/// and out of one process's file area and run its job, all without blocking: every
/// request is asynchronous and every outcome arrives as a callable or a signal.
///
/// Widgets carry object names (urlEdit, connectButton, processList, fileList,
/// startJobButton, transferList, logView, ...) so that tests and scripts can find them.
class DeskWindow : public QMainWindow
{
    Q_OBJECT

public:
    /// What to do once the window is shown, as the command line asks.
    struct Startup
    {
        bool connect = false;
        ProcessEntry open;       ///< opened after connecting when its id (or, single layout, name) is set
        QStringList uploads;     ///< local files uploaded into the opened process
    };

    explicit DeskWindow(QWidget* parent = nullptr);
    /// Aborts what is still in flight; no callable touches the window afterwards.
    ~DeskWindow() override;

    /// Fills the connection fields; the password is never stored.
    void setConnectionFields(const QString& url, const QString& user, const QString& password, Layout layout);
    void runStartup(const Startup& startup);

    /// Uploads local files into the open process, one transfer row each.
    void uploadFiles(const QStringList& localPaths);
    /// Downloads remote files of the open process into \a folder, one transfer row each.
    void downloadFiles(const QStringList& names, const QString& folder);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildWidgets();
    QWidget* buildServiceBox();
    QWidget* buildProcessesBox();
    QWidget* buildProcessBox();
    void loadSettings();
    void saveSettings() const;

    void toggleConnection();
    void connectToService();
    void disconnectFromService();
    void onConnected(const QString& version);
    /// Reads the TLS trust kept for the service of the URL field into \a settings.
    bool readTrust(ClientSettings* settings);
    /// After an unknown issuer's refusal: fetches the key \a service presents and asks
    /// whether to trust it for that service.
    void offerToTrustPresentedKey(const QString& service, const Srv::Cli::BaseAddress& address,
                                  const QNetworkProxy& proxy);
    void updateEnabled();

    void refreshProcesses();
    /// After a listing: selects the open process and opens the one the layout or the
    /// command line asks for.
    void showProcesses();
    /// The process of a row of the list, with the name given here when the service lists none.
    ProcessEntry processEntry(int row) const;
    /// The row of the list's selection; -1 when none is selected.
    int selectedProcessRow() const;
    void createProcess();
    void removeProcess();
    void openSelectedProcess();
    void openProcess(const ProcessEntry& entry);
    void closeProcess();

    void refreshFiles();
    void chooseAndUpload();
    void downloadSelected();
    void downloadAll();
    bool ensureDownloadFolder();
    void deleteSelectedFiles();
    void clearFiles();

    void startJob();
    void stopJob();
    void jobStarted();
    /// A start, a stop or a status query of the job failed.
    void reportJobFailure(const Srv::Cli::ClientError& error);
    void showJobStatus(const Srv::Cmn::RemoteJobStatus& status);
    void announceJobEnd(const Srv::Cmn::RemoteJobStatus& last);

    void log(const QString& text);
    void report(const QString& what, const Srv::Cli::ClientError& error);
    void reportLocal(const QString& text);
    void reportTransferEnd(const QString& what, const Srv::Cli::ClientError& error);
    // One transfer row and its request; \a doneLine goes to the log when it succeeds.
    void startTransfer(TransferPanel::Direction direction, const QString& localDir, const QString& name,
                       const QString& doneLine);

    // Wraps a callable so that it does nothing once the window is closing or gone.
    template <class F>
    auto guarded(F f)
    {
        QPointer<DeskWindow> self(this);
        return [self, f](auto&&... args) {
            if (self && !self->closing)
                f(std::forward<decltype(args)>(args)...);
        };
    }
    // The same, and nothing either once the service (or the process) that was asked has
    // been left: its answers, cancellations included, no longer concern the window.
    template <class F>
    auto onService(F f)
    {
        QPointer<DeskWindow> self(this);
        const int asked = serviceGeneration;
        return [self, asked, f](auto&&... args) {
            if (self && !self->closing && self->serviceGeneration == asked)
                f(std::forward<decltype(args)>(args)...);
        };
    }
    template <class F>
    auto onProcess(F f)
    {
        QPointer<DeskWindow> self(this);
        const int asked = processGeneration;
        return [self, asked, f](auto&&... args) {
            if (self && !self->closing && self->processGeneration == asked)
                f(std::forward<decltype(args)>(args)...);
        };
    }

    // connection
    QLineEdit* urlEdit = nullptr;
    QLineEdit* userEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QLineEdit* proxyEdit = nullptr;
    QLineEdit* caFileEdit = nullptr;
    QComboBox* layoutCombo = nullptr;
    QPushButton* connectButton = nullptr;
    QLabel* serviceInfoLabel = nullptr;
    QTreeWidget* programList = nullptr;
    // processes
    QGroupBox* processesBox = nullptr;
    QTreeView* processList = nullptr;
    Srv::Cli::ProcessListModel* processes = nullptr;
    ModelColumns* processColumns = nullptr;
    QPushButton* refreshProcessesButton = nullptr;
    QLineEdit* processNameEdit = nullptr;
    QComboBox* solverCombo = nullptr;
    QLineEdit* baseProgramEdit = nullptr;
    QLineEdit* versionEdit = nullptr;
    QLineEdit* paramsEdit = nullptr;
    QPushButton* createProcessButton = nullptr;
    QPushButton* openProcessButton = nullptr;
    QPushButton* removeProcessButton = nullptr;
    // one process
    QGroupBox* processBox = nullptr;
    QLabel* processTitleLabel = nullptr;
    QLabel* jobStatusLabel = nullptr;
    QPushButton* startJobButton = nullptr;
    QPushButton* stopJobButton = nullptr;
    FileAreaView* fileList = nullptr;
    QPushButton* refreshFilesButton = nullptr;
    QPushButton* uploadButton = nullptr;
    QPushButton* downloadSelectedButton = nullptr;
    QPushButton* downloadAllButton = nullptr;
    QPushButton* deleteFilesButton = nullptr;
    QPushButton* clearFilesButton = nullptr;
    QLineEdit* downloadFolderEdit = nullptr;
    QPushButton* chooseFolderButton = nullptr;
    // bottom
    TransferPanel* transferPanel = nullptr;
    QPlainTextEdit* logView = nullptr;
    QPlainTextEdit* jobOutputView = nullptr;
    QLabel* connectionLabel = nullptr;

    enum class Connection { None, Connecting, Connected };
    Connection connection = Connection::None;
    QPointer<ServiceAccess> service;
    QPointer<ProcessAccess> process;
    ProcessEntry openEntry;
    int serviceGeneration = 0; ///< counts the services connected to and left
    int processGeneration = 0; ///< counts the processes opened and closed
    bool jobRunning = false;
    bool startAsked = false; ///< the job's start awaits the service's answer
    bool stopAsked = false;  ///< the job's stop awaits the service's answer
    int statusFailures = 0;  ///< the job's status queries that failed in a row
    Startup pending;
    bool closing = false;
};

} // namespace Srvdesk
