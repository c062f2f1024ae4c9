// The main window's form: the widget tree, its grid cells and its texts.
#pragma once

// Holds pointers to the widgets and layouts of one window, null until setupUi creates them. Qt's
// parent links make the window their owner, so this class deletes nothing and its pointers last
// only as long as the window. retranslateUi needs setupUi first.
class QGridLayout;
class QMainWindow;
class QMenuBar;
class QPushButton;
class QComboBox;
class QProgressBar;
class QListWidget;
class QStatusBar;
class QTextBrowser;
class QTextEdit;
class QWidget;

class Ui_MainWindow {
public:
    QWidget* centralwidget = nullptr;
    QGridLayout* gridLayout_3 = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
    QGridLayout* gridLayout = nullptr;
    QComboBox* modulecomboBox = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* analyseButton = nullptr;
    QTextBrowser* textBrowser = nullptr;
    QListWidget* listWidget = nullptr;
    QComboBox* comboBox = nullptr;
    QTextEdit* textEdit = nullptr;
    QMenuBar* menubar = nullptr;
    QStatusBar* statusbar = nullptr;

    void setupUi(QMainWindow* MainWindow);
    void retranslateUi(QMainWindow* MainWindow);
};
