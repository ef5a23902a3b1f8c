#pragma once

// HEIC files as an iPhone writes them (HEVC in HEIF, the rotation in an
// irot box), made with libheif's own encoder from a picture the test knows.
#include <QByteArray>
#include <QImage>

#include <libheif/heif.h>

#include <cstring>

namespace glimmora::testing {

// Stored landscape: the left half red, the right half blue.
inline QImage heicSourcePicture(QSize size = {128, 64})
{
    QImage image(size, QImage::Format_RGB888);
    image.fill(Qt::blue);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width() / 2; ++x)
            image.setPixel(x, y, qRgb(255, 0, 0));
    return image;
}

// The picture as HEIC, with "turn it this way to show it" in the file.
inline QByteArray heicOf(const QImage& picture, heif_orientation orientation)
{
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    QByteArray out;
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(context);
        return out;
    }
    heif_encoder_set_lossy_quality(encoder, 92);
    heif_image* image = nullptr;
    heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, rgb.width(), rgb.height(), 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(plane + y * stride, rgb.constScanLine(y), size_t(rgb.width()) * 3);
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = orientation;
    const bool encoded = heif_context_encode_image(context, image, encoder, options, nullptr).code == heif_error_Ok;
    heif_encoding_options_free(options);
    heif_image_release(image);
    heif_encoder_release(encoder);
    if (encoded) {
        heif_writer writer{};
        writer.writer_api_version = 1;
        writer.write = [](heif_context*, const void* data, size_t size, void* user) {
            static_cast<QByteArray*>(user)->append(static_cast<const char*>(data), qsizetype(size));
            return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
        };
        heif_context_write(context, &writer, &out);
    }
    heif_context_free(context);
    return out;
}

} // namespace glimmora::testing
