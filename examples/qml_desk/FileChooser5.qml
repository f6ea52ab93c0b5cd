// The file dialog of Qt 5 (QtQuick.Dialogs 1): emits chosen() with the selected files.
import QtQuick 2.15
import QtQuick.Dialogs 1.3

FileDialog {
    signal chosen(var urls)
    title: qsTr("Files to upload")
    selectMultiple: true
    onAccepted: chosen(fileUrls)
}
