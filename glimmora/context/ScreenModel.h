#pragma once

#include "AppContext.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace glimmora {

// The base of every screen model. The page that shows the screen sets
// `context`; once the model is complete (QML: componentComplete; C++:
// ScreenModel::complete) and has its context, start() runs exactly once:
// that is where a screen reads its tokens, starts its timers and sends its
// first request. Nothing of a screen looks the services up by itself.
class ScreenModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(glimmora::AppContext* context READ contextObject WRITE setContext NOTIFY contextChanged)
    QML_ANONYMOUS
public:
    explicit ScreenModel(QObject* parent = nullptr);

    AppContext* contextObject() const { return context_; }
    void setContext(AppContext* context);
    bool hasContext() const { return context_ != nullptr; }
    // The services; only valid once the context is set.
    AppContext& context() const;

    // For models made in C++ (tests, a screen handing over to the next):
    // gives the context and starts the model.
    template <typename Model, typename... Args>
    static std::unique_ptr<Model> make(AppContext& context, Args&&... args)
    {
        auto model = std::make_unique<Model>(std::forward<Args>(args)...);
        model->setContext(&context);
        model->complete();
        return model;
    }
    void complete();

    void classBegin() override {}
    void componentComplete() override { complete(); }

signals:
    void contextChanged();

protected:
    virtual void start() {}

private:
    void startOnce();

    QPointer<AppContext> context_;
    bool completed_ = false;
    bool started_ = false;
};

} // namespace glimmora
