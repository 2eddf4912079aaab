// SPDX-License-Identifier: MIT
#include "control/ControlService.h"

#include "binding/ObservableModel.h"
#include "fakes/FakePlatform.h"
#include "model/WorkerModel.h"
#include "model/WorkerTexts.h"
#include "protocol/worker/WorkerContract.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFile>
#include <QTest>
#include <QXmlStreamReader>
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace oskel {
namespace {

using testing::FakePlatform;

// Tests the worker's D-Bus service over a real session bus. A second connection in the same
// process plays the client, so requests, answers and change signals travel through the bus while
// the service works on a model built from fakes. Both ends live on one thread, which is why calls
// are sent asynchronously and the event loop is run until the answer is in. Worker runs end only
// when a test calls finish and then runPosted; settle must follow before the recorded changes are
// counted.
const QString service = QString::fromLatin1(ControlService::serviceName);
const QString path = QString::fromLatin1(ControlService::objectPath);
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString worker1 = QString::fromLatin1(ControlService::interfaceName);

// The three counters differ, so a value that lands in the wrong property makes a comparison fail.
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
    // Qt looks this slot up by the text in the fixture's SLOT macros, so its name and parameter
    // types must stay in step with them.
    void record(const QString& interface, const QVariantMap& changed, const QStringList& /*invalidated*/) {
        // The signal names the interface it speaks for; changes of other interfaces on the same
        // object are left out of the count.
        if (interface == worker1)
            changes.push_back(changed);
    }
};

namespace {

// Gives each test its own model, service and client connection. The test drives the worker's side
// through fake and the caller's side through call, send and get.
class ControlServiceTest : public ::testing::Test {
protected:
    ControlServiceTest() {
        // Set before makeService, because the model takes its coordinator when it is built.
        fake.environment.variables["OSKEL_TEST_COORDINATOR"] = "https://coordinator.test";
        makeService();
        EXPECT_TRUE(control->registered());
        // The name is claimed after the object is registered, so a caller that finds the name also
        // finds the object.
        EXPECT_TRUE(QDBusConnection::sessionBus().registerService(service));
        EXPECT_TRUE(client.connect(service, path, properties, QStringLiteral("PropertiesChanged"), &recorder,
                                   SLOT(record(QString, QVariantMap, QStringList))));
    }

    ~ControlServiceTest() override {
        // The signal is disconnected first, so that nothing sent during the rest of the teardown
        // reaches the recorder.
        client.disconnect(service, path, properties, QStringLiteral("PropertiesChanged"), &recorder,
                          SLOT(record(QString, QVariantMap, QStringList)));
        QDBusConnection::sessionBus().unregisterService(service);
        control.reset();
        // Qt keeps named connections in a process-wide table. Without this, the next test's
        // connectToBus would get this same connection back instead of a new one.
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }

    /// A model and its front end anew, from the fakes as they are now.
    void makeService() {
        // Torn down from the service to the model, since each was built on a reference to the
        // next. Assigning a new model first would leave the old state and service pointing at a
        // destroyed one.
        control.reset();
        state.reset();
        model.reset();
        model = std::make_unique<WorkerModel>(fake.platform());
        state = std::make_unique<ObservableModel>(*model);
        control = std::make_unique<ControlService>(*state, QDBusConnection::sessionBus(),
                                                   ControlService::Front::window);
    }

    /// A call from the client, answered by the service on this same thread while the loop runs.
    QDBusPendingCall send(const QString& interface, const QString& method,
                          const QVariantList& arguments = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        // A blocking call would stop the very thread that has to answer it. After 5000 ms without
        // an answer, the call finishes with an error.
        return client.asyncCall(message, 5000);
    }
    /// The answer, once it came. Anything the service announced before answering has reached the recorder.
    static QDBusMessage answerTo(QDBusPendingCall& pending) {
        // The wait of 10 s is longer than the 5 s limit of the call, so an unanswered call
        // normally ends here as an error reply and not as a failed wait.
        EXPECT_TRUE(QTest::qWaitFor([&pending] { return pending.isFinished(); }, 10000));
        QCoreApplication::processEvents();
        return pending.reply();
    }
    QDBusMessage call(const QString& interface, const QString& method, const QVariantList& arguments = {}) {
        QDBusPendingCall pending = send(interface, method, arguments);
        return answerTo(pending);
    }
    QDBusMessage callWorker(const QString& method) { return call(worker1, method); }
    QVariant get(const QString& name) {
        const QDBusMessage reply = call(properties, QStringLiteral("Get"), {worker1, name});
        // Get wraps its value in a D-Bus variant, which is unwrapped here. A reply without
        // arguments gives an invalid QVariant.
        return reply.arguments().isEmpty() ? QVariant()
                                           : reply.arguments().constFirst().value<QDBusVariant>().variant();
    }
    /// Lets pending announcements go out, and a round trip bring them back.
    void settle() { get(QStringLiteral("Status")); }

    // Members are destroyed in reverse order, so the fakes, declared first, outlive the model,
    // state and service built on them.
    FakePlatform fake;
    std::unique_ptr<WorkerModel> model;
    std::unique_ptr<ObservableModel> state;
    std::unique_ptr<ControlService> control;
    // A connection apart from sessionBus(), which the service uses, so that messages between the
    // two really pass through the bus.
    QDBusConnection client =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("client"));
    ChangeRecorder recorder;
};

// Accepted and TestBalance are set directly on the model; the other three show what the fixture
// and the model start with, so PluggedOnly is true by default.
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
    // Start changes several properties at once and must announce them together. That change is
    // checked and then cleared, so the count for the result begins at zero.
    callWorker(QStringLiteral("Start"));
    settle();
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(recorder.changes[0].value(QStringLiteral("Running")), QVariant(true));
    EXPECT_EQ(recorder.changes[0].value(QStringLiteral("WorkerInFlight")), QVariant(true));
    recorder.changes.clear();

    // Three steps are needed: finish hands over the end, runPosted lets the model apply it, and
    // settle brings the signal back to the recorder.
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
    // Counts the model's own announcements: 1 after Balanced, 2 after PluggedOnly, and still 2
    // after the refused write to Running.
    int signals = 0;
    model->objectWillChange.connect([&signals] { ++signals; });

    // Set takes its third argument as a D-Bus variant, so the value is wrapped in QDBusVariant; a
    // bare bool would be sent with another signature.
    call(properties, QStringLiteral("Set"),
         {worker1, QStringLiteral("Balanced"), QVariant::fromValue(QDBusVariant(true))});
    EXPECT_TRUE(model->balanced());
    EXPECT_EQ(signals, 1);
    // PluggedOnly starts as true, so false is a real change and has to raise a signal.
    call(properties, QStringLiteral("Set"),
         {worker1, QStringLiteral("PluggedOnly"), QVariant::fromValue(QDBusVariant(false))});
    EXPECT_FALSE(model->pluggedOnly());
    EXPECT_EQ(signals, 2);

    const QDBusMessage refused =
        call(properties, QStringLiteral("Set"),
             {worker1, QStringLiteral("Running"), QVariant::fromValue(QDBusVariant(true))});
    EXPECT_EQ(refused.errorName(), QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly"));
    EXPECT_FALSE(model->running());
    EXPECT_EQ(signals, 2);
}

// A value of another D-Bus type is refused as it is, never converted: "yes" and 2 are not true.
TEST_F(ControlServiceTest, WritablePropertiesTakeOnlyABoolean) {
    struct Case {
        const char* name;
        QVariant value;
    };
    // A conversion would not always show in the property: QVariant turns "yes" into true but int32
    // 0 into false, which may be the value already held. So the error name is checked for each
    // write, besides the final values and the signal count.
    const Case cases[] = {
        {"string yes", QStringLiteral("yes")},
        {"empty string", QString()},
        {"string true", QStringLiteral("true")},
        {"int32 2", qint32{2}},
        {"int32 0", qint32{0}},
        {"uint32 1", quint32{1}},
        {"byte 1", QVariant::fromValue(uchar{1})},
        {"double 1", 1.0},
        {"string list", QStringList{QStringLiteral("a")}},
    };
    const bool balancedBefore = model->balanced();
    const bool pluggedOnlyBefore = model->pluggedOnly();
    int signals = 0;
    model->objectWillChange.connect([&signals] { ++signals; });
    // Two properties with nine values each make 18 writes, and the signal count must still be 0
    // after them.
    for (const char* property : {"Balanced", "PluggedOnly"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(property) + " = " + c.name);
            const QDBusMessage reply =
                call(properties, QStringLiteral("Set"),
                     {worker1, QString::fromLatin1(property), QVariant::fromValue(QDBusVariant(c.value))});
            EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
        }
    }
    EXPECT_EQ(model->balanced(), balancedBefore);
    EXPECT_EQ(model->pluggedOnly(), pluggedOnlyBefore);
    EXPECT_EQ(signals, 0);
}

