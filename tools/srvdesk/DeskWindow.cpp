/*
 * Runs the main window of a desktop client for the service: connection fields, process list, the
 * open process with its job and files, transfers and a log. Requests are asynchronous: user
 * actions send them through the service or process object, and callbacks bring the answers into
 * the labels, the log and updateEnabled(). Control runs from connectToService() through
 * onConnected() and showProcesses() to openProcess(), and back through closeProcess() and
 * disconnectFromService(). Two generation numbers count up as services and processes come and go,
 * to tell late answers from current ones.
 */
#include "DeskWindow.h"

#include "FileAreaView.h"
#include "ModelColumns.h"
#include "Texts.h"
#include "TransferPanel.h"

#include <client/FileAreaModel.h>
#include <client/JobState.h>
#include <client/JobWatchOptions.h>
#include <client/ProcessListModel.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtGui/QCloseEvent>
#include <QtGui/QFontDatabase>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include "ServiceTrust.h"
#include <QtGui/QTextCursor>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QTreeView>
#include <QtWidgets/QTreeWidget>
#include <QtWidgets/QVBoxLayout>

namespace Srvdesk {

using Srv::Cli::ClientError;
using Srv::Cli::Operation;
using Srv::Cli::ProcessListModel;
using Srv::Cli::RemoteProcessConfiguration;
using Srv::Cmn::RemoteJobStatus;

namespace {

// Names under which QSettings keeps the fields. loadSettings() and saveSettings() share them;
// renaming one makes the values users have stored under the old name disappear.
const char* const kUrlKey = "connection/url";
const char* const kProxyKey = "connection/proxy";
const char* const kUserKey = "connection/user";
const char* const kLayoutKey = "connection/layout";
const char* const kDownloadFolderKey = "files/downloadFolder";

// The object name lets findChild() and style sheets reach the button. The parent owns it, so
// nothing here is deleted by hand.
QPushButton* button(const QString& text, const char* objectName, QWidget* parent)
{
    auto* result = new QPushButton(text, parent);
    result->setObjectName(QLatin1String(objectName));
    return result;
}

// The proxy field as it is remembered: a password in it is used, never stored.
QString withoutPassword(const QString& proxyText)
{
    const int at = proxyText.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return proxyText;
    const int schemeEnd = proxyText.indexOf(QLatin1String("://"));
    // Skips the three characters of "://", so that the colon of the scheme is not taken for the
    // one before the password.
    const int userStart = schemeEnd >= 0 && schemeEnd < at ? schemeEnd + 3 : 0;
    const int colon = proxyText.indexOf(QLatin1Char(':'), userStart);
    if (colon < 0 || colon > at)
        return proxyText;
    return proxyText.left(colon) + proxyText.mid(at);
}

QLineEdit* lineEdit(const char* objectName, const QString& placeholder, QWidget* parent)
{
    auto* result = new QLineEdit(parent);
    result->setObjectName(QLatin1String(objectName));
    result->setPlaceholderText(placeholder);
    return result;
}

// Gives "id-name" for the log and the titles, or the id alone while the name is not known.
QString processLabel(const ProcessEntry& entry)
{
    return entry.name.isEmpty() ? entry.id : entry.id + QLatin1Char('-') + entry.name;
}

} // namespace

DeskWindow::DeskWindow(QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("deskWindow"));
    setWindowTitle(tr("srvdesk"));
    // The order matters: loadSettings() fills the fields that buildWidgets() creates, and
    // updateEnabled() touches widgets of every box, so it would meet null pointers if it came
    // first.
    buildWidgets();
    loadSettings();
    updateEnabled();
    resize(1180, 820);
}

DeskWindow::~DeskWindow()
{
    // Destroying the clients aborts their requests, whose callables then run: they find
    // the window closing and leave it alone, before any widget goes.
    closing = true;
    // The process goes before the service it was opened from. Either pointer may be null, which
    // delete accepts.
    delete process;
    delete service;
}

// ---- widgets --------------------------------------------------------------------------

void DeskWindow::buildWidgets()
{
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(buildServiceBox());

    auto* middle = new QSplitter(Qt::Horizontal, central);
    middle->addWidget(buildProcessesBox());
    middle->addWidget(buildProcessBox());
    // Stretch factors share out the extra width 2 to 3, giving the open process more room than the
    // list.
    middle->setStretchFactor(0, 2);
    middle->setStretchFactor(1, 3);

    auto* transfersBox = new QGroupBox(tr("Transfers"), central);
    transferPanel = new TransferPanel(transfersBox);
    transferPanel->setObjectName(QStringLiteral("transferPanel"));
    (new QVBoxLayout(transfersBox))->addWidget(transferPanel);

    auto* logBox = new QGroupBox(tr("Log"), central);
    logView = new QPlainTextEdit(logBox);
    logView->setObjectName(QStringLiteral("logView"));
    logView->setReadOnly(true);
    // Beyond 2000 lines the oldest are dropped, so a long session does not make the log grow
    // without end.
    logView->setMaximumBlockCount(2000);
    logView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    (new QVBoxLayout(logBox))->addWidget(logView);

    auto* bottom = new QSplitter(Qt::Horizontal, central);
    bottom->addWidget(transfersBox);
    bottom->addWidget(logBox);
    bottom->setStretchFactor(0, 3);
    bottom->setStretchFactor(1, 2);

    auto* vertical = new QSplitter(Qt::Vertical, central);
    vertical->addWidget(middle);
    vertical->addWidget(bottom);
    vertical->setStretchFactor(0, 3);
    vertical->setStretchFactor(1, 2);
    layout->addWidget(vertical, 1);
    setCentralWidget(central);

    connectionLabel = new QLabel(tr("not connected"), this);
    connectionLabel->setObjectName(QStringLiteral("connectionLabel"));
    statusBar()->setObjectName(QStringLiteral("statusBar"));
    // A permanent widget stays visible beside the passing texts of showMessage(), so the
    // connection state is not covered by them.
    statusBar()->addPermanentWidget(connectionLabel);
}

