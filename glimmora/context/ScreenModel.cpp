#include "ScreenModel.h"

#include <QtGlobal>

namespace glimmora {

ScreenModel::ScreenModel(QObject* parent) : QObject(parent) {}

void ScreenModel::setContext(AppContext* context)
{
    if (context_ == context)
        return;
    // A screen's services are fixed for its life: a second context would
    // leave requests and timers of the first one running.
    if (context_) {
        qWarning("glimmora: a screen's context cannot be changed");
        return;
    }
    context_ = context;
    emit contextChanged();
    startOnce();
}

AppContext& ScreenModel::context() const
{
    Q_ASSERT(context_);
    return *context_;
}

void ScreenModel::complete()
{
    completed_ = true;
    startOnce();
}

void ScreenModel::startOnce()
{
    if (started_ || !completed_ || !context_)
        return;
    started_ = true;
    start();
}

} // namespace glimmora
