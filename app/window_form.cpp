/*
 * Builds the main window's widgets in code and gives them their visible text in a separate pass.
 * setupUi() nests three grids, with the text editor on the left and the button, selectors,
 * progress bar, list and result pane on the right, then adds the menu bar and status bar. It ends
 * by calling retranslateUi(), which writes the texts into the existing widgets and so depends on
 * all of them having been created.
 */
#include "window_form.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QRect>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QTextEdit>

#include "variants.h"

namespace {

// An explicit policy with the given horizontal stretch; vertical stretch 0,
// height-for-width as the widget has it by default.
void set_policy(QWidget* widget, QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical, int stretch) {
    QSizePolicy policy(horizontal, vertical);
    policy.setHorizontalStretch(stretch);
    policy.setVerticalStretch(0);
    // The new policy replaces the old one whole, so this flag has to be carried over.
    policy.setHeightForWidth(widget->sizePolicy().hasHeightForWidth());
    widget->setSizePolicy(policy);
}

}  // namespace

void Ui_MainWindow::setupUi(QMainWindow* MainWindow) {
    if (MainWindow->objectName().isEmpty()) MainWindow->setObjectName(QString::fromUtf8("MainWindow"));
    MainWindow->resize(972, 614);
    centralwidget = new QWidget(MainWindow);
    centralwidget->setObjectName(QString::fromUtf8("centralwidget"));
    // This grid is installed on centralwidget; the two inner ones start without a parent and are
    // adopted by addLayout() further down.
    gridLayout_3 = new QGridLayout(centralwidget);
    gridLayout_3->setObjectName(QString::fromUtf8("gridLayout_3"));
    gridLayout_2 = new QGridLayout();
    gridLayout_2->setObjectName(QString::fromUtf8("gridLayout_2"));
    gridLayout = new QGridLayout();
    gridLayout->setObjectName(QString::fromUtf8("gridLayout"));

    // Creation order is also the keyboard focus order.
    modulecomboBox = new QComboBox(centralwidget);
    // Items are added empty to fix the indices; retranslateUi() then sets the text at the same
    // index for each table entry.
    for (int i = 0; i < plumaris::MODEL_VARIANT_COUNT; ++i) modulecomboBox->addItem(QString());
    modulecomboBox->setObjectName(QString::fromUtf8("modulecomboBox"));
    set_policy(modulecomboBox, QSizePolicy::Preferred, QSizePolicy::Fixed, 1);
    gridLayout->addWidget(modulecomboBox, 1, 1, 1, 1);

    progressBar = new QProgressBar(centralwidget);
    progressBar->setObjectName(QString::fromUtf8("progressBar"));
    set_policy(progressBar, QSizePolicy::Expanding, QSizePolicy::Fixed, 1);
    progressBar->setValue(24);
    gridLayout->addWidget(progressBar, 1, 0, 1, 1);

    analyseButton = new QPushButton(centralwidget);
    analyseButton->setObjectName(QString::fromUtf8("analyseButton"));
    gridLayout->addWidget(analyseButton, 0, 0, 1, 1);

    textBrowser = new QTextBrowser(centralwidget);
    textBrowser->setObjectName(QString::fromUtf8("textBrowser"));
    set_policy(textBrowser, QSizePolicy::Expanding, QSizePolicy::Expanding, 1);
    // Spans rows 2 and 3 of column 1, while the list beside it takes only row 2.
    gridLayout->addWidget(textBrowser, 2, 1, 2, 1);

    listWidget = new QListWidget(centralwidget);
    listWidget->setObjectName(QString::fromUtf8("listWidget"));
    gridLayout->addWidget(listWidget, 2, 0, 1, 1);

    comboBox = new QComboBox(centralwidget);
    // Six empty entries, matching the indices 0 to 5 that retranslateUi() fills.
    for (int i = 0; i < 6; ++i) comboBox->addItem(QString());
    comboBox->setObjectName(QString::fromUtf8("comboBox"));
    gridLayout->addWidget(comboBox, 0, 1, 1, 1);

    textEdit = new QTextEdit(centralwidget);
    textEdit->setObjectName(QString::fromUtf8("textEdit"));
    set_policy(textEdit, QSizePolicy::Expanding, QSizePolicy::Expanding, 4);
    gridLayout_2->addWidget(textEdit, 0, 0, 1, 1);
    gridLayout_2->addLayout(gridLayout, 0, 1, 1, 1);
    gridLayout_3->addLayout(gridLayout_2, 0, 0, 1, 1);

    // The main window takes ownership of centralwidget and, through it, of the widgets created on
    // it.
    MainWindow->setCentralWidget(centralwidget);
    menubar = new QMenuBar(MainWindow);
    menubar->setObjectName(QString::fromUtf8("menubar"));
    menubar->setGeometry(QRect(0, 0, 972, 23));
    MainWindow->setMenuBar(menubar);
    statusbar = new QStatusBar(MainWindow);
    statusbar->setObjectName(QString::fromUtf8("statusbar"));
    MainWindow->setStatusBar(statusbar);

    // Has to follow the creation of the widgets, since it dereferences each one it labels.
    retranslateUi(MainWindow);
    // Matches slots named like on_analyseButton_clicked against the object names set above, so
    // changing an object name can drop a connection without a compile error.
    QMetaObject::connectSlotsByName(MainWindow);
}

void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow) {
    MainWindow->setWindowTitle(QCoreApplication::translate("MainWindow", "Plumaris V0.1", nullptr));
    // The labels are the variant table's; the translations look them up by
    // that text (listed for the translation tools below).
    for (int i = 0; i < plumaris::MODEL_VARIANT_COUNT; ++i) {
        // The label itself is the lookup key, and translate() returns it unchanged when no
        // translation is found.
        modulecomboBox->setItemText(i, QCoreApplication::translate("MainWindow", plumaris::MODEL_VARIANTS[i].label, nullptr));
    }
    analyseButton->setText(QCoreApplication::translate("MainWindow", "Start", nullptr));
    // Entry 0 is a caption rather than an amount; after it the amount is the index times 100, so
    // index 3 reads 300.
    comboBox->setItemText(0, QCoreApplication::translate("MainWindow", "生成字数", nullptr));
    comboBox->setItemText(1, QCoreApplication::translate("MainWindow", "100", nullptr));
    comboBox->setItemText(2, QCoreApplication::translate("MainWindow", "200", nullptr));
    comboBox->setItemText(3, QCoreApplication::translate("MainWindow", "300", nullptr));
    comboBox->setItemText(4, QCoreApplication::translate("MainWindow", "400", nullptr));
    comboBox->setItemText(5, QCoreApplication::translate("MainWindow", "500", nullptr));
}

// The variant labels as the translation tools find them.
[[maybe_unused]] static const char* const kVariantLabels[] = {
    QT_TRANSLATE_NOOP("MainWindow", "散文"),
    QT_TRANSLATE_NOOP("MainWindow", "斗破苍穹"),
    QT_TRANSLATE_NOOP("MainWindow", "Orsandel"),
    QT_TRANSLATE_NOOP("MainWindow", "对联"),
};
