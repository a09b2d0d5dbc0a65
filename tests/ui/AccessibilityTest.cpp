// What a screen reader and a keyboard user get from the windows: a spoken name for every
// control that takes the focus, names that tell alike-looking controls apart, and menus that
// open and act from the keyboard.
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "tests/support/FakeCapture.h"
#include "tests/support/FakeTray.h"
#include "ui/CHistoryDlg.h"
#include "ui/CMainDlg.h"
#include "ui/DialogBuilder.h"
#include "ui/DisplaySettings.h"
#include "ui/OptionsDlg.h"
#include "ui/OptionsProfile.h"
#include "ui/PlanDlg.h"

namespace {

// What a screen reader says for the control: its accessible name, else the text of the label
// whose buddy it is, else a button's own text ("&" marks a mnemonic and is not spoken). Not
// what Qt's accessibility interface gives as the name of a combo box on Linux: its current
// entry ("Home"), which says nothing of what the box chooses.
QString SpokenName(QWidget& widget) {
    if (!widget.accessibleName().isEmpty()) {
        return widget.accessibleName();
    }
    for (const QLabel* label : widget.window()->findChildren<QLabel*>()) {
        if (label->buddy() == &widget) {
            return QString(label->text()).remove(QLatin1Char('&'));
        }
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) {
        return QString(button->text()).remove(QLatin1Char('&'));
    }
    return {};
}

// A combo box's or spin box's edit field and a tab widget's tab bar are parts of that control:
// the screen reader speaks the control's name for them.
bool IsPartOfAnotherControl(const QWidget& widget) {
    const QWidget* parent = widget.parentWidget();
    return qobject_cast<const QComboBox*>(parent) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(parent) != nullptr ||
           qobject_cast<const QTabWidget*>(parent) != nullptr;
}

// The controls of `window` that Tab or a click can reach, each with what it is spoken as.
std::vector<std::pair<QWidget*, QString>> FocusableControls(QWidget& window) {
    std::vector<std::pair<QWidget*, QString>> controls;
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        // A combo box's dropped list lies in a pop-up window of its own, part of the combo.
        if ((widget->focusPolicy() & Qt::TabFocus) == 0 || widget->focusProxy() != nullptr ||
            widget->window() != &window || IsPartOfAnotherControl(*widget)) {
            continue;
        }
        controls.emplace_back(widget, SpokenName(*widget));
    }
    return controls;
}

std::string Describe(const QWidget& widget) {
    return (QString::fromLatin1(widget.metaObject()->className()) + " '" + widget.objectName() +
            "' in " + widget.window()->windowTitle())
        .toStdString();
}

// Every focusable control has a name, and no two in one window are spoken alike (three
// buttons all called "Add" would be).
void ExpectEveryControlNamedOnce(QWidget& window) {
    const auto controls = FocusableControls(window);
    EXPECT_FALSE(controls.empty());
    std::map<QString, std::string> seen;
    for (const auto& [widget, name] : controls) {
        EXPECT_FALSE(name.trimmed().isEmpty()) << Describe(*widget) << " has no spoken name";
        const auto [at, fresh] = seen.emplace(name, Describe(*widget));
        EXPECT_TRUE(fresh) << Describe(*widget) << " and " << at->second << " are both '"
                           << name.toStdString() << "'";
    }
}

QWidget* Named(const QWidget& window, const QString& name) {
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (widget->accessibleName() == name) {
            return widget;
        }
    }
    return nullptr;
}

class Accessibility : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(directory.isValid());
        dlg = std::make_unique<CMainDlg>(std::make_unique<FakeCapture>(log, "192.0.2.1 "),
                                         std::make_unique<FakeTray>(),
                                         directory.path().toStdString() + "/");
        Profile home;
        home.name = "Home";
        store.profiles.push_back(home);
    }

    QTemporaryDir directory;
    std::vector<std::string> log;
    std::unique_ptr<CMainDlg> dlg;
    ProfileStore store;
    DisplaySettings settings;
};

TEST_F(Accessibility, EveryFocusableControlOfEachWindowIsNamed) {
    dlg->show();
    ExpectEveryControlNamedOnce(*dlg);

    OptionsDlg options;
    options.settings = &settings;
    options.SetProfiles(&store);
    options.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&options));
    ExpectEveryControlNamedOnce(options);

    CHistoryDlg history;
    history.profiles = &store;
    history.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&history));
    ExpectEveryControlNamedOnce(history);
    PlanDlg plan;
    plan.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plan));
    ExpectEveryControlNamedOnce(plan);
}

// Qt on Linux gives a combo box's entry ("Home") as its name; what the box chooses is spoken
// from the label beside it, through the "labelled by" relation the label's buddy makes.
TEST_F(Accessibility, SelectorsAreLabelledByTheTextBesideThem) {
    OptionsDlg options;
    options.settings = &settings;
    options.SetProfiles(&store);
    CHistoryDlg history;
    history.profiles = &store;
    struct Labelled {
        QWidget* window;
        int id;
        const char* label;
    };
    const Labelled cases[] = {{&options, 1018, "Data Rate:"}, {&options, 1017, "Graph History:"},
                              {&options, 1021, "Profile:"},   {&options, 1030, "IP:"},
                              {&history, 1036, "Profile:"},   {&history, 1042, "Size:"}};
    for (const Labelled& c : cases) {
        QWidget* control = DialogBuilder::Find(*c.window, c.id);
        ASSERT_NE(control, nullptr) << c.id;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(face, nullptr) << c.id;
        QStringList labels;
        for (const auto& [other, relation] : face->relations(QAccessible::Label)) {
            if (const auto* label = qobject_cast<const QLabel*>(other->object())) {
                labels << label->text();
            }
        }
        EXPECT_EQ(labels, QStringList{QString::fromLatin1(c.label)}) << c.id;
    }
}

