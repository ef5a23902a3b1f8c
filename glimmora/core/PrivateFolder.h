#pragma once

#include <QString>

namespace glimmora {

// Folders that hold what only this user may read (tokens, visitors' photos
// waiting to be sent), written crash-safely.

// The folder exists, belongs to us and lets nobody else in (0700); false
// when it cannot be made so.
bool preparePrivateFolder(const QString& folder);

// Puts the folder's entries on disk: a file renamed into it survives a
// power cut only once this has returned true.
bool syncFolder(const QString& folder);

} // namespace glimmora
