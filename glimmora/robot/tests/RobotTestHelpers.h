#pragma once

// What robot tests need besides their context: a running camera, and the
// multipart parts and JPEG of an upload.
#include "FakeHttpServer.h"
#include "ClockSync.h"
#include "RobotCamera.h"
#include "StandInCameraBackend.h"
#include "TestContext.h"
#include "TokenStore.h"
#include "ZelvoClient.h"

#include <QCoroTask>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QMap>

namespace glimmora::testing {

// Starts the context's camera session and waits until it runs.
inline void startCamera(TestContext& t)
{
    t.context().camera().startSession();
    QCoro::waitFor(t.context().camera().settled());
}

// The parts of a multipart body: name -> content (the photo under "photo").
inline QMap<QString, QByteArray> multipartParts(const RecordedRequest& request)
{
    QMap<QString, QByteArray> parts;
    const QByteArray type = request.header("content-type");
    const int at = type.indexOf("boundary=");
    if (at < 0)
        return parts;
    const QByteArray boundary = "--" + type.mid(at + 9);
    qsizetype pos = request.body.indexOf(boundary);
    while (pos >= 0) {
        const qsizetype start = pos + boundary.size();
        if (request.body.mid(start, 2) == "--")
            break;
        const qsizetype next = request.body.indexOf("\r\n" + boundary, start);
        if (next < 0)
            break;
        const QByteArray part = request.body.mid(start + 2, next - start - 2);
        const qsizetype headerEnd = part.indexOf("\r\n\r\n");
        const QByteArray headers = part.left(headerEnd);
        const int nameAt = headers.indexOf("name=\"");
        const QByteArray name = headers.mid(nameAt + 6, headers.indexOf('"', nameAt + 6) - nameAt - 6);
        parts.insert(QString::fromUtf8(name), part.mid(headerEnd + 4));
        pos = next + 2;
    }
    return parts;
}

inline QImage decodeJpeg(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer, "jpeg");
    reader.setAutoTransform(false);
    return reader.read();
}

// The JPEG holds a marker segment of this type (0xE1 = APP1: EXIF, XMP).
inline bool hasSegment(const QByteArray& jpeg, uchar marker)
{
    qsizetype i = 2;
    while (i + 4 <= jpeg.size() && uchar(jpeg[i]) == 0xff) {
        const uchar m = uchar(jpeg[i + 1]);
        if (m == marker)
            return true;
        if (m == 0xda)
            return false; // scan data follows
        const int length = (uchar(jpeg[i + 2]) << 8) | uchar(jpeg[i + 3]);
        i += 2 + length;
    }
    return false;
}

} // namespace glimmora::testing