// Each method is its button: allowed exactly when the button is enabled; otherwise nothing changes and the
// answer is an error that says why.
struct GuardCase {
    const char* name;
    // The state the model is brought into before the call; the switch in the test body turns each
    // name into steps.
    enum Setup { idle, running, idleWithAccepted, pausedInFlight, emptyCoordinator, workerMissing } setup;
    const char* interface;
    const char* method;
    QVariantList arguments;
    const char* error;   // the error the call is answered with, or null for a plain answer
    int launches;        // worker launches once the call is answered, counting the setup's
    bool exportLaunched; // whether the last launch is a record export
    bool runningAfter;
    // Null means the status must be the same as before the call. Set together with error, it must
    // also appear in the error message.
    const char* statusAfter;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const GuardCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case runs in a fresh fixture, so the launch counts in the table start from zero.
class ControlGuardTest : public ControlServiceTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(ControlGuardTest, MethodHasItsButtonsGuard) {
    const GuardCase& c = GetParam();
    switch (c.setup) {
    case GuardCase::idle:
        break;
    // One finished run leaves the model running between tasks: one launch counted and no worker in
    // flight. The next task waits on the virtual clock, which the test does not move, so no second
    // launch adds to the count.
    case GuardCase::running:
        model->start();
        fake.launcher.finish(0, acceptedResult);
        fake.loop->runPosted();
        break;
    case GuardCase::idleWithAccepted:
        model->setAccepted(3);
        break;
    // Pausing without finish leaves the worker in flight. The accepted count is set so that a
    // refused SaveRecord cannot be put down to having nothing to save.
    case GuardCase::pausedInFlight:
        model->start();
        model->pause();
        model->setAccepted(3);
        break;
    // The fixture has already built a model with a coordinator, so the changed variable takes
    // effect only through a rebuild.
    case GuardCase::emptyCoordinator:
        fake.environment.variables["OSKEL_TEST_COORDINATOR"] = "";
        makeService();
        break;
    // No rebuild here: the model asks for the worker when it starts a cycle, so it finds the path
    // gone.
    case GuardCase::workerMissing:
        fake.locator.path.reset();
        break;
    }
    // Taken after the setup, which may have changed the status, and compared at the end when the
    // case names no status of its own.
    const std::string statusBefore = model->status();

