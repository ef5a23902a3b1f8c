import QtQuick
import Glimmora.Media

// The gallery's own cell content (RemotePhoto decodes at the drawn size),
// for the page that instantiates every cell at once.
RemotePhoto {
    url: parent ? parent.photoUrl : ""
}
