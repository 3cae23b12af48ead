import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtWebEngine
import Tarvio.SignIn

// The browser in which the user signs in; the controller watches its loads.
ApplicationWindow {
    id: root

    required property SignInController signIn

    title: qsTr("Sign In — Tarvio")
    width: 520
    height: 720

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: root.signIn.Failure === ""

        Label {
            objectName: "note"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.topMargin: 12
            Layout.rightMargin: 16
            Layout.bottomMargin: 12
            text: root.signIn.Note
            wrapMode: Text.Wrap
        }

        // The view reaches the window by its id: Qt 6.4's Loader cannot make a bound component.
        // qmllint disable unqualified
        Loader {
            objectName: "browserArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            active: root.signIn.Profile !== null
            sourceComponent: WebEngineView {
                objectName: "browser"
                profile: root.signIn.Profile
                url: root.signIn.StartAddress
                onLoadingChanged: loadingInfo => root.signIn.OnLoadingChanged(loadingInfo.status, url)
                onCertificateError: error => root.signIn.OnCertificateError(error)
            }
        }
        // qmllint enable unqualified
    }

    Label {
        objectName: "failure"
        anchors.fill: parent
        anchors.margins: 16
        visible: root.signIn.Failure !== ""
        text: root.signIn.Failure
        wrapMode: Text.Wrap
    }
}
