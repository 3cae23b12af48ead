import QtQml

// The icon font: glyphs are Material Icons code points. The font comes with the system
// (Debian's fonts-material-design-icons-iconfont); loading its file once more as an
// application font would only make every text of the window lay itself out again before
// the first frame.
QtObject {
    readonly property string name: "Material Icons"
}
