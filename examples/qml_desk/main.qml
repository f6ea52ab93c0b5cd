// The desk: a connection bar on top, the processes on the left, and the open process on
// the right with its files, its transfers, its job and the job's output as it grows.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import SrvClient 1.0

ApplicationWindow {
    id: window
    objectName: "desk"
    width: 1000
    height: 640
    visible: true
    title: qsTr("QML desk") + (processName ? " - " + processName : "")

    property string processId: ""
    property string processName: ""
    readonly property bool processOpen: processName !== ""
    readonly property alias outputText: output.text

    // What the command line asked for at start (see main.cpp).
    property string pendingOpen: startupOpen

    Component.onCompleted: {
        if (startupConnect)
            connectToService()
    }
    Connections {
        target: processes
        function onRefreshed() {
            if (window.pendingOpen === "")
                return
            for (var row = 0; row < processes.count; ++row) {
                if (processes.data(processes.index(row, 0), ProcessListModel.IdRole) === window.pendingOpen) {
                    window.pendingOpen = ""
                    window.openProcess(row)
                    window.uploadFiles(startupUploads)
                    if (startupStart)
                        window.startJob()
                    return
                }
            }
        }
    }

    ServiceConnection {
        id: connection
        objectName: "connection"
        url: initialUrl
        user: initialUser
        password: initialPassword
    }
    ProcessListModel {
        id: processes
        objectName: "processes"
        service: connection.connected ? connection.service : null
        refreshInterval: 3000
        onRefreshed: queryJobStatuses()
    }
    FileAreaModel {
        id: files
        objectName: "files"
        service: window.processOpen ? connection.service : null
        processId: window.processId
        processName: window.processName
        refreshInterval: 2000
    }
    TransfersModel {
        id: transfers
        objectName: "transfers"
        onTransferEnded: files.refresh()
    }
    JobState {
        id: job
        objectName: "job"
        service: window.processOpen ? connection.service : null
        processId: window.processId
        processName: window.processName
        pollInterval: 300
        onJobEnded: {
            output.finishAfterLastFetch()
            files.refresh()
            processes.refresh()
        }
    }
    OutputFollower {
        id: output
        connection: connection
        processId: window.processId
        processName: window.processName
        fileName: "stdout.txt"
        interval: 300
    }
    Loader {
        id: chooser
        source: qtMajorVersion >= 6 ? "FileChooser6.qml" : "FileChooser5.qml"
    }
    Connections {
        target: chooser.item
        function onChosen(urls) { window.uploadFiles(urls) }
    }

    function connectToService(url) {
        if (url)
            connection.url = url
        connection.connectToService()
    }
    function openProcess(row) {
        output.stop()
        var index = processes.index(row, 0)
        processId = processes.data(index, ProcessListModel.IdRole)
        processName = processes.data(index, ProcessListModel.NameRole)
        job.watch()
    }
    // Uploads local files (file: URLs) into the open process's file area.
    function uploadFiles(urls) {
        for (var i = 0; i < urls.length; ++i) {
            var path = decodeURIComponent(urls[i].toString().replace(/^file:\/\//, ""))
            var cut = path.lastIndexOf("/")
            var name = path.substring(cut + 1)
            transfers.track(files.upload(name, path.substring(0, cut)), name, TransfersModel.Upload)
        }
    }
    function startJob() {
        output.start()
        job.startJob()
    }
    // Downloads every file below results/ into the download directory.
    function downloadResults() {
        for (var row = 0; row < files.count; ++row) {
            var name = files.data(files.index(row, 0), FileAreaModel.NameRole)
            if (name.indexOf("results/") === 0)
                transfers.track(files.download(name, downloadDirectory), name, TransfersModel.Download)
        }
    }
    function sizeText(bytes) {
        if (bytes < 0)
            return "?"
        if (bytes < 1024)
            return bytes + " B"
        if (bytes < 1024 * 1024)
            return (bytes / 1024).toFixed(1) + " KiB"
        return (bytes / 1024 / 1024).toFixed(1) + " MiB"
    }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.margins: 4
            Label { text: qsTr("Service") }
            TextField {
                id: urlField
                Layout.fillWidth: true
                text: initialUrl
                placeholderText: "http://host:8080/"
            }
            TextField {
                id: userField
                text: initialUser
                placeholderText: qsTr("user")
            }
            TextField {
                id: passwordField
                text: initialPassword
                echoMode: TextInput.Password
                placeholderText: qsTr("password")
            }
            Button {
                text: qsTr("Connect")
                onClicked: {
                    connection.user = userField.text
                    connection.password = passwordField.text
                    window.connectToService(urlField.text)
                }
            }
            Label {
                text: connection.connected ? qsTr("service %1").arg(connection.serviceVersion)
                                           : connection.errorString
                color: connection.connected ? palette.windowText : "firebrick"
            }
        }
    }

    SplitView {
        anchors.fill: parent
        anchors.margins: 6

        ColumnLayout {
            SplitView.preferredWidth: 300
            Label { text: qsTr("Processes (%1)").arg(processes.count); font.bold: true }
            ListView {
                id: processView
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: processes
                delegate: ItemDelegate {
                    width: processView.width
                    highlighted: model.processId === window.processId && model.name === window.processName
                    text: model.name + "  ·  " + model.processId
                          + (model.statusKnown ? "  ·  " + model.runningStatus : "")
                    onClicked: window.openProcess(index)
                }
            }
            Label {
                visible: processes.errorString !== ""
                text: processes.errorString
                color: "firebrick"
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        ColumnLayout {
            enabled: window.processOpen
            RowLayout {
                Label {
                    text: window.processOpen ? window.processName : qsTr("No process open")
                    font.bold: true
                    Layout.fillWidth: true
                }
                Button { text: qsTr("Upload…"); onClicked: chooser.item.open() }
                Button { text: qsTr("Start"); enabled: !job.running; onClicked: window.startJob() }
                Button { text: qsTr("Stop"); enabled: job.running; onClicked: job.stopJob() }
                Button { text: qsTr("Download results"); onClicked: window.downloadResults() }
            }
            Label {
                text: qsTr("Job: %1 %2").arg(job.runningStatus || "–").arg(job.errorText)
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 180
                ListView {
                    id: fileView
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    model: files
                    header: Label { text: qsTr("Files (%1)").arg(files.count); font.bold: true }
                    delegate: RowLayout {
                        width: fileView.width
                        Label { text: model.name; Layout.fillWidth: true; elide: Text.ElideMiddle }
                        Label { text: window.sizeText(model.size) }
                    }
                }
                ListView {
                    id: transferView
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    model: transfers
                    header: Label { text: qsTr("Transfers"); font.bold: true }
                    delegate: RowLayout {
                        width: transferView.width
                        Label {
                            text: (model.direction === TransfersModel.Upload ? "↑ " : "↓ ") + model.fileName
                            Layout.preferredWidth: 140
                            elide: Text.ElideMiddle
                        }
                        ProgressBar {
                            Layout.fillWidth: true
                            value: model.bytesTotal > 0 ? model.bytesDone / model.bytesTotal : 0
                        }
                        Label {
                            text: model.state === TransfersModel.Running
                                  ? window.sizeText(model.rate) + "/s"
                                  : ["", qsTr("done"), qsTr("failed"), qsTr("cancelled")][model.state]
                        }
                        Button {
                            text: "✕"
                            visible: model.state === TransfersModel.Running
                            onClicked: transfers.cancel(index)
                        }
                    }
                }
            }
            Label { text: qsTr("Output (stdout.txt)"); font.bold: true }
            ScrollView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                TextArea {
                    readOnly: true
                    text: output.text
                    font.family: "monospace"
                }
            }
        }
    }
}
