#include "PhotoDecoding.h"

#include <libheif/heif.h>

#include <climits>
#include <memory>

namespace glimmora {

namespace {

struct HeifFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
    void operator()(heif_image* i) const { heif_image_release(i); }
};

// A photo larger than this is no phone's: refused before it is decoded.
constexpr int maxHeifSide = 16384;

std::optional<CameraPhoto> decodeHeif(const QByteArray& data)
{
    std::unique_ptr<heif_context, HeifFree> context(heif_context_alloc());
    if (!context)
        return std::nullopt;
    if (heif_context_read_from_memory_without_copy(context.get(), data.constData(), size_t(data.size()), nullptr)
            .code != heif_error_Ok)
        return std::nullopt;
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_image_handle, HeifFree> handle(rawHandle);
    const int w = heif_image_handle_get_width(handle.get());
    const int h = heif_image_handle_get_height(handle.get());
    if (w < 1 || h < 1 || w > maxHeifSide || h > maxHeifSide)
        return std::nullopt;
    // Default options: the file's rotation and mirroring (irot, imir) are
    // applied, as the format says the picture is to be shown.
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    std::unique_ptr<heif_image, HeifFree> image(rawImage);
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!pixels || width < 1 || height < 1 || stride < width * 4)
        return std::nullopt;
    // A copy: the decoded planes go with the heif_image.
    const QImage view(pixels, width, height, stride, QImage::Format_RGBA8888);
    return CameraPhoto{view.copy(), QImageIOHandler::TransformationNone};
}

} // namespace

bool looksLikeHeif(const QByteArray& data)
{
    const int n = int(std::min<qsizetype>(data.size(), INT_MAX));
    const heif_filetype_result kind = heif_check_filetype(reinterpret_cast<const uint8_t*>(data.constData()), n);
    return kind == heif_filetype_yes_supported || kind == heif_filetype_yes_unsupported;
}

std::optional<CameraPhoto> decodePhotoFile(const QByteArray& data)
{
    if (looksLikeHeif(data))
        return decodeHeif(data);
    // Read as the camera's shots are: the tag kept, turned by the pipeline's
    // upright step.
    return photoFromShot(CameraShot{data, {}, {}});
}

} // namespace glimmora
