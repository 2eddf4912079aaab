// SPDX-License-Identifier: MIT
#include "control/ControlService.h"

#include "fakes/FakePlatform.h"
#include "model/WorkerModel.h"
#include "model/WorkerTexts.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace oskel {
namespace {

using testing::FakePlatform;

const QString service = QString::fromLatin1(ControlService::serviceName);
const QString path = QString::fromLatin1(ControlService::objectPath);
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString worker1 = QString::fromLatin1(ControlService::interfaceName);

constexpr const char* acceptedResult =
    R"({"status":"accepted","completed":4,"accepted":3,"sharedRevision":9,)"
    R"("rewards":"earned","balance":"3","accountId":"acct-7"})";

} // namespace

/// Collects the PropertiesChanged signals the client connection receives.
class ChangeRecorder : public QObject {
    Q_OBJECT

public:
    std::vector<QVariantMap> changes;

public Q_SLOTS:
    void record(const QString& interface, const QVariantMap& changed, const QStringList& /*invalidated*/) {
        if (interface == worker1)
            changes.push_back(changed);
    }
};

namespace {

class ControlServiceTest : public ::testing::Test {
protected:
    ControlServiceTest() {
        fake.environment.variables["OSKEL_TEST_COORDINATOR"] = "https://coordinator.test";
        model = std::make_unique<WorkerModel>(fake.platform());
        control = std::make_unique<ControlService>(*model, QDBusConnection::sessionBus(),
                                                   ControlService::Front::window);
        EXPECT_TRUE(control->registered());
        EXPECT_TRUE(QDBusConnection::sessionBus().registerService(service));
        EXPECT_TRUE(client.connect(service, path, properties, QStringLiteral("PropertiesChanged"), &recorder,
                                   SLOT(record(QString, QVariantMap, QStringList))));
    }

    ~ControlServiceTest() override {
        client.disconnect(service, path, properties, QStringLiteral("PropertiesChanged"), &recorder,
                          SLOT(record(QString, QVariantMap, QStringList)));
        QDBusConnection::sessionBus().unregisterService(service);
        control.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }

    /// A call from the client, answered by the service on this same thread while the loop runs. Anything
    /// the service announced before answering has reached the recorder when it returns.
    QDBusMessage call(const QString& interface, const QString& method, const QVariantList& arguments = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        QDBusMessage reply = client.call(message, QDBus::BlockWithGui, 5000);
        QCoreApplication::processEvents();
        return reply;
    }
    QDBusMessage callWorker(const QString& method) { return call(worker1, method); }
    QVariant get(const QString& name) {
        const QDBusMessage reply = call(properties, QStringLiteral("Get"), {worker1, name});
        return reply.arguments().isEmpty() ? QVariant()
                                           : reply.arguments().constFirst().value<QDBusVariant>().variant();
    }
    /// Lets pending announcements go out, and a round trip bring them back.
    void settle() { get(QStringLiteral("Status")); }

    FakePlatform fake;
    std::unique_ptr<WorkerModel> model;
    std::unique_ptr<ControlService> control;
    QDBusConnection client =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("client"));
    ChangeRecorder recorder;
};

TEST_F(ControlServiceTest, PropertiesShowTheModel) {
    model->setAccepted(5);
    model->setTestBalance("12.5");
    EXPECT_EQ(get(QStringLiteral("Accepted")), QVariant(qlonglong(5)));
    EXPECT_EQ(get(QStringLiteral("TestBalance")), QVariant(QStringLiteral("12.5")));
    EXPECT_EQ(get(QStringLiteral("Coordinator")), QVariant(QStringLiteral("https://coordinator.test")));
    EXPECT_EQ(get(QStringLiteral("Headless")), QVariant(false));
    EXPECT_EQ(get(QStringLiteral("PluggedOnly")), QVariant(true));
}