QWidget* DeskWindow::buildServiceBox()
{
    auto* box = new QGroupBox(tr("Service"), this);
    urlEdit = lineEdit("urlEdit", tr("http://host:port/base"), box);
    userEdit = lineEdit("userEdit", tr("user"), box);
    passwordEdit = lineEdit("passwordEdit", tr("password (never stored)"), box);
    passwordEdit->setEchoMode(QLineEdit::Password);
    proxyEdit = lineEdit("proxyEdit", tr("the environment's; \"none\": direct; or http://host:port"), box);
    caFileEdit = lineEdit("caFileEdit", tr("certificate authorities (PEM) of this https service"), box);
    // The trust is kept per service: another URL shows its own.
    connect(urlEdit, &QLineEdit::editingFinished, this, [this] {
        caFileEdit->setText(ServiceTrust::load(serviceKey(urlEdit->text())).authorityFile);
    });
    layoutCombo = new QComboBox(box);
    layoutCombo->setObjectName(QStringLiteral("layoutCombo"));
    // The enum value is stored as the item's data. connectToService() casts it back and the
    // settings store it, so neither depends on the order or the translated text of the items.
    layoutCombo->addItem(tr("Process-oriented"), static_cast<int>(Layout::ProcessOriented));
    layoutCombo->addItem(tr("Single process"), static_cast<int>(Layout::SingleProcess));
    connectButton = button(tr("Connect"), "connectButton", box);
    connectButton->setDefault(true);
    connect(connectButton, &QPushButton::clicked, this, &DeskWindow::toggleConnection);
    // Return in the URL or password field does the same as the button. updateEnabled() locks both
    // fields while a connection exists or is being made, so Return there starts a connection
    // rather than ending one.
    connect(urlEdit, &QLineEdit::returnPressed, this, &DeskWindow::toggleConnection);
    connect(passwordEdit, &QLineEdit::returnPressed, this, &DeskWindow::toggleConnection);

    serviceInfoLabel = new QLabel(tr("Not connected."), box);
    serviceInfoLabel->setObjectName(QStringLiteral("serviceInfoLabel"));
    serviceInfoLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    programList = new QTreeWidget(box);
    programList->setObjectName(QStringLiteral("programList"));
    programList->setHeaderLabels({tr("Program"), tr("Base program"), tr("Version"), tr("Status")});
    programList->setRootIsDecorated(false);
    programList->setMaximumHeight(84);
    programList->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    programList->header()->setStretchLastSection(true);

    auto* grid = new QGridLayout(box);
    grid->addWidget(new QLabel(tr("URL"), box), 0, 0);
    grid->addWidget(urlEdit, 0, 1);
    grid->addWidget(new QLabel(tr("User"), box), 0, 2);
    grid->addWidget(userEdit, 0, 3);
    grid->addWidget(new QLabel(tr("Password"), box), 0, 4);
    grid->addWidget(passwordEdit, 0, 5);
    grid->addWidget(layoutCombo, 0, 6);
    grid->addWidget(connectButton, 0, 7);
    grid->addWidget(new QLabel(tr("Proxy"), box), 1, 0);
    grid->addWidget(proxyEdit, 1, 1);
    grid->addWidget(new QLabel(tr("CA file"), box), 1, 2);
    // Starts in column 3 and spans three columns, so the path gets the width that the user and
    // password fields take in the row above.
    grid->addWidget(caFileEdit, 1, 3, 1, 3);
    grid->addWidget(serviceInfoLabel, 2, 0, 1, 4);
    grid->addWidget(programList, 2, 4, 1, 4);
    grid->setColumnStretch(1, 3);
    grid->setColumnStretch(3, 1);
    grid->setColumnStretch(5, 1);
    return box;
}

QWidget* DeskWindow::buildProcessesBox()
{
    auto* box = new QGroupBox(tr("Processes"), this);
    processesBox = box;
    processes = new ProcessListModel(this);
    // Each completed listing goes through showProcesses(), whoever asked for it; that is where
    // processes are opened or closed to match the list.
    connect(processes, &ProcessListModel::refreshed, this, &DeskWindow::showProcesses);
    connect(processes, &ProcessListModel::refreshFailed, this,
            [this](const ClientError& error) { report(tr("listing the processes"), error); });
    // Wraps a function that gives a text into the form a column needs. It answers the display role
    // and returns an empty QVariant for the others, so the text is not taken for an icon, a font
    // or a tooltip.
    const auto shown = [](const std::function<QString(const QModelIndex&)>& text) {
        return [text](const QModelIndex& source, int role) {
            return role == Qt::DisplayRole ? QVariant(text(source)) : QVariant();
        };
    };
    // Puts two text columns over the process model. The functions get the index of the source
    // model, so they can read its roles directly.
    processColumns = new ModelColumns(
        {tr("Id"), tr("Name")},
        {shown([](const QModelIndex& source) {
             const QString id = source.data(ProcessListModel::IdRole).toString();
             return id.isEmpty() ? tr("(single)") : id;
         }),
         shown([this](const QModelIndex& source) {
             // Goes through processEntry() and not the model's role alone, so that a name known
             // only to the service object also shows.
             const QString name = processEntry(source.row()).name;
             return name.isEmpty() ? tr("(name not known)") : name;
         })},
        this);
    processColumns->setSourceModel(processes);
    processList = new QTreeView(box);
    processList->setObjectName(QStringLiteral("processList"));
    processList->setModel(processColumns);
    processList->setRootIsDecorated(false);
    processList->setUniformRowHeights(true);
    processList->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    connect(processList, &QTreeView::doubleClicked, this, &DeskWindow::openSelectedProcess);
    // setModel() installs a new selection model, so this connection has to follow it; made
    // earlier, it would watch a selection the view no longer uses.
    connect(processList->selectionModel(), &QItemSelectionModel::selectionChanged, this, &DeskWindow::updateEnabled);

    refreshProcessesButton = button(tr("Refresh"), "refreshProcessesButton", box);
    openProcessButton = button(tr("Open"), "openProcessButton", box);
    removeProcessButton = button(tr("Remove"), "removeProcessButton", box);
    connect(refreshProcessesButton, &QPushButton::clicked, this, &DeskWindow::refreshProcesses);
    connect(openProcessButton, &QPushButton::clicked, this, &DeskWindow::openSelectedProcess);
    connect(removeProcessButton, &QPushButton::clicked, this, &DeskWindow::removeProcess);
    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(refreshProcessesButton);
    listButtons->addStretch();
    listButtons->addWidget(openProcessButton);
    listButtons->addWidget(removeProcessButton);

    processNameEdit = lineEdit("processNameEdit", tr("name of the new process"), box);
    processNameEdit->setText(QStringLiteral("run1"));
    processNameEdit->setToolTip(tr("The name of a new process; also names a listed process that this window did not create"));
    solverCombo = new QComboBox(box);
    solverCombo->setObjectName(QStringLiteral("solverCombo"));
    // The item data carries the solver's enum value, which createProcess() casts back.
    solverCombo->addItem(QStringLiteral("Vorn"), static_cast<int>(RemoteProcessConfiguration::Vorn));
    solverCombo->addItem(QStringLiteral("Quilex"), static_cast<int>(RemoteProcessConfiguration::Quilex));
    baseProgramEdit = lineEdit("baseProgramEdit", tr("base program"), box);
    versionEdit = lineEdit("versionEdit", tr("version"), box);
    paramsEdit = lineEdit("paramsEdit", tr("parameters passed to the solver"), box);
    createProcessButton = button(tr("Create"), "createProcessButton", box);
    connect(createProcessButton, &QPushButton::clicked, this, &DeskWindow::createProcess);

    auto* form = new QFormLayout;
    form->addRow(tr("Name"), processNameEdit);
    form->addRow(tr("Solver"), solverCombo);
    form->addRow(tr("Base program"), baseProgramEdit);
    form->addRow(tr("Version"), versionEdit);
    form->addRow(tr("Parameters"), paramsEdit);
    auto* createRow = new QHBoxLayout;
    createRow->addStretch();
    createRow->addWidget(createProcessButton);
    form->addRow(createRow);

    auto* layout = new QVBoxLayout(box);
    layout->addWidget(processList, 1);
    layout->addLayout(listButtons);
    layout->addLayout(form);
    return box;
}

