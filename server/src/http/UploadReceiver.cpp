#include "http/UploadReceiver.h"

#include "http/RequestChecks.h"
#include "http/UrlEncoded.h"
#include "log/Log.h"

namespace zelvo::detail {

void UploadReceiver::next()
{
    mode_ = Mode::Drop;
    bytes_ = 0;
    cap_ = kMaxPlainBody;
    formText_.clear();
    fields_.clear();
    uploadField_ = nullptr;
    textPart_ = nullptr;
    photoPart_ = false;
    photoSeen_ = false;
    multipart_.reset();
    sink_.reset();
}

void UploadReceiver::expectForm(std::string_view contentType)
{
    if (const auto boundary = MultipartReader::boundaryOf(contentType)) {
        mode_ = Mode::Multipart;
        MultipartReader::Callbacks cb;
        cb.onPart = [this](const MultipartReader::Part& part) {
            textPart_ = nullptr;
            photoPart_ = false;
            if (sink_ && part.name == *uploadField_) {
                if (photoSeen_)
                    return true; // a second photo is ignored
                photoSeen_ = photoPart_ = true;
                return true;
            }
            if (part.filename)
                return true; // other files are ignored; a form takes none
            if (fields_.size() >= kMaxFields && !fields_.count(part.name))
                return false;
            textPart_ = &fields_[part.name];
            textPart_->clear();
            return true;
        };
        cb.onData = [this](const char* data, std::size_t size) {
            if (photoPart_)
                return sink_->write(data, size);
            if (!textPart_)
                return true;
            if (textPart_->size() + size > kMaxFieldBytes)
                return false;
            textPart_->append(data, size);
            return true;
        };
        cb.onPartEnd = [this] {
            textPart_ = nullptr;
            photoPart_ = false;
            return true;
        };
        multipart_ = std::make_unique<MultipartReader>(*boundary, std::move(cb));
        return;
    }
    const std::string_view type = trimmed(contentType.substr(0, contentType.find(';')));
    if (equalsIgnoringCase(type, "application/x-www-form-urlencoded"))
        mode_ = Mode::Urlencoded;
    // Any other body gives no fields.
}

std::optional<Reply> UploadReceiver::expectUpload(const Route& route, const Request& request,
                                                  std::optional<std::uint64_t> contentLength,
                                                  std::string_view contentType)
{
    cap_ = options_.uploadMaxBytes + kMultipartSlack;
    if (contentLength && *contentLength > uint64_t(cap_))
        return fail(413, kPhotoTooLarge);
    if (route.precheck) {
        std::optional<Reply> refused;
        try {
            refused = route.precheck(request);
        } catch (const std::exception& e) {
            log::error(log::Category::Http, log::format("%s failed: %s", route.name.c_str(), e.what()));
            refused = fail(500, kInternal);
        }
        if (refused)
            return refused;
    }
    sink_ = std::make_unique<UploadSink>(options_.scratchDir);
    if (!sink_->isOpen())
        return fail(500, kInternal);
    uploadField_ = &route.uploadField;
    expectForm(contentType);
    if (mode_ == Mode::Drop)
        return fail(400, kNotMultipart);
    return std::nullopt;
}

std::optional<Reply> UploadReceiver::count(std::size_t size)
{
    bytes_ += int64_t(size);
    if (bytes_ > cap_)
        return fail(413, sink_ ? kPhotoTooLarge : kBodyTooLarge);
    return std::nullopt;
}

std::optional<Reply> UploadReceiver::take(std::string_view data)
{
    if (auto refused = count(data.size()))
        return refused;
    switch (mode_) {
    case Mode::Drop:
        break;
    case Mode::Urlencoded:
        formText_.append(data);
        break;
    case Mode::Multipart:
        if (!multipart_->feed(data.data(), data.size()))
            return overCap() ? fail(413, kPhotoTooLarge) : fail(400, kBodyUnreadable);
        if (overCap())
            return fail(413, kPhotoTooLarge);
        break;
    }
    return std::nullopt;
}

std::optional<Reply> UploadReceiver::finish(Request& request)
{
    if (mode_ == Mode::Multipart && !multipart_->finish() && bytes_ > 0)
        return fail(400, kBodyUnreadable);
    if (mode_ == Mode::Urlencoded) {
        std::size_t count = 0;
        bool tooLarge = false;
        parseUrlEncoded(formText_, [&](std::string key, std::string value) {
            tooLarge = ++count > kMaxFields || value.size() > kMaxFieldBytes;
            if (!tooLarge)
                fields_[std::move(key)] = std::move(value);
            return !tooLarge;
        });
        if (tooLarge)
            return fail(400, kBodyUnreadable);
    }
    // Text parts of the body win over query fields of the same name.
    for (auto& [k, v] : fields_)
        request.fields[k] = std::move(v);
    if (anyNul(request.fields)) {
        sink_.reset();
        return fail(400, kNulField);
    }
    if (sink_) {
        sink_->close(); // the last bytes may still be on their way to the file
        if (sink_->bytes() > 0)
            request.uploadPath = sink_->path();
    }
    return std::nullopt;
}

} // namespace zelvo::detail