    // Sent without waiting, because an export is answered only after the finish further down;
    // waiting here would run into the call's time limit.
    QDBusPendingCall pending =
        send(QString::fromLatin1(c.interface), QString::fromLatin1(c.method), c.arguments);
    if (c.exportLaunched) {
        // A save is answered once its run has ended.
        ASSERT_TRUE(QTest::qWaitFor([&] { return fake.launcher.launchCount() == c.launches; }, 5000));
        // Gives an answer sent too early the chance to arrive, so that the check for an unfinished
        // call means something.
        QCoreApplication::processEvents();
        EXPECT_FALSE(pending.isFinished());
        fake.launcher.finish(0);
        fake.loop->runPosted();
    }
    const QDBusMessage reply = answerTo(pending);
    if (c.error) {
        EXPECT_EQ(reply.errorName().toStdString(), c.error);
        EXPECT_FALSE(reply.errorMessage().isEmpty()) << "the message says why";
        // Of the error cases, StartThatStopsAtOnce alone names a status: its call did begin, so
        // the reason is found in the status and not in a guard.
        if (c.statusAfter) {
            EXPECT_TRUE(reply.errorMessage().contains(QString::fromUtf8(c.statusAfter)))
                << "what stopped it, as the window shows it";
        }
    } else {
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    EXPECT_EQ(fake.launcher.launchCount(), c.launches);
    // last() needs at least one launch, so the arguments are looked at only when the case expects
    // some.
    if (c.launches > 0) {
        const auto& arguments = fake.launcher.last().request.arguments;
        // This argument tells a record export from an ordinary worker run; both go through the
        // same launcher.
        EXPECT_EQ(std::find(arguments.begin(), arguments.end(), "--export-proof") != arguments.end(),
                  c.exportLaunched);
    }
    EXPECT_EQ(model->running(), c.runningAfter);
    EXPECT_EQ(model->status(), c.statusAfter ? std::string(c.statusAfter) : statusBefore);
}

const QString application = QString::fromLatin1(ControlService::applicationInterfaceName);
// Spelled out instead of taken from ControlService, so renaming the interface there makes these
// calls fail.
constexpr const char* worker1Name = "org.oskel.Worker1";
constexpr const char* applicationName = "org.freedesktop.Application";
const QVariantList noArguments;
// ActivateAction takes a name, a list of parameters and the platform data; the last two are sent
// empty but must be present to match the signature.
QVariantList action(const char* name) {
    return {QString::fromLatin1(name), QVariantList{}, QVariantMap{}};
}

// The values after the arguments are error, launches, exportLaunched, runningAfter and
// statusAfter. StartFromIdle thus expects a plain answer, one launch that is no export, a running
// model and the training status. In StartWhileRunning the single launch is the setup's own, so the
// refused call added none.
INSTANTIATE_TEST_SUITE_P(
    Buttons, ControlGuardTest,
    ::testing::Values(
        GuardCase{"StartFromIdle", GuardCase::idle, worker1Name, "Start", noArguments, nullptr, 1, false,
                  true, texts::training},
        GuardCase{"StartWhileRunning", GuardCase::running, worker1Name, "Start", noArguments,
                  "org.oskel.Worker1.Error.Running", 1, false, true, nullptr},
        GuardCase{"StartWithoutCoordinator", GuardCase::emptyCoordinator, worker1Name, "Start", noArguments,
                  "org.oskel.Worker1.Error.NoCoordinator", 0, false, false, nullptr},
        GuardCase{"StartWhilePausing", GuardCase::pausedInFlight, worker1Name, "Start", noArguments,
                  "org.oskel.Worker1.Error.WorkerInFlight", 1, false, false, nullptr},
        // The first cycle finds no worker: the call did start, and stopped at once.
        GuardCase{"StartThatStopsAtOnce", GuardCase::workerMissing, worker1Name, "Start", noArguments,
                  "org.oskel.Worker1.Error.Stopped", 0, false, false, texts::needsAttention},
        GuardCase{"PauseWhileRunning", GuardCase::running, worker1Name, "Pause", noArguments, nullptr, 1,
                  false, false, texts::paused},
        // The model's own pause would write "Paused"; the disabled button does nothing.
        GuardCase{"PauseWhileIdle", GuardCase::idle, worker1Name, "Pause", noArguments,
                  "org.oskel.Worker1.Error.NotRunning", 0, false, false, nullptr},
        GuardCase{"SaveRecordWithAccepted", GuardCase::idleWithAccepted, worker1Name, "SaveRecord",
                  noArguments, nullptr, 1, true, false, texts::recordSaved},
        GuardCase{"SaveRecordWithNothingAccepted", GuardCase::idle, worker1Name, "SaveRecord", noArguments,
                  "org.oskel.Worker1.Error.NothingToSave", 0, false, false, nullptr},
        GuardCase{"SaveRecordWhileRunning", GuardCase::running, worker1Name, "SaveRecord", noArguments,
                  "org.oskel.Worker1.Error.Running", 1, false, true, nullptr},
        GuardCase{"SaveRecordWhilePausing", GuardCase::pausedInFlight, worker1Name, "SaveRecord", noArguments,
                  "org.oskel.Worker1.Error.WorkerInFlight", 1, false, false, nullptr},
        GuardCase{"StartWithAnArgument",
                  GuardCase::idle,
                  worker1Name,
                  "Start",
                  {true},
                  "org.freedesktop.DBus.Error.InvalidArgs",
                  0,
                  false,
                  false,
                  nullptr},
        GuardCase{"ActionStart", GuardCase::idle, applicationName, "ActivateAction", action("start"), nullptr,
                  1, false, true, texts::training},
        GuardCase{"ActionPause", GuardCase::running, applicationName, "ActivateAction", action("pause"),
                  nullptr, 1, false, false, texts::paused},
        GuardCase{"ActionSaveRecord", GuardCase::idleWithAccepted, applicationName, "ActivateAction",
                  action("save-record"), nullptr, 1, true, false, texts::recordSaved},
        GuardCase{"ActionStartWhileRunning", GuardCase::running, applicationName, "ActivateAction",
                  action("start"), "org.oskel.Worker1.Error.Running", 1, false, true, nullptr},
        GuardCase{"UnknownAction", GuardCase::idle, applicationName, "ActivateAction", action("format-disk"),
                  "org.freedesktop.DBus.Error.InvalidArgs", 0, false, false, nullptr}),
    [](const ::testing::TestParamInfo<GuardCase>& param) { return std::string(param.param.name); });

// A save is answered when its run has ended; one that fails says what the window says.
TEST_F(ControlServiceTest, SaveRecordAnswersWithTheEndOfItsRun) {
    // Without an accepted result the call would be refused with NothingToSave before any launch.
    model->setAccepted(3);
    QDBusPendingCall failing = send(worker1, QStringLiteral("SaveRecord"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return fake.launcher.launchCount() == 1; }, 5000));
    // Exit status 2 fails an export, although an ordinary worker run that ends with 2 leaves the
    // model running.
    fake.launcher.finish(2);
    fake.loop->runPosted();
    const QDBusMessage failed = answerTo(failing);
    EXPECT_EQ(failed.errorName(), QStringLiteral("org.oskel.Worker1.Error.RecordNotSaved"));
    EXPECT_EQ(failed.errorMessage().toStdString(), texts::couldNotVerifyRecord);