// The result step writes the six counters and texts, the detail and the status in one turn of the loop.
TEST_F(ControlServiceTest, OneResultIsOnePropertiesChanged) {
    callWorker(QStringLiteral("Start"));
    settle();
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0].value(QStringLiteral("Running")), QVariant(true));
    EXPECT_EQ(recorder.changes[0].value(QStringLiteral("WorkerInFlight")), QVariant(true));
    recorder.changes.clear();

    fake.launcher.finish(0, acceptedResult);
    fake.loop->runPosted();
    settle();
    ASSERT_EQ(recorder.changes.size(), 1u);
    const QVariantMap& changed = recorder.changes[0];
    EXPECT_EQ(changed.value(QStringLiteral("Completed")), QVariant(qlonglong(4)));
    EXPECT_EQ(changed.value(QStringLiteral("Accepted")), QVariant(qlonglong(3)));
    EXPECT_EQ(changed.value(QStringLiteral("SharedRevision")), QVariant(qlonglong(9)));
    EXPECT_EQ(changed.value(QStringLiteral("RewardStatus")), QVariant(QStringLiteral("earned")));
    EXPECT_EQ(changed.value(QStringLiteral("TestBalance")), QVariant(QStringLiteral("3")));
    EXPECT_EQ(changed.value(QStringLiteral("AccountId")), QVariant(QStringLiteral("acct-7")));
    EXPECT_EQ(changed.value(QStringLiteral("WorkerInFlight")), QVariant(false));
    EXPECT_EQ(changed.value(QStringLiteral("Status")),
              QVariant(QString::fromUtf8(texts::waitingForNextTask)));
    // Only what changed: still running, same coordinator and settings.
    EXPECT_FALSE(changed.contains(QStringLiteral("Running")));
    EXPECT_FALSE(changed.contains(QStringLiteral("Coordinator")));
    EXPECT_FALSE(changed.contains(QStringLiteral("Balanced")));

    // A write of the value already shown announces nothing.
    model->setCompleted(4);
    settle();
    EXPECT_EQ(recorder.changes.size(), 1u);
}

// Written through the model's setters, so the window hears of it as of a click; read-only ones refuse.
TEST_F(ControlServiceTest, WritablePropertiesGoThroughTheSetters) {
    int signals = 0;
    model->objectWillChange.connect([&signals] { ++signals; });

    call(properties, QStringLiteral("Set"),
         {worker1, QStringLiteral("Balanced"), QVariant::fromValue(QDBusVariant(true))});
    EXPECT_TRUE(model->balanced());
    EXPECT_EQ(signals, 1);
    call(properties, QStringLiteral("Set"),
         {worker1, QStringLiteral("PluggedOnly"), QVariant::fromValue(QDBusVariant(false))});
    EXPECT_FALSE(model->pluggedOnly());
    EXPECT_EQ(signals, 2);

    const QDBusMessage refused =
        call(properties, QStringLiteral("Set"),
             {worker1, QStringLiteral("Running"), QVariant::fromValue(QDBusVariant(true))});
    EXPECT_EQ(refused.type(), QDBusMessage::ErrorMessage);
    EXPECT_FALSE(model->running());
    EXPECT_EQ(signals, 2);
}

// Each method is its button: allowed exactly when the button is enabled, otherwise nothing changes.
struct GuardCase {
    const char* name;
    enum Setup { idle, running, idleWithAccepted, pausedInFlight, emptyCoordinator } setup;
    const char* interface;
    const char* method;
    QVariantList arguments;
    int launches;        // worker launches once the call is answered, counting the setup's
    bool exportLaunched; // whether the last launch is a record export
    bool runningAfter;
    const char* statusAfter;
};

void PrintTo(const GuardCase& c, std::ostream* os) {
    *os << c.name;
}

class ControlGuardTest : public ControlServiceTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(ControlGuardTest, MethodHasItsButtonsGuard) {
    const GuardCase& c = GetParam();
    switch (c.setup) {
    case GuardCase::idle:
        break;
    case GuardCase::running:
        model->start();
        fake.launcher.finish(0, acceptedResult);
        fake.loop->runPosted();
        break;
    case GuardCase::idleWithAccepted:
        model->setAccepted(3);
        break;
    case GuardCase::pausedInFlight:
        model->start();
        model->pause();
        break;
    case GuardCase::emptyCoordinator:
        control.reset();
        model.reset();
        fake.environment.variables["OSKEL_TEST_COORDINATOR"] = "";
        model = std::make_unique<WorkerModel>(fake.platform());
        control = std::make_unique<ControlService>(*model, QDBusConnection::sessionBus(),
                                                   ControlService::Front::window);
        break;
    }
    const std::string statusBefore = model->status();

    const QDBusMessage reply =
        call(QString::fromLatin1(c.interface), QString::fromLatin1(c.method), c.arguments);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_EQ(fake.launcher.launchCount(), c.launches);
    if (c.launches > 0) {
        const auto& arguments = fake.launcher.last().request.arguments;
        EXPECT_EQ(std::find(arguments.begin(), arguments.end(), "--export-proof") != arguments.end(),
                  c.exportLaunched);
    }
    EXPECT_EQ(model->running(), c.runningAfter);
    EXPECT_EQ(model->status(), c.statusAfter ? std::string(c.statusAfter) : statusBefore);
}