// Each figure is named for what the window writes into it: a rate sample of each kind lands in
// the two labels that say so.
TEST_F(Accessibility, FiguresAreNamedForWhatTheyShow) {
    struct Figure {
        std::int8_t kind;
        const char* down;
        const char* up;
    };
    const Figure figures[] = {{0, "Current download rate", "Current upload rate"},
                              {1, "Average download rate", "Average upload rate"},
                              {2, "Current download overhead", "Current upload overhead"},
                              {3, "Average download overhead", "Average upload overhead"}};
    dlg->displaySettings.rateDivisor = 1;
    for (const Figure& figure : figures) {
        dlg->OnRateSample(figure.kind, 1111.0f + float(figure.kind), 2222.0f);
        QCoreApplication::processEvents();
        auto* down = qobject_cast<QLabel*>(Named(*dlg, QString::fromLatin1(figure.down)));
        auto* up = qobject_cast<QLabel*>(Named(*dlg, QString::fromLatin1(figure.up)));
        ASSERT_NE(down, nullptr) << figure.down;
        ASSERT_NE(up, nullptr) << figure.up;
        EXPECT_EQ(down->text(), QString::number(1111 + figure.kind) + QStringLiteral(".00"))
            << figure.down;
        EXPECT_EQ(up->text(), QStringLiteral("2222.00")) << figure.up;
    }
}

struct FilterPair {
    const char* name;
    const char* field;
    const char* add;
    const char* remove;
    const char* list;
    const char* entry;
};

void PrintTo(const FilterPair& pair, std::ostream* os) {
    *os << pair.name;
}

class FilterControls : public Accessibility, public ::testing::WithParamInterface<FilterPair> {};

// The controls found by their spoken names do what the names say: typing into the field named
// for a filter and pressing the button named "Add ..." puts the entry into the list named for
// it, and "Remove ..." takes it out again.
TEST_P(FilterControls, DoWhatTheirNamesSay) {
    const FilterPair& c = GetParam();
    OptionsDlg options;
    options.settings = &settings;
    options.SetProfiles(&store);
    options.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&options));
    DialogBuilder::Control<QTabWidget>(options, 1014)->setCurrentIndex(1);
    auto* field = qobject_cast<QLineEdit*>(Named(options, QString::fromLatin1(c.field)));
    auto* add = qobject_cast<QPushButton*>(Named(options, QString::fromLatin1(c.add)));
    auto* remove = qobject_cast<QPushButton*>(Named(options, QString::fromLatin1(c.remove)));
    auto* list = qobject_cast<QListWidget*>(Named(options, QString::fromLatin1(c.list)));
    ASSERT_TRUE(field != nullptr && add != nullptr && remove != nullptr && list != nullptr);
    const int before = list->count();
    field->setText(QString::fromLatin1(c.entry));
    QTest::mouseClick(add, Qt::LeftButton);
    ASSERT_EQ(list->count(), before + 1);
    const QList<QListWidgetItem*> found =
        list->findItems(QString::fromLatin1(c.entry), Qt::MatchContains);
    ASSERT_EQ(found.size(), 1);
    list->setCurrentItem(found.front());
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(list->count(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, FilterControls,
    ::testing::Values(FilterPair{"Ip", "IP filter to add", "Add IP filter", "Remove IP filter",
                                 "IP filters", "203.0.113.7"},
                      FilterPair{"Port", "Port filter to add", "Add port filter",
                                 "Remove port filter", "Port filters", "8080"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each menu title and item has a mnemonic ("&File"), and no two in one menu share a letter.
TEST_F(Accessibility, MenuMnemonicsAreUniqueWithinEachMenu) {
    auto* bar = dlg->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    std::vector<QList<QAction*>> menus{bar->actions()};
    for (QAction* title : bar->actions()) {
        ASSERT_NE(title->menu(), nullptr);
        menus.push_back(title->menu()->actions());
    }
    for (const QList<QAction*>& actions : menus) {
        QSet<QChar> letters;
        for (QAction* action : actions) {
            if (action->isSeparator()) {
                continue;
            }
            const QString text = action->text();
            const qsizetype amp = text.indexOf(QLatin1Char('&'));
            ASSERT_TRUE(amp >= 0 && amp + 1 < text.size()) << text.toStdString();
            const QChar letter = text.at(amp + 1).toLower();
            EXPECT_FALSE(letters.contains(letter)) << text.toStdString();
            letters.insert(letter);
        }
    }
}

// Opens the manual's address instead of starting the desktop's browser.
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> opened;
  public slots:
    void Open(const QUrl& url) { opened.append(url); }
};

// Ctrl+Q ends the run as File -> Exit does; F1 opens the manual as Help -> Manual does.
TEST_F(Accessibility, CtrlQExitsAndF1OpensTheManual) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "Open");
    auto* exit = dlg->findChild<QAction*>(QStringLiteral("32773"));
    ASSERT_NE(exit, nullptr);
    QSignalSpy exits(exit, &QAction::triggered);
    bool exitedByKey = false;
    QTimer::singleShot(0, dlg.get(), [&] {
        QApplication::setActiveWindow(dlg.get());
        QTest::keyClick(dlg.get(), Qt::Key_F1);
        QTest::keyClick(dlg.get(), Qt::Key_Q, Qt::ControlModifier);
        exitedByKey = exits.count() == 1;
        if (!exitedByKey) {
            dlg->OnExit(); // ends exec() all the same, so a failure is reported, not a hang
        }
    });
    dlg->exec();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_TRUE(exitedByKey);
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_TRUE(catcher.opened.front().toLocalFile().endsWith(QStringLiteral("manual.html")));
}

} // namespace

#include "AccessibilityTest.moc"
