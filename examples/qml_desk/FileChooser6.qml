// The file dialog of Qt 6 (QtQuick.Dialogs): emits chosen() with the selected files.
import QtQuick
import QtQuick.Dialogs

FileDialog {
    signal chosen(var urls)
    title: qsTr("Files to upload")
    fileMode: FileDialog.OpenFiles
    onAccepted: chosen(selectedFiles)
}