const QString application = QString::fromLatin1(ControlService::applicationInterfaceName);

INSTANTIATE_TEST_SUITE_P(
    Buttons, ControlGuardTest,
    ::testing::Values(GuardCase{"StartFromIdle",
                                GuardCase::idle,
                                "org.oskel.Worker1",
                                "Start",
                                {},
                                1,
                                false,
                                true,
                                texts::training},
                      GuardCase{"StartWhileRunningChangesNothing",
                                GuardCase::running,
                                "org.oskel.Worker1",
                                "Start",
                                {},
                                1,
                                false,
                                true,
                                nullptr},
                      GuardCase{"StartWithoutCoordinatorChangesNothing",
                                GuardCase::emptyCoordinator,
                                "org.oskel.Worker1",
                                "Start",
                                {},
                                0,
                                false,
                                false,
                                nullptr},
                      GuardCase{"StartWhilePausingChangesNothing",
                                GuardCase::pausedInFlight,
                                "org.oskel.Worker1",
                                "Start",
                                {},
                                1,
                                false,
                                false,
                                nullptr},
                      GuardCase{"PauseWhileRunning",
                                GuardCase::running,
                                "org.oskel.Worker1",
                                "Pause",
                                {},
                                1,
                                false,
                                false,
                                texts::paused},
                      // The model's own pause would write "Paused"; the disabled button does nothing.
                      GuardCase{"PauseWhileIdleChangesNothing",
                                GuardCase::idle,
                                "org.oskel.Worker1",
                                "Pause",
                                {},
                                0,
                                false,
                                false,
                                nullptr},
                      GuardCase{"SaveRecordWithAccepted",
                                GuardCase::idleWithAccepted,
                                "org.oskel.Worker1",
                                "SaveRecord",
                                {},
                                1,
                                true,
                                false,
                                texts::verifying},
                      GuardCase{"SaveRecordWithNothingAcceptedChangesNothing",
                                GuardCase::idle,
                                "org.oskel.Worker1",
                                "SaveRecord",
                                {},
                                0,
                                false,
                                false,
                                nullptr},
                      GuardCase{"SaveRecordWhileRunningChangesNothing",
                                GuardCase::running,
                                "org.oskel.Worker1",
                                "SaveRecord",
                                {},
                                1,
                                false,
                                true,
                                nullptr},
                      GuardCase{"ActionStart",
                                GuardCase::idle,
                                "org.freedesktop.Application",
                                "ActivateAction",
                                {QStringLiteral("start"), QVariantList{}, QVariantMap{}},
                                1,
                                false,
                                true,
                                texts::training},
                      GuardCase{"ActionPause",
                                GuardCase::running,
                                "org.freedesktop.Application",
                                "ActivateAction",
                                {QStringLiteral("pause"), QVariantList{}, QVariantMap{}},
                                1,
                                false,
                                false,
                                texts::paused},
                      GuardCase{"ActionSaveRecord",
                                GuardCase::idleWithAccepted,
                                "org.freedesktop.Application",
                                "ActivateAction",
                                {QStringLiteral("save-record"), QVariantList{}, QVariantMap{}},
                                1,
                                true,
                                false,
                                texts::verifying},
                      GuardCase{"UnknownActionChangesNothing",
                                GuardCase::idle,
                                "org.freedesktop.Application",
                                "ActivateAction",
                                {QStringLiteral("format-disk"), QVariantList{}, QVariantMap{}},
                                0,
                                false,
                                false,
                                nullptr}),
    [](const ::testing::TestParamInfo<GuardCase>& param) { return std::string(param.param.name); });

TEST_F(ControlServiceTest, ActivateAndOpenHandOverThePlatformData) {
    std::vector<QVariantMap> activations;
    control->setOnActivate([&activations](const QVariantMap& data) { activations.push_back(data); });
    const QVariantMap token{{QStringLiteral("activation-token"), QStringLiteral("token-1")}};

    call(application, QStringLiteral("Activate"), {token});
    call(application, QStringLiteral("Open"), {QStringList{QStringLiteral("file:///tmp/x")}, token});
    ASSERT_EQ(activations.size(), 2u);
    EXPECT_EQ(activations[0], token);
    EXPECT_EQ(activations[1], token);
    EXPECT_EQ(fake.launcher.launchCount(), 0);
}

} // namespace
} // namespace oskel

#include "ControlServiceTest.moc"