    // The launch itself fails, so no run is left to wait for and the call is answered without a
    // finish.
    fake.launcher.failNextLaunch("Permission denied");
    const QDBusMessage notBegun = callWorker(QStringLiteral("SaveRecord"));
    EXPECT_EQ(notBegun.errorName(), QStringLiteral("org.oskel.Worker1.Error.RecordNotSaved"));
    EXPECT_EQ(notBegun.errorMessage().toStdString(), texts::couldNotSaveRecord);

    // A caller still waiting when the instance goes is told so rather than left waiting.
    const int launches = fake.launcher.launchCount();
    QDBusPendingCall waiting = send(worker1, QStringLiteral("SaveRecord"));
    // The failed launch was counted as an attempt but not recorded, so launches is 1 here and the
    // wait is for 2.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.launcher.launchCount() == launches + 1; }, 5000));
    // Destroys the service while the call is open, which must send the answer. The fixture's
    // destructor resets the pointer again, which does nothing once it is empty.
    control.reset();
    EXPECT_EQ(answerTo(waiting).errorName(), QStringLiteral("org.oskel.Worker1.Error.RecordNotSaved"));
}

// The worker's record of the last verdict reaches the bus after the task, in one change with the result.
TEST_F(ControlServiceTest, LastVerdictShowsWhatTheWorkerSaved) {
    // A dictionary arrives as an undecoded QDBusArgument, so its signature can be checked even
    // while it has no entries.
    EXPECT_EQ(get(QStringLiteral("LastVerdict")).value<QDBusArgument>().currentSignature(),
              QStringLiteral("a{sv}"));
    EXPECT_TRUE(qdbus_cast<QVariantMap>(get(QStringLiteral("LastVerdict"))).isEmpty()) << "none yet";
    callWorker(QStringLiteral("Start"));
    settle();
    recorder.changes.clear();

    // The file must be in place before the end of the run is handled; otherwise the verdict would
    // miss the change that carries the result.
    fake.files.files[*model->folder() + "/workflow-state.json"] =
        R"({"lastVerdict":{"outcome":"rejected","reason":"does not improve on the checkpoint",)"
        R"("solutionRight":12,"solutionTotal":12,"checkpointRight":12,"checkpointTotal":12}})";
    // The output holds just the status, so the reason and the counts expected below can come only
    // from the file.
    fake.launcher.finish(0, R"({"status":"rejected"})");
    fake.loop->runPosted();
    settle();
    const QVariantMap expected{
        {QStringLiteral("outcome"), QStringLiteral("rejected")},
        {QStringLiteral("reason"), QStringLiteral("does not improve on the checkpoint")},
        {QStringLiteral("solutionRight"), qlonglong{12}},
        {QStringLiteral("solutionTotal"), qlonglong{12}},
        {QStringLiteral("checkpointRight"), qlonglong{12}},
        {QStringLiteral("checkpointTotal"), qlonglong{12}}};
    EXPECT_EQ(qdbus_cast<QVariantMap>(get(QStringLiteral("LastVerdict"))), expected);
    // Exactly one change, so the verdict and the detail checked below were announced together.
    ASSERT_EQ(recorder.changes.size(), 1u);
    EXPECT_EQ(qdbus_cast<QVariantMap>(recorder.changes[0].value(QStringLiteral("LastVerdict"))), expected);
    EXPECT_TRUE(recorder.changes[0].contains(QStringLiteral("Detail")));
}

// What the object answers is what the interface files describe: every property with its type, and
// introspection that names them.
TEST_F(ControlServiceTest, AnswersAsTheInterfaceFilesDescribe) {
    QFile file(QStringLiteral(OSKEL_WORKER1_XML));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    std::map<QString, QString> described;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        // Takes in property elements alone; methods and signals in the file are not compared by
        // this test.
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("property"))
            described[xml.attributes().value(QLatin1String("name")).toString()] =
                xml.attributes().value(QLatin1String("type")).toString();
    }
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    ASSERT_FALSE(described.empty());

    const QDBusMessage all = call(properties, QStringLiteral("GetAll"), {worker1});
    ASSERT_EQ(all.type(), QDBusMessage::ReplyMessage) << all.errorMessage().toStdString();
    const QVariantMap values = qdbus_cast<QVariantMap>(all.arguments().constFirst());
    std::map<QString, QString> served;
    // Containers arrive undecoded and report their own signature. Simple values are already
    // decoded, so their D-Bus type is derived from the Qt type, for example "x" from qlonglong and
    // "b" from bool.
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        served[it.key()] = it.value().canConvert<QDBusArgument>()
                               ? it.value().value<QDBusArgument>().currentSignature()
                               : QString::fromLatin1(QDBusMetaType::typeToSignature(it.value().metaType()));
    // Comparing whole maps catches a property missing on either side as well as one with a
    // different type.
    EXPECT_EQ(served, described);

    const QDBusMessage introspection =
        call(QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    ASSERT_EQ(introspection.type(), QDBusMessage::ReplyMessage);
    const QString text = introspection.arguments().constFirst().toString();
    // This is a plain text search, so the introspection must write the name attribute directly
    // before the type.
    for (const auto& [name, type] : described)
        EXPECT_TRUE(text.contains(QStringLiteral("<property name=\"%1\" type=\"%2\"").arg(name, type)))
            << name.toStdString();
    for (const char* interface :
         {"org.oskel.Worker1", "org.freedesktop.Application", "org.freedesktop.DBus.Properties"})
        EXPECT_TRUE(text.contains(QStringLiteral("<interface name=\"%1\"").arg(QLatin1String(interface))))
            << interface;
}

// Activate carries only platform data, while Open puts a list of URIs before it. Both must reach
// the same callback with the data unchanged, and neither may launch a worker.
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