QWidget* DeskWindow::buildProcessBox()
{
    auto* box = new QGroupBox(tr("Process"), this);
    processBox = box;
    processTitleLabel = new QLabel(tr("No process open."), box);
    processTitleLabel->setObjectName(QStringLiteral("processTitleLabel"));
    QFont bold = processTitleLabel->font();
    bold.setBold(true);
    processTitleLabel->setFont(bold);
    jobStatusLabel = new QLabel(box);
    jobStatusLabel->setObjectName(QStringLiteral("jobStatusLabel"));
    startJobButton = button(tr("Start job"), "startJobButton", box);
    stopJobButton = button(tr("Stop job"), "stopJobButton", box);
    connect(startJobButton, &QPushButton::clicked, this, &DeskWindow::startJob);
    connect(stopJobButton, &QPushButton::clicked, this, &DeskWindow::stopJob);
    auto* jobRow = new QHBoxLayout;
    jobRow->addWidget(processTitleLabel);
    jobRow->addSpacing(12);
    jobRow->addWidget(new QLabel(tr("Job:"), box));
    jobRow->addWidget(jobStatusLabel, 1);
    jobRow->addWidget(startJobButton);
    jobRow->addWidget(stopJobButton);

    fileList = new FileAreaView(box);
    fileList->setObjectName(QStringLiteral("fileList"));
    fileList->setToolTip(tr("Drop local files here to upload them"));
    connect(fileList, &FileAreaView::filesDropped, this, &DeskWindow::uploadFiles);
    connect(fileList->selectionModel(), &QItemSelectionModel::selectionChanged, this, &DeskWindow::updateEnabled);
    // A new listing may empty or fill the file area, which decides whether "Download all" and
    // "Clear" can be used.
    connect(fileList->files(), &Srv::Cli::FileAreaModel::refreshed, this, &DeskWindow::updateEnabled);
    connect(fileList->files(), &Srv::Cli::FileAreaModel::refreshFailed, this,
            [this](const ClientError& error) { report(tr("listing the files"), error); });

    refreshFilesButton = button(tr("Refresh"), "refreshFilesButton", box);
    uploadButton = button(tr("Upload…"), "uploadButton", box);
    downloadSelectedButton = button(tr("Download selected"), "downloadSelectedButton", box);
    downloadAllButton = button(tr("Download all"), "downloadAllButton", box);
    deleteFilesButton = button(tr("Delete"), "deleteFilesButton", box);
    clearFilesButton = button(tr("Clear"), "clearFilesButton", box);
    connect(refreshFilesButton, &QPushButton::clicked, this, &DeskWindow::refreshFiles);
    connect(uploadButton, &QPushButton::clicked, this, &DeskWindow::chooseAndUpload);
    connect(downloadSelectedButton, &QPushButton::clicked, this, &DeskWindow::downloadSelected);
    connect(downloadAllButton, &QPushButton::clicked, this, &DeskWindow::downloadAll);
    connect(deleteFilesButton, &QPushButton::clicked, this, &DeskWindow::deleteSelectedFiles);
    connect(clearFilesButton, &QPushButton::clicked, this, &DeskWindow::clearFiles);
    auto* fileButtons = new QHBoxLayout;
    for (QPushButton* each : {refreshFilesButton, uploadButton, downloadSelectedButton, downloadAllButton})
        fileButtons->addWidget(each);
    fileButtons->addStretch();
    fileButtons->addWidget(deleteFilesButton);
    fileButtons->addWidget(clearFilesButton);

    downloadFolderEdit = lineEdit("downloadFolderEdit", tr("folder that downloads go to"), box);
    chooseFolderButton = button(tr("Choose…"), "chooseFolderButton", box);
    connect(chooseFolderButton, &QPushButton::clicked, this, [this] {
        // A cancelled dialog returns an empty string, and the folder already in the field is then
        // kept.
        const QString folder = QFileDialog::getExistingDirectory(this, tr("Download into"), downloadFolderEdit->text());
        if (!folder.isEmpty())
            downloadFolderEdit->setText(folder);
    });
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(new QLabel(tr("Download to"), box));
    folderRow->addWidget(downloadFolderEdit, 1);
    folderRow->addWidget(chooseFolderButton);

    auto* layout = new QVBoxLayout(box);
    layout->addLayout(jobRow);
    layout->addWidget(fileList, 1);
    // The job's stdout.txt, live while it runs.
    jobOutputView = new QPlainTextEdit(box);
    jobOutputView->setObjectName(QStringLiteral("jobOutputView"));
    jobOutputView->setReadOnly(true);
    // Output beyond 5000 lines pushes out the oldest ones in the view; the file on the service is
    // not touched.
    jobOutputView->setMaximumBlockCount(5000);
    jobOutputView->setPlaceholderText(tr("The job's stdout.txt appears here while it runs."));
    jobOutputView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    jobOutputView->setMaximumHeight(120);
    layout->addWidget(jobOutputView);
    layout->addLayout(fileButtons);
    layout->addLayout(folderRow);
    return box;
}

void DeskWindow::loadSettings()
{
    const QSettings settings;
    urlEdit->setText(settings.value(QLatin1String(kUrlKey), QStringLiteral("http://127.0.0.1:8080/")).toString());
    userEdit->setText(settings.value(QLatin1String(kUserKey)).toString());
    proxyEdit->setText(settings.value(QLatin1String(kProxyKey)).toString());
    // setText() does not emit editingFinished, so the handler that loads the trust of a new URL
    // does not run here and the file is filled in directly.
    caFileEdit->setText(ServiceTrust::load(serviceKey(urlEdit->text())).authorityFile);
    // findData() returns -1 for a stored number that matches no item, and the first item is used
    // then.
    const int layout = layoutCombo->findData(settings.value(QLatin1String(kLayoutKey), 0).toInt());
    layoutCombo->setCurrentIndex(layout < 0 ? 0 : layout);
    downloadFolderEdit->setText(settings.value(QLatin1String(kDownloadFolderKey)).toString());
}

void DeskWindow::saveSettings() const
{
    // The password stays out: only what names the service and the user is remembered.
    QSettings settings;
    // Trimmed as it is when parsed or shown, so stray blanks around a pasted URL are not
    // remembered.
    settings.setValue(QLatin1String(kUrlKey), urlEdit->text().trimmed());
    settings.setValue(QLatin1String(kUserKey), userEdit->text());
    settings.setValue(QLatin1String(kProxyKey), withoutPassword(proxyEdit->text().trimmed()));
    settings.setValue(QLatin1String(kLayoutKey), layoutCombo->currentData().toInt());
    settings.setValue(QLatin1String(kDownloadFolderKey), downloadFolderEdit->text());
}

