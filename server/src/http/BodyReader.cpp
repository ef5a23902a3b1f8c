// The request's body: a form's fields, a multipart body's text parts and
// an upload's photo part into its UploadSink.

#include "http/Connection.h"
#include "log/Log.h"
#include "http/RequestChecks.h"

#include <cstdio>

namespace zelvo::detail {

void Connection::beginBody()
{
    if (const auto boundary = MultipartReader::boundaryOf(head_.contentType)) {
        mode_ = BodyMode::Multipart;
        MultipartReader::Callbacks cb;
        cb.onPart = [this](const MultipartReader::Part& part) {
            textPart_ = nullptr;
            photoPart_ = false;
            if (sink_ && part.name == route_->uploadField) {
                if (photoSeen_)
                    return true; // a second photo is ignored
                photoSeen_ = photoPart_ = true;
                return true;
            }
            if (part.filename)
                return true; // other files are ignored; a form takes none
            if (bodyFields_.size() >= kMaxFields && !bodyFields_.count(part.name))
                return false;
            textPart_ = &bodyFields_[part.name];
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
    const std::string_view type = trimmed(std::string_view(head_.contentType).substr(0, head_.contentType.find(';')));
    if (equalsIgnoringCase(type, "application/x-www-form-urlencoded"))
        mode_ = BodyMode::Urlencoded;
    // Any other body gives no fields.
}

void Connection::beginUpload(error_code& ec)
{
    // Refuse what can be refused before reading the body.
    const int64_t cap = srv_.options.uploadMaxBytes;
    bodyCap_ = cap + kMultipartSlack;
    if (const auto length = parser_->content_length(); length && *length > uint64_t(bodyCap_))
        return refuse(fail(413, kPhotoTooLarge), ec);
    if (route_->precheck) {
        std::optional<Reply> refused;
        try {
            refused = route_->precheck(req_);
        } catch (const std::exception& e) {
            log::error(log::Category::Http, log::format("%s failed: %s", route_->name.c_str(), e.what()));
            refused = fail(500, kInternal);
        }
        if (refused)
            return refuse(std::move(*refused), ec);
    }
    sink_ = std::make_unique<UploadSink>(srv_.options.scratchDir);
    if (!sink_->isOpen())
        return refuse(fail(500, kInternal), ec);
    beginBody();
    if (mode_ == BodyMode::Drop)
        return refuse(fail(400, kNotMultipart), ec);
}

// Chunk extensions carry nothing we read, but they are bytes of the body
// all the same: without counting them a request could send without end.
void Connection::onChunkExtensions(std::string_view extensions, error_code& ec)
{
    bodyBytes_ += int64_t(extensions.size());
    if (bodyBytes_ > bodyCap_)
        refuse(fail(413, sink_ ? kPhotoTooLarge : kBodyTooLarge), ec);
}

void Connection::onBody(std::string_view data, error_code& ec)
{
    bodyBytes_ += int64_t(data.size());
    ConnectionGuard::bodyProgress(*this, bodyBytes_);
    if (bodyBytes_ > bodyCap_)
        return refuse(fail(413, sink_ ? kPhotoTooLarge : kBodyTooLarge), ec);
    switch (mode_) {
    case BodyMode::Drop:
        return;
    case BodyMode::Urlencoded:
        formText_.append(data);
        return;
    case BodyMode::Multipart:
        if (!multipart_->feed(data.data(), data.size())) {
            if (sink_ && sink_->bytes() > srv_.options.uploadMaxBytes)
                return refuse(fail(413, kPhotoTooLarge), ec);
            return refuse(fail(400, kBodyUnreadable), ec);
        }
        if (sink_ && sink_->bytes() > srv_.options.uploadMaxBytes)
            return refuse(fail(413, kPhotoTooLarge), ec);
        return;
    }
}

} // namespace zelvo::detail
