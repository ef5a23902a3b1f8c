#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace glimmora {

// A failure the user is told about: description() is the German text a
// screen shows. Requests and the camera fail with kinds of it; a screen that
// only shows the text catches this, one that reacts to the kind catches the
// kind first.
class UserError : public std::exception {
public:
    virtual QString description() const = 0;
    const char* what() const noexcept override;

protected:
    mutable QByteArray whatUtf8_;
};

} // namespace glimmora