// An empty URL or user leaves the remembered one in place. The password and the layout are set in
// any case, so an empty password clears the field.
void DeskWindow::setConnectionFields(const QString& url, const QString& user, const QString& password, Layout layout)
{
    if (!url.isEmpty())
        urlEdit->setText(url);
    if (!user.isEmpty())
        userEdit->setText(user);
    passwordEdit->setText(password);
    layoutCombo->setCurrentIndex(layoutCombo->findData(static_cast<int>(layout)));
}

void DeskWindow::runStartup(const Startup& startup)
{
    // Kept because connecting is asynchronous: showProcesses() takes the process to open from here
    // once a listing is in, and openProcess() takes the files to upload. Each is cleared when it
    // is used.
    pending = startup;
    if (startup.connect)
        connectToService();
}

// Works out the state of every button from the current state alone, so it may be called at any
// time and as often as needed. Code that changes connection, process or jobRunning has to call it
// afterwards, or the buttons show the old state.
void DeskWindow::updateEnabled()
{
    const bool connected = connection == Connection::Connected;
    const bool single = service && service->layout() == Layout::SingleProcess;
    const bool haveProcess = process != nullptr;
    // The casts give the list one element type, since the fields are of different widget classes.
    // The connection fields can be edited only while there is no connection, so their text keeps
    // matching the service in use.
    for (QWidget* each : {static_cast<QWidget*>(urlEdit), static_cast<QWidget*>(userEdit),
                          static_cast<QWidget*>(passwordEdit), static_cast<QWidget*>(proxyEdit),
                          static_cast<QWidget*>(caFileEdit),
                          static_cast<QWidget*>(layoutCombo)})
        each->setEnabled(connection == Connection::None);
    connectButton->setText(connection == Connection::None ? tr("Connect") : tr("Disconnect"));
    // Disabling a box disables everything in it, whatever the buttons were told. That is why the
    // buttons below are set from the selection or the files without asking for a connection again.
    processesBox->setEnabled(connected);
    const bool selected = selectedProcessRow() >= 0;
    openProcessButton->setEnabled(selected);
    removeProcessButton->setEnabled(selected);
    // In the single-process layout the service has one process, so the button sets that one up and
    // does not add to a list.
    createProcessButton->setText(single ? tr("Set up") : tr("Create"));
    processBox->setEnabled(connected && haveProcess);
    startJobButton->setEnabled(haveProcess && !jobRunning);
    stopJobButton->setEnabled(haveProcess && jobRunning);
    const bool haveFiles = fileList->files()->count() > 0;
    const bool filesSelected = fileList->selectionModel()->hasSelection();
    downloadSelectedButton->setEnabled(filesSelected);
    deleteFilesButton->setEnabled(filesSelected);
    downloadAllButton->setEnabled(haveFiles);
    clearFilesButton->setEnabled(haveFiles);
}

// ---- messages ---------------------------------------------------------------------------

