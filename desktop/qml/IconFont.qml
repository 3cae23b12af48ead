import QtQuick

// The icon font: glyphs are Material Icons code points.
FontLoader {
    source: "file:///usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"
}
