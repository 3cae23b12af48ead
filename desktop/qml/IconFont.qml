import QtQuick
import Tarvio

// Loads the icon font once; views draw its glyphs in Icons.Family.
FontLoader {
    source: Icons.FontFile
}