void DeskWindow::log(const QString& text)
{
    // The time is that of this computer when the line is written, not one sent by the service.
    logView->appendPlainText(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss ")) + text);
}

// Goes to the log and to the status bar. showMessage() without a time leaves the text there until
// another message replaces it, so a failure does not vanish unseen.
void DeskWindow::report(const QString& what, const ClientError& error)
{
    const QString text = what + QStringLiteral(": ") + failureText(error);
    log(text);
    statusBar()->showMessage(text);
}

void DeskWindow::reportTransferEnd(const QString& what, const ClientError& error)
{
    // A cancelled transfer arrives as a failure too, but the user or the window asked for it, so
    // it gets a line in the log and leaves the status bar alone.
    if (error.kind() == ClientError::Kind::Cancelled)
        log(what + QStringLiteral(": ") + tr("cancelled"));
    else
        report(what, error);
}

// For problems found in the window itself, where there is no ClientError to describe.
void DeskWindow::reportLocal(const QString& text)
{
    log(text);
    statusBar()->showMessage(text);
}

// ---- connection -------------------------------------------------------------------------

void DeskWindow::toggleConnection()
{
    // The states Connecting and Connected both lead to a disconnect, so the button also breaks off
    // an attempt that is still waiting.
    if (connection == Connection::None)
        connectToService();
    else
        disconnectFromService();
}

// Checks the URL, the proxy and the trust first and returns before anything has changed if one of
// them is wrong. Then it saves the settings, creates the service object and asks for the version;
// the connection counts as made when that answer arrives.
void DeskWindow::connectToService()
{
    Srv::Cli::BaseAddress address;
    QString problem;
    if (!parseServiceUrl(urlEdit->text(), &address, &problem)) {
        reportLocal(tr("cannot connect: %1").arg(problem));
        return;
    }
    ClientSettings settings;
    if (!parseProxySetting(proxyEdit->text(), &settings.proxy, &problem)) {
        reportLocal(tr("cannot connect: %1").arg(problem));
        return;
    }
    // readTrust() has already reported the reason when it returns false.
    if (!readTrust(&settings))
        return;
    saveSettings();
    const auto layout = static_cast<Layout>(layoutCombo->currentData().toInt());
    // Counted up before the new object makes its first request, so that answers to an earlier
    // service carry an older number.
    ++serviceGeneration;
    service = makeServiceAccess(layout, address, Credentials::fromPassword(userEdit->text(), passwordEdit->text()),
                                settings, this);
    connection = Connection::Connecting;
    connectionLabel->setText(tr("connecting to %1…").arg(urlEdit->text().trimmed()));
    serviceInfoLabel->setText(tr("Asking the service…"));
    log(tr("connecting to %1 (%2 layout)").arg(urlEdit->text().trimmed(), layoutCombo->currentText().toLower()));
    updateEnabled();

    // The version query is also the test of the connection: its answer leads to onConnected(), a
    // failure back to the unconnected state. Meanwhile the state is Connecting, in which the
    // fields are locked and the processes box is still disabled.
    service->serviceVersion(onService([this](const QString& version) { onConnected(version); }),
                            onService([this, address, proxy = settings.proxy](const ClientError& error) {
                                // The window stays usable: the failure is shown, and Connect tries again.
                                const bool refused = error.httpStatus() == 401 || error.httpStatus() == 403;
                                const QString state = refused ? tr("refused") : tr("service down");
                                report(state, error);
                                // Both labels are set before disconnectFromService(), which resets
                                // them after an established connection and not in the state
                                // Connecting. The reason therefore stays readable after the
                                // attempt.
                                connectionLabel->setText(state);
                                serviceInfoLabel->setText(state + QStringLiteral(": ") + failureText(error));
                                disconnectFromService();
                                // Other handshake failures are just reported; the offer to trust a
                                // key is made when the issuer is unknown or the certificate signed
                                // itself. The case is told by the wording of the description, so
                                // these texts have to match what the client writes there.
                                const bool unknownIssuer = error.error() == QNetworkReply::SslHandshakeFailedError
                                    && (error.description().contains(QLatin1String("unknown issuer"))
                                        || error.description().contains(QLatin1String("self-signed certificate")));
                                if (unknownIssuer)
                                    offerToTrustPresentedKey(serviceKey(urlEdit->text()), address, proxy);
                            }));
}

// Fills in the authorities and pinned keys for the service in the URL field and stores the CA file
// as it stands in its field. Returns false, with the reason reported, if that file yields no
// certificate.
bool DeskWindow::readTrust(ClientSettings* settings)
{
    const QString service = serviceKey(urlEdit->text());
    // Without a service key there is nothing to look trust up by, and the connection goes on with
    // the settings as they are.
    if (service.isEmpty())
        return true;
    ServiceTrust trust = ServiceTrust::load(service);
    trust.authorityFile = caFileEdit->text().trimmed();
    if (!trust.authorityFile.isEmpty()) {
        // fromPath() gives an empty list both for a file that is not there and for one without a
        // PEM certificate, so one test covers the two.
        settings->authorities = QSslCertificate::fromPath(trust.authorityFile);
        if (settings->authorities.isEmpty()) {
            reportLocal(tr("cannot connect: no PEM certificate in %1").arg(trust.authorityFile));
            return false;
        }
    }
    // Saved after the check, so a file without a certificate does not replace the stored one. The
    // pins were loaded with the rest and are written back unchanged.
    trust.save(service);
    // A pin is stored as text, "sha256//" followed by base64. The first 8 characters are cut off
    // and the rest is decoded to the raw bytes.
    for (const QString& pin : trust.pins)
        settings->pinnedKeys.append(QByteArray::fromBase64(pin.mid(int(qstrlen("sha256//"))).toLatin1()));
    return true;
}

void DeskWindow::offerToTrustPresentedKey(const QString& service, const Srv::Cli::BaseAddress& address,
                                          const QNetworkProxy& proxy)
{
    // Makes a connection of its own to the same host through the same proxy, because the failed
    // request did not hand over the certificate. The probe removes itself in either outcome;
    // deleteLater() is used there because the probe is still emitting the signal.
    auto* probe = new PresentedKeyProbe(address.host, address.port, proxy, this);
    connect(probe, &PresentedKeyProbe::failed, this, guarded([this, probe](const QString& reason) {
                probe->deleteLater();
                log(tr("cannot read the key the service presents: %1").arg(reason));
            }));
    connect(probe, &PresentedKeyProbe::certificateFound, this,
            guarded([this, probe, service](const QSslCertificate& certificate) {
                probe->deleteLater();
                const QString pin = pinText(certificate);
                const QString issuer = certificate.issuerDisplayName();
                log(tr("%1 presents the key %2, issued by \"%3\"").arg(service, pin, issuer));
                // The question runs an event loop of its own, so the window can be closed, or
                // another connection begun, before it returns. That is why closing and the
                // connection state are looked at afterwards.
                const auto answer = QMessageBox::question(
                    this, tr("Trust this service's key?"),
                    tr("%1 presented a certificate that no trusted authority signed (issuer \"%2\").\n\n"
                       "Its public key:\n%3\n\nCompare it with the key its administrator gave you. Trust this key "
                       "for this service from now on?")
                        .arg(service, issuer, pin));
                if (answer != QMessageBox::Yes || closing)
                    return;
                // Loaded again after the answer, so that a change stored while the question was
                // open is not overwritten. The contains() test keeps the same pin from being
                // listed twice.
                ServiceTrust trust = ServiceTrust::load(service);
                if (!trust.pins.contains(pin))
                    trust.pins.append(pin);
                trust.save(service);
                log(tr("trusting the key %1 for %2").arg(pin, service));
                // Tries again only if the user has not begun another connection or typed the URL
                // of another service. The new attempt reads the pin just saved through
                // readTrust().
                if (connection == Connection::None && serviceKey(urlEdit->text()) == service)
                    connectToService();
            }));
}

// Runs when the service has answered with its version. The operating system and the programs are
// extras: if one of these queries fails, it is reported and the connection stays.
void DeskWindow::onConnected(const QString& version)
{
    connection = Connection::Connected;
    connectionLabel->setText(tr("connected to %1").arg(urlEdit->text().trimmed()));
    serviceInfoLabel->setText(tr("Service version %1").arg(version));
    log(tr("connected: service version %1").arg(version));
    statusBar()->showMessage(tr("connected"), 5000);
    updateEnabled();

    service->operatingSystem(onService([this, version](const QString& system) {
                                 serviceInfoLabel->setText(tr("Service version %1 on %2").arg(version, system));
                             }),
                             onService([this](const ClientError& error) {
                                 report(tr("operating system"), error);
                             }));
    service->programs(onService([this](const QList<Srv::Cli::ProgramStatus>& programs) {
                          programList->clear();
                          // An item constructed with the tree as its parent adds itself to it and
                          // is owned by it, so the pointer need not be kept.
                          for (const Srv::Cli::ProgramStatus& program : programs)
                              new QTreeWidgetItem(programList, {program.software(), program.baseProgram(),
                                                                program.version(), program.status()});
                      }),
                      onService([this](const ClientError& error) {
                          report(tr("programs"), error);
                      }));
    // From here on the model lists the processes of this service, and its refreshed signal brings
    // them to showProcesses().
    processes->setService(service->serviceObject());
}

// Serves the Disconnect button and a failed attempt alike. The open process is closed first, while
// the service still exists, and the generation moves on before the requests are cancelled, so
// their answers belong to an older service.
void DeskWindow::disconnectFromService()
{
    closeProcess();
    ++serviceGeneration;
    // The model lets go of the service before the object behind it is removed.
    processes->setService(nullptr);
    if (service) {
        ServiceAccess* old = service;
        // The member is cleared before cancelAll(), so code that runs during the cancelling finds
        // no service. deleteLater() is needed because this can run inside a callback of that same
        // service, as when the version query fails.
        service = nullptr;
        old->cancelAll();
        old->deleteLater();
    }
    // After a failed attempt the state is still Connecting, and the labels keep the failure that
    // connectToService() wrote into them.
    if (connection == Connection::Connected) {
        log(tr("disconnected"));
        connectionLabel->setText(tr("not connected"));
        serviceInfoLabel->setText(tr("Not connected."));
    }
    connection = Connection::None;
    processesBox->setTitle(tr("Processes"));
    programList->clear();
    updateEnabled();
}

// ---- processes --------------------------------------------------------------------------

void DeskWindow::refreshProcesses()
{
    // Asked while a listing is in flight, the model lists once more after it.
    processes->refresh();
}

// Joins what the model lists with what this window knows: if the listing has no name, the one
// given earlier through nameProcess() is used. The name stays empty if neither has one, and
// callers have to expect that.
ProcessEntry DeskWindow::processEntry(int row) const
{
    const QString id = processes->index(row).data(ProcessListModel::IdRole).toString();
    QString name = processes->index(row).data(ProcessListModel::NameRole).toString();
    if (name.isEmpty() && service)
        name = service->givenName(id);
    return {id, name};
}

// Gives -1 without a selection. The number is a row of processColumns, but callers pass it to
// processEntry(), which reads the source model; this relies on both having the same rows in the
// same order.
int DeskWindow::selectedProcessRow() const
{
    const QModelIndexList rows = processList->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// Brings the window in line with a fresh listing: it selects the row of the open process, updates
// the count and opens or closes a process where the layout or the command line asks for it.
void DeskWindow::showProcesses()
{
    const int count = processes->count();
    if (process) {
        for (int row = 0; row < count; ++row) {
            // The row is selected only if it is not already, which avoids needless
            // selectionChanged signals. ClearAndSelect moves the selection to the open process
            // even if the user had picked another row.
            if (processEntry(row).id == openEntry.id && selectedProcessRow() != row)
                processList->selectionModel()->select(processColumns->index(row, 0),
                                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        }
    }
    processesBox->setTitle(tr("Processes (%1)").arg(count));

    // In the single-process layout an empty listing closes the process, and a process that is
    // already open is left alone so that a refresh does not interrupt its transfers. In the other
    // layout a listing does not close anything.
    if (service && service->layout() == Layout::SingleProcess) {
        // The layout's one process is opened as soon as it exists.
        if (count == 0)
            closeProcess();
        else if (!process)
            openProcess(processEntry(0));
    } else if (!pending.open.id.isEmpty()) {
        // The command line named a process: open it once it is listed.
        const ProcessEntry wanted = pending.open;
        // Cleared before the search, so the process is looked for in one listing only. Otherwise
        // each refresh would open it again or repeat the message.
        pending.open = ProcessEntry();
        bool listed = false;
        for (int row = 0; row < count; ++row)
            listed = listed || processEntry(row).id == wanted.id;
        if (listed)
            openProcess(wanted);
        else
            reportLocal(tr("the service lists no process %1").arg(wanted.id));
    }
    updateEnabled();
}

void DeskWindow::createProcess()
{
    if (!service)
        return;
    const QString name = processNameEdit->text().trimmed();
    if (name.isEmpty()) {
        reportLocal(tr("a new process needs a name"));
        return;
    }
    // Takes the solver from the item data and the other fields as typed; the name is the one value
    // trimmed and checked here.
    const RemoteProcessConfiguration config(
        static_cast<RemoteProcessConfiguration::e_Solver>(solverCombo->currentData().toInt()),
        baseProgramEdit->text(), versionEdit->text(), paramsEdit->text());
    log(tr("creating process %1 (%2)").arg(name, config.procTypeStr()));
    service->createProcess(name, config, onService([this](const ProcessEntry& entry) {
                               log(tr("created process %1").arg(processLabel(entry)));
                               statusBar()->showMessage(tr("created process %1").arg(processLabel(entry)), 5000);
                               // Opened straight from the answer, without waiting for the list.
                               // The listing asked for next then finds the process open, and
                               // showProcesses() selects its row.
                               openProcess(entry);
                               refreshProcesses();
                           }),
                           onService([this, name](const ClientError& error) {
                               report(tr("creating process %1").arg(name), error);
                           }));
}

void DeskWindow::removeProcess()
{
    const int row = selectedProcessRow();
    if (!service || row < 0)
        return;
    // Copied before the question, because a listing may change the rows while the dialog is open.
    const ProcessEntry entry = processEntry(row);
    const QString label = entry.id.isEmpty() ? tr("the service's process") : processLabel(entry);
    if (QMessageBox::question(this, tr("Remove process"),
                              tr("Remove %1 with its job and all its files?").arg(label))
        != QMessageBox::Yes)
        return;
    // Closed before the request goes out, so that its transfers and its job watch do not run into
    // a process that is disappearing. If the removal then fails, the process stays closed and can
    // be opened again from the list.
    if (process && entry.id == openEntry.id)
        closeProcess();
    log(tr("removing %1").arg(label));
    service->removeProcess(entry, onService([this, label] {
                               log(tr("removed %1").arg(label));
                               statusBar()->showMessage(tr("removed %1").arg(label), 5000);
                               refreshProcesses();
                           }),
                           onService([this, label](const ClientError& error) {
                               report(tr("removing %1").arg(label), error);
                               // Listed again after a failure too, so the list shows what the
                               // service has and not what was expected.
                               refreshProcesses();
                           }));
}

// Also the target of a double click in the list. A process whose name is unknown needs one from
// the name field in the process-oriented layout; in the single-process layout it opens without a
// name.
void DeskWindow::openSelectedProcess()
{
    const int row = selectedProcessRow();
    if (row < 0)
        return;
    ProcessEntry entry = processEntry(row);
    if (entry.name.isEmpty() && service && service->layout() == Layout::ProcessOriented) {
        // The service lists ids only; a process made elsewhere is named in the name field.
        entry.name = processNameEdit->text().trimmed();
        if (entry.name.isEmpty()) {
            reportLocal(tr("type the name of process %1 into the Name field, then Open").arg(entry.id));
            return;
        }
    }
    openProcess(entry);
}

// Replaces the open process, if there is one, by another: resets the job state, connects the job
// and the output, asks once for the status and shows the files. The entry must not be a reference
// to openEntry, because closeProcess() clears that before it is read here.
void DeskWindow::openProcess(const ProcessEntry& entry)
{
    closeProcess();
    if (!service)
        return;
    openEntry = entry;
    // closeProcess() returns early when nothing was open, so the number is counted up here as
    // well. Each opened process thus has a number of its own.
    ++processGeneration;
    // Tells the service object the name, so that processEntry() can find it through givenName()
    // after later listings that carry ids only.
    service->nameProcess(entry);
    processList->viewport()->update(); // the name given here shows in its row
    process = service->openProcess(entry, this);
    processTitleLabel->setText(entry.id.isEmpty() ? tr("The service's process") : tr("Process %1").arg(processLabel(entry)));
    processBox->setTitle(tr("Process %1").arg(process->title()));
    log(tr("opened %1").arg(process->title()));
    // These members describe the previous process. A leftover startAsked or stopAsked would make
    // reportJobFailure() blame a request that was not made for this one.
    jobRunning = false;
    startAsked = false;
    stopAsked = false;
    statusFailures = 0;
    jobStatusLabel->setText(tr("asking…"));

    Srv::Cli::JobState& job = process->job();
    // The signals carry no status, so the slots read it from the job; the pointer is tested
    // because the process may have been closed in the meantime.
    connect(&job, &Srv::Cli::JobState::statusChanged, this, onProcess([this] {
                if (process)
                    showJobStatus(process->job().status());
            }));
    connect(&job, &Srv::Cli::JobState::jobEnded, this, onProcess([this] {
                if (process)
                    announceJobEnd(process->job().status());
            }));
    connect(&job, &Srv::Cli::JobState::startAccepted, this, onProcess([this] { jobStarted(); }));
    // An accepted stop means the request has arrived, not that the job has ended. jobRunning
    // therefore stays set until a status or jobEnded says otherwise.
    connect(&job, &Srv::Cli::JobState::stopAccepted, this, onProcess([this] {
                stopAsked = false;
                log(tr("stop sent; the watcher reports the end"));
            }));
    connect(&job, &Srv::Cli::JobState::failed, this,
            onProcess([this](const ClientError& error) { reportJobFailure(error); }));
    // A status query that answers again ends the failures in a row.
    connect(&job, &Srv::Cli::JobState::errorTextChanged, this, onProcess([this] {
                if (process && process->job().errorText().isEmpty())
                    statusFailures = 0;
            }));
    Srv::Cli::FileFollower& output = process->output();
    jobOutputView->clear();
    // insertPlainText() puts new bytes right after the last ones, where appendPlainText() would
    // start a new line for each delivery. The cursor goes to the end first because a click may
    // have moved it, and again afterwards so that the view follows the output.
    connect(&output, &Srv::Cli::FileFollower::dataArrived, this, [this](const QByteArray& bytes) {
        jobOutputView->moveCursor(QTextCursor::End);
        jobOutputView->insertPlainText(QString::fromUtf8(bytes));
        jobOutputView->moveCursor(QTextCursor::End);
    });
    // When the file is followed from its beginning again, the old text is cleared so that it does
    // not appear twice.
    connect(&output, &Srv::Cli::FileFollower::restarted, jobOutputView, &QPlainTextEdit::clear);
    connect(&output, &Srv::Cli::FileFollower::failed, this,
            [this](const ClientError& error) { report(tr("following stdout.txt"), error); });
    // What the job wrote last is fetched after its end.
    connect(&job, &Srv::Cli::JobState::jobEnded, &output, &Srv::Cli::FileFollower::finishAfterLastFetch);

    // One status query shows the job as it is; a job already running is watched from here on.
    process->jobStatus(onProcess([this](const RemoteJobStatus& status) {
                           showJobStatus(status);
                           if (status.runningStatus == RemoteJobStatus::Running && process) {
                               // A new watch drops the answer to a start asked before it.
                               startAsked = false;
                               process->job().watch();
                               process->output().start();
                           }
                       }),
                       onProcess([this](const ClientError& error) {
                           // The process stays open when this query fails: its files can still be
                           // used and a job can be started.
                           jobStatusLabel->setText(tr("unknown"));
                           report(tr("job status"), error);
                       }));
    fileList->showProcess(service->serviceObject(), entry.id, entry.name);
    updateEnabled();

    // Files named at startup go to the first process that is opened, however that came about. They
    // are copied and cleared before uploading, so that no later process receives them again.
    if (!pending.uploads.isEmpty()) {
        const QStringList uploads = pending.uploads;
        pending.uploads.clear();
        uploadFiles(uploads);
    }
}

// Undoes openProcess() and does nothing if no process is open, so callers need not check. The
// transfers are cancelled before the generation moves on, which leaves their cancellations a
// chance to be logged as belonging to the current process.
void DeskWindow::closeProcess()
{
    if (!process)
        return;
    // Its transfers end as cancelled in their rows before the clients go; every other
    // answer of the old process is dropped.
    transferPanel->cancelAll();
    ++processGeneration;
    ProcessAccess* old = process;
    // As with the service, the member is cleared before the cancelling, and deletion waits for the
    // event loop, because this may have been called from a callback of the same process.
    process = nullptr;
    old->cancelAll();
    old->deleteLater();
    jobRunning = false;
    openEntry = ProcessEntry();
    // A null service empties the view, so the files of the closed process do not stay on show.
    fileList->showProcess(nullptr, QString(), QString());
    jobOutputView->clear();
    processTitleLabel->setText(tr("No process open."));
    processBox->setTitle(tr("Process"));
    jobStatusLabel->clear();
    updateEnabled();
}

// ---- files ------------------------------------------------------------------------------

void DeskWindow::refreshFiles()
{
    // One listing at a time; asked while one is in flight, the model lists once more after it.
    if (process)
        fileList->files()->refresh();
}

void DeskWindow::chooseAndUpload()
{
    const QStringList paths = QFileDialog::getOpenFileNames(this, tr("Upload files"));
    if (!paths.isEmpty())
        uploadFiles(paths);
}

// Serves the button, files dropped on the list and files named at startup. A folder is skipped
// with a message and the rest of the list goes on; each file becomes a transfer of its own.
void DeskWindow::uploadFiles(const QStringList& localPaths)
{
    if (!process) {
        reportLocal(tr("open a process before uploading"));
        return;
    }
    for (const QString& path : localPaths) {
        const QFileInfo info(path);
        if (info.isDir()) {
            reportLocal(tr("%1 is a folder: upload the files in it").arg(QDir::toNativeSeparators(path)));
            continue;
        }
        // The file goes into the file area under its own name.
        const QString name = info.fileName();
        // The transfer takes the folder and the name apart: "/home/u/mesh.dat" becomes "/home/u/"
        // and "mesh.dat". The slash is added because absolutePath() ends without one.
        const QString localDir = info.absolutePath() + QLatin1Char('/');
        log(tr("uploading %1").arg(QDir::toNativeSeparators(info.absoluteFilePath())));
        startTransfer(TransferPanel::Direction::Upload, localDir, name, tr("uploaded %1").arg(name));
    }
}

// Asks for a folder only if the field is blank. Returns false when the user cancels that dialog,
// and the download is then dropped.
bool DeskWindow::ensureDownloadFolder()
{
    if (downloadFolderEdit->text().trimmed().isEmpty()) {
        const QString folder = QFileDialog::getExistingDirectory(this, tr("Download into"));
        if (folder.isEmpty())
            return false;
        downloadFolderEdit->setText(folder);
    }
    // Saved on each download, so a folder typed by hand is remembered as well as one chosen in the
    // dialog.
    saveSettings();
    return true;
}

void DeskWindow::downloadSelected()
{
    if (ensureDownloadFolder())
        downloadFiles(fileList->selectedNames(), downloadFolderEdit->text().trimmed());
}

void DeskWindow::downloadAll()
{
    if (ensureDownloadFolder())
        downloadFiles(fileList->allNames(), downloadFolderEdit->text().trimmed());
}

// Starts one transfer per name into the folder, and does nothing for an empty list.
void DeskWindow::downloadFiles(const QStringList& names, const QString& folder)
{
    if (!process || names.isEmpty())
        return;
    // Forward slashes are used inside the program and native ones in messages. "/tmp/out" becomes
    // "/tmp/out/", so that the folder and the name can simply be joined: "/tmp/out/stdout.txt".
    QString localDir = QDir::fromNativeSeparators(folder);
    if (!localDir.endsWith(QLatin1Char('/')))
        localDir += QLatin1Char('/');
    log(tr("downloading %n file(s) into %1", nullptr, names.size()).arg(QDir::toNativeSeparators(folder)));
    for (const QString& name : names) {
        startTransfer(TransferPanel::Direction::Download, localDir, name,
                      tr("downloaded %1").arg(QDir::toNativeSeparators(localDir + name)));
    }
}

// Shared by uploads and downloads: starts the operation, connects its end to the log and gives it
// a row in the transfer panel. The done line is composed by the caller, since it names a file for
// one direction and a local path for the other.
void DeskWindow::startTransfer(TransferPanel::Direction direction, const QString& localDir, const QString& name,
                               const QString& doneLine)
{
    const bool upload = direction == TransferPanel::Direction::Upload;
    // The file area's model lists the area again once an upload has ended; the window
    // does so after a download.
    Operation* operation = upload ? fileList->files()->upload(name, localDir) : fileList->files()->download(name, localDir);
    // No operation means that nothing was started, so there is no end to wait for and no row to
    // show.
    if (!operation)
        return;
    // Remembers which process the transfer belongs to. If another one has been opened by the time
    // it ends, its line is left out of the log and the new process's files are not listed because
    // of it.
    const int asked = processGeneration;
    const QString what = upload ? tr("upload of %1").arg(name) : tr("download of %1").arg(name);
    connect(operation, &Operation::finished, this, guarded([this, upload, doneLine, asked] {
                if (asked != processGeneration)
                    return;
                log(doneLine);
                if (!upload)
                    refreshFiles();
            }));
    connect(operation, &Operation::failed, this, guarded([this, upload, what, asked](const ClientError& error) {
                if (asked != processGeneration)
                    return;
                reportTransferEnd(what, error);
                if (!upload)
                    refreshFiles();
            }));
    // Handed over after the signals are connected, so the window hears of the end whatever the
    // panel does with the operation.
    transferPanel->track(operation, name, direction);
}

// Sends one request per file, so a file that cannot be deleted does not hold up the others. Each
// answer asks for a new listing; the model keeps them from piling up, as refreshFiles() notes.
void DeskWindow::deleteSelectedFiles()
{
    if (!process)
        return;
    for (const QString& name : fileList->selectedNames()) {
        process->deleteFile(name, onProcess([this, name] {
                                log(tr("deleted %1").arg(name));
                                refreshFiles();
                            }),
                            onProcess([this, name](const ClientError& error) {
                                report(tr("deleting %1").arg(name), error);
                                refreshFiles();
                            }));
    }
}

void DeskWindow::clearFiles()
{
    if (!process)
        return;
    // Asked first because this empties the whole area, including files that are not selected.
    if (QMessageBox::question(this, tr("Clear the file area"),
                              tr("Delete every file of %1?").arg(process->title()))
        != QMessageBox::Yes)
        return;
    process->clearFiles(onProcess([this] {
                            log(tr("cleared the file area"));
                            refreshFiles();
                        }),
                        onProcess([this](const ClientError& error) {
                            report(tr("clearing the file area"), error);
                            // Listed again after a failure as well, because some of the files may
                            // already be gone.
                            refreshFiles();
                        }));
}

// ---- the job ----------------------------------------------------------------------------

void DeskWindow::startJob()
{
    if (!process)
        return;
    // Disabled at once, so that a second click does not send a second start. jobStarted() and
    // reportJobFailure() both call updateEnabled(), which sets the button from the real state
    // again.
    startJobButton->setEnabled(false);
    log(tr("starting the job of %1").arg(process->title()));
    // Set before the request, so that a failure is put down to the start even if it comes back
    // immediately.
    startAsked = true;
    process->job().startJob();
}

// Runs when the service has accepted the start. The job is taken as running without waiting for a
// status, so that Stop can be used at once; later status changes correct this through
// showJobStatus().
void DeskWindow::jobStarted()
{
    startAsked = false;
    statusFailures = 0;
    log(tr("job started"));
    statusBar()->showMessage(tr("job started"), 5000);
    jobRunning = true;
    jobStatusLabel->setText(tr("Started"));
    if (process) {
        // Clears the text of the previous job before the output of the new one is followed.
        jobOutputView->clear();
        process->output().start();
    }
    updateEnabled();
}

void DeskWindow::stopJob()
{
    if (!process)
        return;
    log(tr("stopping the job"));
    // Marks the next failure as that of the stop request; it is cleared when the stop is accepted
    // or has failed.
    stopAsked = true;
    process->job().stopJob();
}

// One signal reports failures of the start, the stop and the status queries, and the two flags
// tell them apart. std::exchange() reads a flag and clears it in one step, so a single request
// explains at most one failure, and the next one counts as a failed status query.
void DeskWindow::reportJobFailure(const ClientError& error)
{
    if (std::exchange(startAsked, false)) {
        report(tr("starting the job"), error);
        updateEnabled();
        return;
    }
    if (std::exchange(stopAsked, false)) {
        report(tr("stopping the job"), error);
        return;
    }
    // Counts failures in a row: an answered status query, an accepted start or a newly opened
    // process sets it back to 0. With a limit of 3, for example, two failures and a success begin
    // again at 0, while a third failure ends the watch.
    ++statusFailures;
    report(tr("job status (failure %1 in a row)").arg(statusFailures), error);
    // The limit is that of default-constructed watch options. After stopWatching() no further
    // status changes are expected from the job, so the label says that its state is unknown and
    // does not go on showing the last one.
    if (statusFailures >= Srv::Cli::JobWatchOptions().failureLimit && process) {
        process->job().stopWatching();
        jobStatusLabel->setText(tr("unknown: the service does not answer"));
        report(tr("service down, the job is no longer watched"), error);
    }
}

// Takes in a status from the first query or from the watch. jobRunning is set before
// updateEnabled(), which derives the Start and Stop buttons from it.
void DeskWindow::showJobStatus(const RemoteJobStatus& status)
{
    jobRunning = status.runningStatus == RemoteJobStatus::Running;
    jobStatusLabel->setText(jobStatusText(status));
    updateEnabled();
}

// Reports the end of the job in the label, the log and the status bar, with or without an error.
// An error status that carries no text of its own is described as a failed status request.
void DeskWindow::announceJobEnd(const RemoteJobStatus& last)
{
    jobRunning = false;
    QString text;
    if (last.errorStatus == RemoteJobStatus::NoError) {
        text = tr("The job has ended.");
        jobStatusLabel->setText(tr("Ended"));
    } else {
        const QString reason = last.errorStatusText.isEmpty() ? tr("the status request failed") : last.errorStatusText;
        text = tr("The job has ended with an error: %1").arg(reason);
        jobStatusLabel->setText(tr("Ended with an error: %1").arg(reason));
    }
    log(text);
    statusBar()->showMessage(text);
    // The job may have written files up to its end, so the area is listed once more.
    refreshFiles();
    updateEnabled();
}

// ---- closing ----------------------------------------------------------------------------

void DeskWindow::closeEvent(QCloseEvent* event)
{
    // Counted before the cancelling, after which there would be nothing left to count.
    const int active = transferPanel->activeCount();
    if (active > 0)
        log(tr("closing: cancelling %n transfer(s)", nullptr, active));
    // Each transfer ends in its row as cancelled; local files stay as they were.
    transferPanel->cancelAll();
    // Moved on before the clients are cancelled, so that the answers this sets off count as late
    // ones. The objects themselves stay until the destructor deletes them.
    ++processGeneration;
    ++serviceGeneration;
    if (process)
        process->cancelAll();
    if (service)
        service->cancelAll();
    saveSettings();
    // Set after the transfers are cancelled and the settings saved, so that the window can still
    // take in what the cancelling reports. From here on the guarded callbacks leave it alone.
    closing = true;
    event->accept();
}

} // namespace Srvdesk
