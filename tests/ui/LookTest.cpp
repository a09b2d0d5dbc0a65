#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <string>

#include <gtest/gtest.h>

#include "res/ResourceIds.h"
#include "ui/DialogBuilder.h"
#include "ui/ErrorBox.h"

namespace {

// What the box showed: caption, text, icon, button texts and where it sat.
struct SeenBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    QRect geometry;
    bool seen = false;
};

// Shows the real, blocking box and reads it while it runs, then answers it with OK.
SeenBox ShowAndRead(QWidget* parent, const QString& text) {
    SeenBox seen;
    QTimer::singleShot(50, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        seen.seen = true;
        seen.caption = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        for (QAbstractButton* button : box->buttons()) {
            seen.buttons.append(button->text().remove(QLatin1Char('&')));
        }
        seen.geometry = box->frameGeometry();
        box->button(QMessageBox::Ok)->click();
    });
    ErrorBox::Show(parent, text);
    return seen;
}

TEST(ErrorBoxLook, CaptionTextAndOkOnlyCentredOverItsWindow) {
    QWidget window;
    window.setGeometry(60, 80, 600, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const SeenBox box = ShowAndRead(&window, QStringLiteral("Failed to start the packet listener"));
    ASSERT_TRUE(box.seen) << "no box was shown";
    EXPECT_EQ(box.caption, QStringLiteral("Error"));
    EXPECT_EQ(box.text, QStringLiteral("Failed to start the packet listener"));
    EXPECT_EQ(box.icon, QMessageBox::NoIcon);
    EXPECT_EQ(box.buttons, QStringList{QStringLiteral("OK")});
    const QPoint offset = box.geometry.center() - window.frameGeometry().center();
    EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();
}

// At start-up the window is not shown yet: the box is centred on the screen, not placed where
// the hidden window would be.
TEST(ErrorBoxLook, CentredOnTheScreenWhenItsWindowIsNotShown) {
    QWidget hidden;
    hidden.setGeometry(0, 0, 300, 200);
    const SeenBox box = ShowAndRead(&hidden, QStringLiteral("Failed to start the packet listener"));
    ASSERT_TRUE(box.seen) << "no box was shown";
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint offset = box.geometry.center() - screen.center();
    EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();
}

// The Profiles page's list boxes show a scroll bar only while their entries do not fit.
TEST(ListBoxLook, ScrollBarOnlyWhenNeeded) {
    QWidget page;
    ASSERT_TRUE(DialogBuilder::Build(page, ResourceId::ProfilesPage));
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    for (int id : {1023, 1027}) {
        auto* list = DialogBuilder::Control<QListWidget>(page, id);
        ASSERT_NE(list, nullptr) << id;
        list->addItem(QStringLiteral("192.168.*.*"));
        QCoreApplication::processEvents();
        EXPECT_FALSE(list->verticalScrollBar()->isVisible()) << id << " with one entry";
        for (int i = 0; i < 40; ++i) {
            list->addItem(QString::number(i));
        }
        QCoreApplication::processEvents();
        EXPECT_TRUE(list->verticalScrollBar()->isVisible()) << id << " with 41 entries";
    }
}

} // namespace
