// The window as a person uses it, on Qt's offscreen platform. A tiny model
// lies beside this executable as variant 0 ("model/") and variant 3
// ("poemmodel/"); variants 1 and 2 are missing.
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtGui/QClipboard>
#include <QtGui/QFont>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtCore/QRegularExpression>
#include <QtTest/QtTest>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QProgressDialog>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QTextEdit>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "arg.h"
#include "fixtures.h"
#include "length_notes.h"
#include "main_window.h"
#include "pane_divider.h"
#include "status_elision.h"
#include "variant_controller.h"
#include "plumaris_version.h"
#define PLUMARIS_VERSION_TEXT PLUMARIS_VERSION
#include "gpt2_model.h"
#include "draft_file.h"
#include "results_actions.h"
#include "run_groups.h"
#include "file_dialog_paths.h"
#include "run.h"
#include "text_assembly.h"
#include "token_text.h"
#include "tokenization_bert.h"
#include "settings_dialog.h"
#include "pull.h"
#include "test_hub_server.h"
#include "translation.h"

namespace {

// How long a test waits for a state (a run's end, a load, a box) before it
// calls it a hang. Every wait is for a state the window reaches; this bound
// only turns a hang into a failure, so it is far beyond any run's length.
constexpr int kHangMs = 1800000;  // ctest runs the program with QTEST_FUNCTION_TIMEOUT above it

// The message box the window opened last, if any.
QMessageBox* open_box(QWidget* window) {
    const auto boxes = window->findChildren<QMessageBox*>();
    for (auto* box : boxes) {
        // A closed box can remain a child of the window until its deletion is carried out, so
        // being a child is not enough: it has to be visible.
        if (box->isVisible()) return box;
    }
    return nullptr;
}

// Closing a box that deletes itself merely queues the deletion. Delivering the queued deletions
// now keeps old boxes out of the next search; pointers to boxes taken before this call may dangle
// after it.
void close_boxes(QWidget* window) {
    for (auto* box : window->findChildren<QMessageBox*>()) box->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Looks for the button by its text in either language, as some tests run the window in Chinese.
// Returns null when the box offers no download.
QPushButton* download_button(QMessageBox* box) {
    for (auto* button : box->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Download") || button->text() == QStringLiteral("下载")) return button;
    }
    return nullptr;
}

// A hub of the test's own serving 对联's suggested repository (the tiny
// model), with 对联's bundled model hidden while it lives.
struct CoupletHub {
    plumaris::testing::TestHubServer server;
    const std::filesystem::path bundled = plumaris::resource_path("poemmodel");
    const std::filesystem::path hidden = bundled.string() + ".hidden";

    // `served`: the hub holds the suggested repository; else it refuses it
    // as the model cache does.
    explicit CoupletHub(bool served = true) {
        plumaris::testing::TestHubServer::Repo repo{"a3c5e7f90123456789abcdef0123456789abcdef", {}, false};
        for (const char* name : {"config.json", "vocab.txt", "model.safetensors"}) {
            repo.files[name] = plumaris::testing::read_file(plumaris::testing::fixture(std::string("models/tiny/") + name));
        }
        if (served) {
            server.add("uer/gpt2-chinese-couplet", repo);
        } else {
            server.refusal_text = "Container policy allows only some Hugging Face models";
        }
        qputenv("HF_ENDPOINT", QByteArray::fromStdString(server.endpoint()));
        std::filesystem::rename(bundled, hidden);
    }
    ~CoupletHub() {
        std::filesystem::remove_all(plumaris::user_variant_dir(3));
        std::filesystem::remove_all(plumaris::hub::staging_directory(plumaris::user_variant_dir(3)));
        std::filesystem::rename(hidden, bundled);
        qunsetenv("HF_ENDPOINT");
    }
};

QStringList labels(QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private:
    // Tests reset it to close the window, and make another to see what comes back from the saved
    // state.
    std::unique_ptr<MainWindow> window;
    QTemporaryDir data_home;  // the user's data directory: empty unless a test fills it
    QTemporaryDir state_home;  // the saved draft: removed before every test

    // Where the window keeps its state once XDG_STATE_HOME points at state_home; the tests read it
    // and also plant damaged files there.
    QString state_file() const { return state_home.path() + QStringLiteral("/plumaris/state.json"); }

    void wait_for_loading() { QTRY_VERIFY_WITH_TIMEOUT(!window->loading(), kHangMs); }

    // Starts a run whose worker pauses after every token, so a test can act during it.
    void start_slow_run(int length_index, int delay_ms) {
        // The index is that of the length box: 1 to 5 stand for 100 to 500 tokens, and 0 is the
        // placeholder that leaves the length as it was.
        window->comboBox->setCurrentIndex(length_index);
        window->set_token_delay_for_tests(delay_ms);
        QTest::mouseClick(window->analyseButton, Qt::LeftButton);
        // The button goes off within the click itself, so the caller can take it as given that the
        // run is under way.
        QVERIFY(!window->analyseButton->isEnabled());
    }

    void start_and_wait() {
        QTest::mouseClick(window->analyseButton, Qt::LeftButton);
        QVERIFY(!window->analyseButton->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(window->analyseButton->isEnabled(), kHangMs);
    }

private slots:
    // Sets the environment before the first window exists, so that neither models nor drafts of
    // the person running the tests are read or overwritten.
    void initTestCase() {
        // An invalid temporary directory has no usable path, and the variables below would then
        // point somewhere else.
        QVERIFY(data_home.isValid());
        qputenv("XDG_DATA_HOME", data_home.path().toUtf8());
        qputenv("HF_TOKEN", "");  // no token of the machine's user reaches the test hub
        // Keeps the hub's home, where a stored token could lie, inside the temporary directory
        // too.
        qputenv("HF_HOME", (data_home.path() + QStringLiteral("/hf")).toUtf8());
        QVERIFY(state_home.isValid());
        qputenv("XDG_STATE_HOME", state_home.path().toUtf8());
    }

    // The directory has to go before the window is made, as the constructor restores whatever
    // draft, rows and settings it finds there.
    void init() {
        QDir(state_home.path()).removeRecursively();
        window = std::make_unique<MainWindow>();
        window->show();
    }
    // Also runs after a failed test. Closing the window writes its state once more, which the next
    // init removes.
    void cleanup() { window.reset(); }

    // One row for each widget placed in gridLayout. The browser's cell {2, 1, 2, 1} begins at row
    // 2, column 1 and covers rows 2 and 3, which leaves the cell under the list empty.
    void form_cells_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("cls");
        QTest::addColumn<QList<int>>("cell");  // row, column, row span, column span in gridLayout
        QTest::addColumn<QList<int>>("policy");  // horizontal, vertical, horizontal stretch; empty: default
        const int E = QSizePolicy::Expanding, F = QSizePolicy::Fixed, P = QSizePolicy::Preferred;
        QTest::newRow("analyseButton") << "analyseButton" << "QPushButton" << QList<int>{0, 0, 1, 1} << QList<int>{};
        QTest::newRow("comboBox") << "comboBox" << "QComboBox" << QList<int>{0, 1, 1, 1} << QList<int>{};
        QTest::newRow("progressBar") << "progressBar" << "QProgressBar" << QList<int>{1, 0, 1, 1} << QList<int>{E, F, 1};
        QTest::newRow("modulecomboBox") << "modulecomboBox" << "QComboBox" << QList<int>{1, 1, 1, 1} << QList<int>{P, F, 1};
        QTest::newRow("listWidget") << "listWidget" << "QListWidget" << QList<int>{2, 0, 1, 1} << QList<int>{};
        QTest::newRow("textBrowser") << "textBrowser" << "QTextBrowser" << QList<int>{2, 1, 2, 1} << QList<int>{E, E, 1};
    }
    // Finds the widget by its object name and asks the layout where it is, so the test sees the
    // form as built and not its source.
    void form_cells() {
        QFETCH(QString, name);
        QFETCH(QString, cls);
        QFETCH(QList<int>, cell);
        QFETCH(QList<int>, policy);
        auto* widget = window->findChild<QWidget*>(name);
        QVERIFY(widget != nullptr);
        // className gives the exact class: a subclass with its own Q_OBJECT would not pass.
        QCOMPARE(QString(widget->metaObject()->className()), cls);
        QCOMPARE(widget->parentWidget(), window->centralwidget);
        int row, column, rows, columns;
        const int at = window->gridLayout->indexOf(widget);
        // indexOf gives -1 for a widget that is not directly in this layout, and getItemPosition
        // needs a valid index.
        QVERIFY(at >= 0);
        window->gridLayout->getItemPosition(at, &row, &column, &rows, &columns);
        QCOMPARE((QList<int>{row, column, rows, columns}), cell);
        // An empty list means that the row makes no claim about the policy. The vertical stretch
        // has no column because 0 is expected wherever a policy is given.
        if (!policy.isEmpty()) {
            const QSizePolicy p = widget->sizePolicy();
            QCOMPARE(int(p.horizontalPolicy()), policy[0]);
            QCOMPARE(int(p.verticalPolicy()), policy[1]);
            QCOMPARE(p.horizontalStretch(), policy[2]);
            QCOMPARE(p.verticalStretch(), 0);
        }
    }

    void form_tree_texts_and_initial_values() {
        QCOMPARE(window->windowTitle(), QStringLiteral("Plumaris V0.1"));
        QCOMPARE(window->size(), QSize(972, 614));
        QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(window->centralWidget(), window->centralwidget);
        QCOMPARE(window->centralwidget->layout(), window->gridLayout_3);
        QCOMPARE(window->menuBar(), window->menubar);
        {
            // The menu bar's geometry as the form sets it, before any layout
            // pass, and empty: the window adds its menus.
            QMainWindow bare;
            Ui_MainWindow form;
            form.setupUi(&bare);
            QCOMPARE(form.menubar->geometry(), QRect(0, 0, 972, 23));
            QVERIFY(form.menubar->actions().isEmpty());
        }
        QCOMPARE(window->menubar->actions().size(), 4);  // 文件, 生成, 视图, 帮助
        QCOMPARE(window->statusBar(), window->statusbar);

        int row, column, rows, columns;
        window->gridLayout_3->getItemPosition(window->gridLayout_3->indexOf(window->gridLayout_2), &row, &column, &rows, &columns);
        QCOMPARE((QList<int>{row, column}), (QList<int>{0, 0}));
        window->gridLayout_2->getItemPosition(window->gridLayout_2->indexOf(window->textEdit), &row, &column, &rows, &columns);
        QCOMPARE((QList<int>{row, column}), (QList<int>{0, 0}));
        window->gridLayout_2->getItemPosition(window->gridLayout_2->indexOf(window->gridLayout), &row, &column, &rows, &columns);
        QCOMPARE((QList<int>{row, column}), (QList<int>{0, 1}));
        const QSizePolicy editor = window->textEdit->sizePolicy();
        QCOMPARE(editor.horizontalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(editor.verticalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(editor.horizontalStretch(), 4);
        QVERIFY(window->gridLayout->itemAtPosition(3, 0) == nullptr);

        QCOMPARE(window->analyseButton->text(), QStringLiteral("Start"));
        const QStringList variants{"散文", "斗破苍穹", "Orsandel", "对联"};
        const QStringList lengths{"生成字数", "100", "200", "300", "400", "500"};
        QCOMPARE(window->modulecomboBox->count(), 4);
        QCOMPARE(window->comboBox->count(), 6);
        for (int i = 0; i < 4; ++i) QCOMPARE(window->modulecomboBox->itemText(i), variants[i]);
        for (int i = 0; i < 6; ++i) QCOMPARE(window->comboBox->itemText(i), lengths[i]);

        QCOMPARE(window->progressBar->value(), 24);
        QCOMPARE(window->progressBar->minimum(), 0);
        QCOMPARE(window->progressBar->maximum(), 100);
        QCOMPARE(window->comboBox->currentIndex(), 0);
        QCOMPARE(window->modulecomboBox->currentIndex(), 0);
        QCOMPARE(window->listWidget->count(), 0);
        QVERIFY(window->textBrowser->toPlainText().isEmpty());
        QVERIFY(window->textEdit->toPlainText().isEmpty());
    }

    // Holds two orders to the same list: that in which the form creates its widgets and that in
    // which Tab visits them.
    void form_creation_and_focus_order() {
        QStringList created;
        // children() lists objects in the order they were added to the parent. Layouts are among
        // them, hence the test for widgets.
        for (QObject* child : window->centralwidget->children()) {
            if (child->isWidgetType()) created << child->objectName();
        }
        const QStringList expected{"modulecomboBox", "progressBar", "analyseButton", "textBrowser",
                                   "listWidget", "comboBox", "textEdit"};
        QCOMPARE(created, expected);
        QStringList chain;
        QWidget* w = window->modulecomboBox;
        // The focus chain is a ring that also holds widgets inside others, such as scroll areas'
        // viewports. Those not in the list are passed over, and seven steps visit each expected
        // widget once if the order is right.
        for (int i = 0; i < 7; ++i, w = w->nextInFocusChain()) {
            while (!expected.contains(w->objectName())) w = w->nextInFocusChain();
            chain << w->objectName();
        }
        QCOMPARE(chain, expected);
    }

    void startup_loads_variant_zero_once() {
        // The constructor has loaded the variant by the time init returns, so no waiting is
        // needed, and the count shows that it happened once.
        QCOMPARE(window->variant_loads(), 1);
        QCOMPARE(window->current_variant(), 0);
        QVERIFY(window->model != nullptr);
        QVERIFY(window->tokenizer != nullptr);
        QCOMPARE(window->device, std::string("cpu"));
        // The bundled path, as the user's data directory holds no model at this point.
        QCOMPARE(QString::fromStdString(window->arg_data.tokenizer_path),
                 QString::fromStdString(plumaris::resource_path("model/vocab.txt")));
    }

    // The window's own sampler operations, as the run's library gives them:
    // the context kept, `length` new ids, the standard sampler's progress
    // once per token (never [UNK]), none from the cached sampler, and
    // generate choosing between them.
    void window_samplers_extend_the_context_data() {
        QTest::addColumn<int>("sampler");  // 0 generate(standard), 1 generate(cached), 2 sample_sequence, 3 fast_sample_sequence
        QTest::newRow("generate, standard") << 0;
        QTest::newRow("generate, cached") << 1;
        QTest::newRow("sample_sequence") << 2;
        QTest::newRow("fast_sample_sequence") << 3;
    }
    void window_samplers_extend_the_context() {
        QFETCH(int, sampler);
        const auto& tok = *window->tokenizer;
        const auto& lm = *window->model;
        const std::vector<int64_t> context = plumaris::prompt_ids(tok, "星辰");
        QVERIFY(!context.empty());
        const int length = 5;
        std::vector<int> progress;
        const Channel channel = [&](const std::string& p) { progress.push_back(std::stoi(p)); };
        std::vector<int64_t> ids;
        switch (sampler) {
            case 0:
            case 1:
                ids = window->generate(channel, lm.n_ctx(), lm, context, length, tok, 1.0, 8, 0.0, 1.0, "cpu",
                                       sampler == 1);
                break;
            case 2:
                ids = window->sample_sequence(channel, lm, context, length, lm.n_ctx(), tok, 1.0, 8, 0.0, 1.0, "cpu");
                break;
            default:
                ids = window->fast_sample_sequence(lm, context, length, 1.0, 8, 0.0, "cpu");
        }
        QCOMPARE(ids.size(), context.size() + length);
        QVERIFY(std::equal(context.begin(), context.end(), ids.begin()));
        const bool standard = sampler == 0 || sampler == 2;
        QCOMPARE(progress.size(), standard ? size_t(length) : size_t(0));
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        for (const int p : progress) QVERIFY(p >= 0 && p <= 99);
        if (standard) {
            const auto unk = tok.unknown_id();
            QVERIFY(unk.has_value());
            QVERIFY(std::find(ids.begin() + context.size(), ids.end(), *unk) == ids.end());
        }
    }

    // Counts loads to tell a choice that changes nothing from one that loads: the count stays at 1
    // for the current variant and becomes 2 for variant 3.
    void selecting_a_variant_loads_it() {
        window->modulecomboBox->setCurrentIndex(0);  // already current: nothing loads
        wait_for_loading();
        QCOMPARE(window->variant_loads(), 1);
        const auto before = window->model;
        window->modulecomboBox->setCurrentIndex(3);
        wait_for_loading();
        QCOMPARE(window->variant_loads(), 2);
        QCOMPARE(window->current_variant(), 3);
        QVERIFY(window->model != before);
        // The model path ends in a slash, and the comparison is of strings, so the slash counts.
        QCOMPARE(QString::fromStdString(window->arg_data.model_path),
                 QString::fromStdString(plumaris::resource_path("poemmodel/")));
    }

    // Proves that loading does not block the event loop, by counting the ticks of a timer while a
    // load is slowed down.
    void loading_a_variant_keeps_the_window_answering() {
        window->set_load_delay_for_tests(400);
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        // A tick every 10 ms during a load held for 400 ms makes about 40. Asking for 10 leaves
        // room for a slow machine, while a load in the window's own thread would give next to
        // none.
        ticker.start(10);
        window->modulecomboBox->setCurrentIndex(3);
        // True straight after the choice, before the event loop turns, so wait_for_loading cannot
        // pass too early.
        QVERIFY(window->loading());
        QVERIFY(window->analyseButton->isEnabled());  // a Start would be held until the variant is ready
        QVERIFY2(window->statusbar->currentMessage().contains(QStringLiteral("对联")),
                 qPrintable(window->statusbar->currentMessage()));
        QCOMPARE(window->current_variant(), 0);  // the loaded variant stays in use meanwhile
        wait_for_loading();
        QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));  // the event loop went on turning
        QCOMPARE(window->current_variant(), 3);
        QVERIFY(window->analyseButton->isEnabled());
        const QString status = window->statusbar->currentMessage();
        // The status line for a loaded variant names it and gives its size, number type, context
        // and place; 12 is the context of the tiny model.
        for (const QString& part : {QStringLiteral("对联"), QStringLiteral("M parameters"), QStringLiteral("F16"),
                                    QStringLiteral("context 12"), QStringLiteral("poemmodel")}) {
            QVERIFY2(status.contains(part), qPrintable(status));
        }

        // Variants chosen while one loads are loaded in turn; the last stays.
        window->modulecomboBox->setCurrentIndex(0);
        window->modulecomboBox->setCurrentIndex(3);
        window->modulecomboBox->setCurrentIndex(0);
        wait_for_loading();
        // One load at startup, one for variant 3 above, and one for each of the three choices just
        // made: 1 + 1 + 3 = 5, so none was skipped.
        QCOMPARE(window->variant_loads(), 5);
        QCOMPARE(window->current_variant(), 0);
        QVERIFY(window->analyseButton->isEnabled());
    }

    // Start and Ctrl+Enter while a variant loads are held, said in the
    // status bar, and run with that variant once it is ready.
    void start_during_loading_runs_once_the_variant_is_ready() {
        for (const bool keyboard : {false, true}) {
            window->listWidget->clear();
            window->set_load_delay_for_tests(400);
            window->modulecomboBox->setCurrentIndex(window->current_variant() == 3 ? 0 : 3);
            const int chosen = window->modulecomboBox->currentIndex();
            QVERIFY(window->loading());
            window->textEdit->setPlainText(QStringLiteral("春风"));
            if (keyboard) {
                window->textEdit->moveCursor(QTextCursor::End);
                QTest::keyClick(window->textEdit, Qt::Key_Return, Qt::ControlModifier);
            } else {
                QTest::mouseClick(window->analyseButton, Qt::LeftButton);
            }
            QVERIFY(!window->analyseButton->isEnabled());
            QVERIFY2(window->statusbar->currentMessage().contains(window->modulecomboBox->itemText(chosen)),
                     qPrintable(window->statusbar->currentMessage()));
            QCOMPARE(window->listWidget->count(), 0);
            wait_for_loading();
            QCOMPARE(window->current_variant(), chosen);
            QTRY_VERIFY_WITH_TIMEOUT(window->listWidget->count() == 4 && window->analyseButton->isEnabled(),
                                     kHangMs);
        }
        window->set_load_delay_for_tests(0);
    }

    // Each setting of the dialog reaches the sampler: the window's rows are
    // the samples plumaris-cli generate writes with the same flags and seed.
    void settings_reach_the_sampler_as_the_command_line_flags_do() {
        struct Case {
            RunSettings settings;
            QStringList flags;
        };
        RunSettings fixed;
        fixed.fixed_seed = true;
        fixed.seed = 77;
        std::vector<Case> cases;
        cases.push_back({fixed, {}});
        RunSettings c = fixed;
        c.temperature = 1.6;
        c.top_k = 3;
        cases.push_back({c, {"--temperature", "1.6", "--top-k", "3"}});
        c = fixed;
        c.top_p = 0.8;
        c.top_k = 0;
        c.repetition_penalty = 1.5;
        c.samples = 2;
        cases.push_back({c, {"--top-k", "0", "--top-p", "0.8", "--repetition-penalty", "1.5", "--samples", "2"}});
        c = fixed;
        c.cached_sampler = true;
        cases.push_back({c, {"--fast"}});
        c = fixed;
        c.threads = 3;  // the count reaches the compute, and the samples stay those of one thread
        cases.push_back({c, {"--threads", "3"}});
        for (const Case& k : cases) {
            // The settings dialog's command line carries the same flags.
            QCOMPARE(k.settings.command_flags(), k.flags + QStringList({"--seed", "77"}));
            window->listWidget->clear();
            window->set_run_settings(k.settings);
            window->textEdit->setPlainText(QStringLiteral("星辰中我们再次哭泣"));
            window->comboBox->setCurrentIndex(1);  // 100 tokens
            QProcess cli;
            const QStringList one_thread = k.flags.contains("--threads") ? QStringList() : QStringList{"--threads", "1"};
            cli.start(QStringLiteral(PLUMARIS_CLI),
                      QStringList{"generate", "--model", QString::fromStdString(plumaris::variant_dir(0)), "--prompt",
                                  "星辰中我们再次哭泣", "--length", "100", "--seed", "77"} + one_thread + k.flags);
            QVERIFY(cli.waitForFinished(kHangMs));
            const QString out = QString::fromUtf8(cli.readAllStandardOutput());
            // The tiny model's context is shorter than any length the window
            // offers: the cached sampler stops at its end in both alike.
            QCOMPARE(cli.exitCode(), 0);
            start_and_wait();
            QCOMPARE(plumaris::compute_threads(), k.settings.threads == 0 ? plumaris::default_compute_threads()
                                                                           : k.settings.threads);
            QCOMPARE(window->listWidget->count(), k.settings.samples);
            QStringList expected = out.split(QRegularExpression(QStringLiteral("=+ SAMPLE \\d+ =+\n\n")), Qt::SkipEmptyParts);
            QVERIFY(!expected.isEmpty());
            expected.last().remove(QRegularExpression(QStringLiteral("={80}\n$")));  // the closing line
            QCOMPARE(expected.size(), k.settings.samples);
            for (int i = 0; i < expected.size(); ++i) {
                QCOMPARE(window->listWidget->item(i)->data(Qt::UserRole).toString() + "\n", expected[i]);
                QVERIFY(window->listWidget->item(i)->toolTip().endsWith(k.settings.summary()));
            }
        }
        window->set_run_settings(RunSettings{});
    }

    // The whole draft, as much of its end as leaves room for the new tokens.
    void the_model_reads_the_whole_draft_when_asked() {
        RunSettings whole;
        // With this on the prompt comes from the whole draft; without it, from the last line,
        // which the second half of the test shows.
        whole.whole_draft = true;
        window->set_run_settings(whole);
        window->comboBox->setCurrentIndex(0);  // the default length
        window->textEdit->setPlainText(QStringLiteral("春风\n又绿江南岸"));
        start_and_wait();
        // Computed with the same function and the model's own context and length, so the test
        // checks that the window passes the right values and not how the draft is cut.
        const std::string expected = plumaris::prompt_of_draft(*window->tokenizer, "春风\n又绿江南岸",
                                                               plumaris::DraftReading::Draft, window->model->n_ctx(),
                                                               window->arg_data.length);
        QCOMPARE(window->arg_data.prefix, expected);
        window->set_run_settings(RunSettings{});
        start_and_wait();
        // Back on the default settings the prompt is the text after the last line break; 春风 is not
        // read.
        QCOMPARE(QString::fromStdString(window->arg_data.prefix), QStringLiteral("又绿江南岸"));
    }

    // The dialog shows the settings, its presets change how adventurous the
    // samples are and keep the rest, and accepting makes them the next run's.
    void the_settings_dialog_sets_the_next_runs_settings() {
        // Six samples and seed 5 differ from the defaults, so that a preset which reset them would
        // be noticed.
        RunSettings mine;
        mine.samples = 6;
        mine.fixed_seed = true;
        mine.seed = 5;
        window->set_run_settings(mine);
        window->menuBar()->actions().at(1)->menu()->actions().first()->trigger();  // 生成 → 设置…
        // The trigger returns with the dialog still open, so the test can go on working with it as
        // a child of the window.
        SettingsDialog* dialog = window->findChild<SettingsDialog*>();
        QVERIFY(dialog != nullptr);
        QVERIFY(dialog->settings() == mine);
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            // The preset's button is matched in either language.
            if (button->text() == QStringLiteral("Bold") || button->text() == QStringLiteral("奔放")) button->click();
        }
        // The expected result is the preset with the three values that do not belong to it put
        // back, which compares all settings at once.
        RunSettings bold = RunSettings::bold();
        bold.samples = 6;
        bold.fixed_seed = true;
        bold.seed = 5;
        QVERIFY(dialog->settings() == bold);
        // The command line that writes the same samples, shown as the settings change.
        QVERIFY(dialog->command_line().startsWith("plumaris-cli generate --model "));
        QVERIFY(dialog->command_line().endsWith(bold.command_flags().join(' ')));
        QVERIFY(dialog->findChild<QLineEdit*>("commandLine")->text() == dialog->command_line());
        // A path with a space and a quote. In the shell's single quotes a quote cannot be escaped,
        // so it'\''s closes them, adds an escaped quote and opens them again.
        dialog->set_run_context(QStringLiteral("/home/a b/it's"), 300);
        QVERIFY(dialog->command_line().contains(R"(--model '/home/a b/it'\''s' --prompt-file draft.txt --length 300 )"));
        dialog->accept();
        // Accepting is what hands the settings to the window.
        QVERIFY(window->run_settings() == bold);
        window->set_run_settings(RunSettings{});
    }

    // The settings, the rows' settings and the runs' grouping come back with
    // the draft; each run's first row carries its header, and the list
    // keeps one row per sample.
    void settings_and_runs_survive_a_restart() {
        // Every setting here that differs from the defaults has to make the trip through the state
        // file.
        window->listWidget->clear();
        RunSettings mine = RunSettings::careful();
        mine.samples = 2;
        mine.fixed_seed = true;
        mine.seed = 12345;
        mine.whole_draft = true;
        window->set_run_settings(mine);
        window->textEdit->setPlainText(QStringLiteral("星辰"));
        start_and_wait();
        // Two runs of two samples each make four rows, so headers belong on rows 0 and 2.
        start_and_wait();
        QCOMPARE(window->listWidget->count(), 4);
        const QList<bool> starts{true, false, true, false};
        const auto runs = [this] {
            QList<bool> found;
            for (int i = 0; i < window->listWidget->count(); ++i) found.append(starts_run(window->listWidget->item(i)));
            return found;
        };
        QCOMPARE(runs(), starts);
        // The first row of a run is taller by its header strip.
        QVERIFY(window->listWidget->visualItemRect(window->listWidget->item(0)).height() >
                window->listWidget->visualItemRect(window->listWidget->item(1)).height());
        window->save_state();
        // The old window must be gone first: assigning directly would build the new window while
        // the old one still lived, and its saving on closing would come after the new one had read
        // the file.
        window.reset();
        window = std::make_unique<MainWindow>();
        QVERIFY(window->run_settings() == mine);
        // Row 1 is not the first of its run, so this shows that each row keeps its settings,
        // whether or not it carries a header.
        QVERIFY(window->listWidget->item(1)->toolTip().endsWith(mine.summary()));
        QCOMPARE(runs(), starts);
        window->set_run_settings(RunSettings{});
    }

    // A state file written before runs had headers: a run starts where the
    // settings shown change.
    void older_state_files_get_run_headers_where_the_settings_change() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("state.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // None of the rows says whether it starts a run. Rows 0 and 1 share their settings text,
        // row 2 has another, and row 3 has none.
        file.write(R"({"format": 1, "draft": "", "variant": 0, "length": 0, "next_number": 4, "rows": [
            {"label": "Item0a", "text": "a", "settings": "10:00 A"}, {"label": "Item1b", "text": "b", "settings": "10:00 A"},
            {"label": "Item2c", "text": "c", "settings": "10:05 A"}, {"label": "Item3d", "text": "d"}]})");
        // Closing writes out what QFile still buffers; the store opens the file by its path.
        file.close();
        DraftState state;
        QCOMPARE(DraftStore(path).load(state), DraftStore::Loaded::Restored);
        QCOMPARE(state.rows.size(), 4);
        QCOMPARE((QList<bool>{state.rows[0].run_start, state.rows[1].run_start, state.rows[2].run_start,
                              state.rows[3].run_start}),
                 (QList<bool>{true, false, true, false}));
    }

    // Results that can be kept: Ctrl+C copies the samples (not the labels),
    // Delete removes the selected rows, clearing asks first, and an export
    // writes the rows with their runs' settings, read back here.
    void rows_are_copied_deleted_cleared_and_exported() {
        window->listWidget->clear();
        start_and_wait();
        QListWidget* list = window->listWidget;
        QCOMPARE(list->count(), 4);
        const QString first = list->item(0)->data(Qt::UserRole).toString();
        const QString second = list->item(1)->data(Qt::UserRole).toString();
        list->setFocus();
        list->clearSelection();
        list->item(0)->setSelected(true);
        list->item(1)->setSelected(true);
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), first + "\n\n" + second);

        QTemporaryDir out;
        for (const QString& name : {QStringLiteral("samples.md"), QStringLiteral("samples.txt")}) {
            const QString path = out.filePath(name);
            QCOMPARE(window->results().export_to(path), QString());
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(file.readAll());
            // Markdown ends a line followed by another with a hard break,
            // so a sample of several lines is there line by line.
            for (const QString& sample : {first, second}) {
                for (const QString& sample_line : sample.split(QLatin1Char('\n'))) {
                    QVERIFY2(text.contains(sample_line), qPrintable(name + ": " + sample_line));
                }
                if (name.endsWith(".txt")) QVERIFY(text.contains(sample));
            }
            QVERIFY(!text.contains(list->item(2)->data(Qt::UserRole).toString()));  // the selected rows only
            QCOMPARE(text.count(list->item(0)->toolTip()), 1);                      // the run's heading, once
            QVERIFY(text.startsWith(name.endsWith(".md") ? QStringLiteral("# ") + list->item(0)->toolTip()
                                                         : QStringLiteral("== ") + list->item(0)->toolTip()));
            QVERIFY(text.indexOf(list->item(0)->text()) < text.indexOf(first));
        }
        QVERIFY(!window->results().export_to(out.filePath("missing/dir/x.md")).isEmpty());  // an error, said

        QTest::keyClick(list, Qt::Key_Delete);
        QCOMPARE(list->count(), 2);
        QVERIFY(starts_run(list->item(0)));  // the run's header moves to its first remaining row
        QVERIFY(!starts_run(list->item(1)));
        QCOMPARE(window->dict.size() >= 4, true);  // the results map keeps every entry
        QTimer::singleShot(0, [this] {
            QMessageBox* box = open_box(window.get());
            if (box != nullptr) box->button(QMessageBox::No)->click();
        });
        window->results().clear();
        QCOMPARE(list->count(), 2);  // refused
        QTimer::singleShot(0, [this] {
            QMessageBox* box = open_box(window.get());
            if (box != nullptr) box->button(QMessageBox::Yes)->click();
        });
        window->results().clear();
        QCOMPARE(list->count(), 0);
    }

    // The loaded model stays in view, whatever passing messages say.
    void the_loaded_model_stays_in_the_status_bar() {
        // The permanent label is found by its text, in either language.
        QLabel* label = nullptr;
        for (QLabel* l : window->statusbar->findChildren<QLabel*>()) {
            if (l->text().contains(QStringLiteral("M parameters")) || l->text().contains(QStringLiteral("M 参数"))) label = l;
        }
        QVERIFY(label != nullptr);
        // The label begins with the variant's name as the box writes it.
        QVERIFY2(label->text().startsWith(window->modulecomboBox->itemText(window->current_variant())),
                 qPrintable(label->text()));
        const QString before = label->text();
        window->statusbar->showMessage(QStringLiteral("a passing message"));
        QCOMPARE(label->text(), before);
        // A message in a QStatusBar hides widgets added in the ordinary way but not permanent
        // ones, so an unchanged text would not be enough: the label has to be visible too.
        QVERIFY(label->isVisible());
    }

    // While a bundled demo model is loaded, 生成 offers the variant's full
    // model with its size; Help gives the guide and About.
    void the_menus_offer_the_full_model_the_guide_and_about() {
        QMenu* generation = window->menuBar()->actions().at(1)->menu();
        QAction* offer = nullptr;
        for (QAction* a : generation->actions()) {
            if (a->text().contains(QStringLiteral("uer/gpt2-chinese-cluecorpussmall"))) offer = a;
        }
        QVERIFY(offer != nullptr);
        QVERIFY(offer->isVisible());
        QVERIFY2(offer->text().contains(QStringLiteral("420")), qPrintable(offer->text()));

        QMenu* help = window->menuBar()->actions().last()->menu();  // Help comes last
        help->actions().at(0)->trigger();
        QMessageBox* guide = open_box(window.get());
        QVERIFY(guide != nullptr);
        QVERIFY(guide->text().contains(QStringLiteral("plumaris-cli pull")));
        close_boxes(window.get());
        help->actions().at(1)->trigger();
        QMessageBox* about = open_box(window.get());
        QVERIFY(about != nullptr);
        QVERIFY2(about->text().contains(QStringLiteral(PLUMARIS_VERSION_TEXT)), qPrintable(about->text()));
        QVERIFY(about->text().contains(QStringLiteral("GNU General Public License")) ||
                about->text().contains(QStringLiteral("GNU 通用公共许可证")));
        QVERIFY2(about->text().contains(QStringLiteral("bundled with the program")), qPrintable(about->text()));
        close_boxes(window.get());
    }

    // The draft as a file: saved and opened as UTF-8 through a temporary
    // file, a new draft taken back by Ctrl+Z, and changes not yet saved to
    // the draft's file offered for saving before they could be lost.
    void the_draft_is_saved_opened_and_replaced_safely() {
        QTemporaryDir dir;
        // Belongs to the window, so the reference must not be used after the window is reset.
        DraftFile& file = window->draft_file();
        window->textEdit->setPlainText(QStringLiteral("第一稿\nHello 😀"));
        QVERIFY(!file.unsaved());  // no file yet: the autosave keeps it
        QCOMPARE(file.save_to(dir.filePath("draft.txt")), QString());
        QFile saved(dir.filePath("draft.txt"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // Compared with the bytes on disk, including a line break and an emoji outside the basic
        // plane.
        QCOMPARE(QString::fromUtf8(saved.readAll()), QStringLiteral("第一稿\nHello 😀"));
        QVERIFY(!file.unsaved());
        window->textEdit->moveCursor(QTextCursor::End);
        window->textEdit->insertPlainText(QStringLiteral("，续"));
        // Editing after a save makes the draft differ from its file, and from then on replacing it
        // asks first.
        QVERIFY(file.unsaved());
        // New draft with changes not saved: Cancel keeps everything, Discard goes on.
        QTimer::singleShot(0, [this] {
            // Answers the question that new_draft is about to ask; queued beforehand because the
            // call does not return until the box is closed.
            if (QMessageBox* box = open_box(window.get())) box->button(QMessageBox::Cancel)->click();
        });
        file.new_draft();
        QCOMPARE(window->textEdit->toPlainText(), QStringLiteral("第一稿\nHello 😀，续"));
        QTimer::singleShot(0, [this] {
            if (QMessageBox* box = open_box(window.get())) box->button(QMessageBox::Discard)->click();
        });
        file.new_draft();
        QCOMPARE(window->textEdit->toPlainText(), QString());
        // Undo can bring the draft back just because new_draft replaces the text as an edit:
        // QTextEdit's setPlainText would have cleared the undo history.
        QTest::keyClick(window->textEdit, Qt::Key_Z, Qt::ControlModifier);  // the old draft back
        QCOMPARE(window->textEdit->toPlainText(), QStringLiteral("第一稿\nHello 😀，续"));
        // Opening a file: its text, the file remembered; nothing else touched.
        QCOMPARE(file.open_from(dir.filePath("draft.txt")), QString());
        QCOMPARE(window->textEdit->toPlainText(), QStringLiteral("第一稿\nHello 😀"));
        QCOMPARE(file.path(), dir.filePath("draft.txt"));
        // A file that cannot be read gives an error and leaves the editor's text as it was.
        QVERIFY(!file.open_from(dir.filePath("missing.txt")).isEmpty());
        QCOMPARE(window->textEdit->toPlainText(), QStringLiteral("第一稿\nHello 😀"));
        // Save goes to the remembered file.
        window->textEdit->insertPlainText(QStringLiteral("！"));
        QVERIFY(file.save());
        saved.seek(0);
        // Opened anew by name: if saving puts a new file in the old one's place, the handle opened
        // earlier would still read the old contents.
        QFile again(dir.filePath("draft.txt"));
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(again.readAll()), window->textEdit->toPlainText());
        QVERIFY(!file.unsaved());
        file.new_draft();  // no prompt: nothing unsaved
        // A new draft has no file, so the next save cannot overwrite the one just left.
        QCOMPARE(file.path(), QString());
    }

    void keyboard_steps_load_each_variant_passed() {
        window->modulecomboBox->setFocus();
        QTest::keyClick(window->modulecomboBox, Qt::Key_Down);  // variant 1 is missing: refused
        wait_for_loading();
        // The box goes back to the variant still in use.
        QCOMPARE(window->modulecomboBox->currentIndex(), 0);
        QVERIFY(open_box(window.get()) != nullptr);
        close_boxes(window.get());
        window->modulecomboBox->setCurrentIndex(3);
        wait_for_loading();
        // Startup and variant 3. The refused variant 1 does not count as a load.
        QCOMPARE(window->variant_loads(), 2);
    }

    void missing_variant_keeps_the_loaded_one() {
        // Kept to compare after the failure: the window must still hold the very same model and
        // tokenizer, not reloaded ones.
        const auto model = window->model;
        const auto tokenizer = window->tokenizer;
        window->modulecomboBox->setCurrentIndex(1);
        wait_for_loading();
        QMessageBox* box = open_box(window.get());
        QVERIFY(box != nullptr);
        // A plain sentence first, the ways forward, the technical message under the details.
        QVERIFY2(box->text().startsWith(QStringLiteral("斗破苍穹 has no model on this computer yet.")) ||
                     box->text().startsWith(QStringLiteral("斗破苍穹 在这台电脑上还没有模型。")),
                 qPrintable(box->text()));
        // The text names the directory where the user can put a model; the bundled path that was
        // tried belongs in the details, as the two checks after this one require.
        QVERIFY2(box->text().contains(QString::fromStdString(plumaris::user_variant_dir(1))), qPrintable(box->text()));
        QVERIFY2(box->detailedText().contains(QString::fromStdString(plumaris::resource_path("fightmodel/vocab.txt"))),
                 qPrintable(box->detailedText()));
        QVERIFY(!box->text().contains(QString::fromStdString(plumaris::resource_path("fightmodel/vocab.txt"))));
        // A failed load leaves everything as it was: the choice in the box, the current variant,
        // the load count and the paths.
        QCOMPARE(window->modulecomboBox->currentIndex(), 0);
        QCOMPARE(window->current_variant(), 0);
        QCOMPARE(window->variant_loads(), 1);
        QCOMPARE(window->model, model);
        QCOMPARE(window->tokenizer, tokenizer);
        QCOMPARE(QString::fromStdString(window->arg_data.model_path),
                 QString::fromStdString(plumaris::resource_path("model/")));
        close_boxes(window.get());
        start_and_wait();  // the kept variant still works
        QCOMPARE(window->listWidget->count(), 4);
    }

    void a_model_in_the_user_directory_comes_first() {
        namespace fs = std::filesystem;
        const fs::path user_fight = plumaris::user_variant_dir(1);
        // Makes sure the path lies in the temporary data directory before anything is copied there
        // or removed.
        QVERIFY(QString::fromStdString(user_fight.string()).startsWith(data_home.path() + "/plumaris/fightmodel"));
        // For a path ending in a slash the first parent_path only drops the slash, so it takes two
        // to reach the directory above the variant's, and one to name the directory that the copy
        // creates.
        fs::create_directories(user_fight.parent_path().parent_path());
        fs::copy(plumaris::resource_path("poemmodel"), user_fight.parent_path());
        window->modulecomboBox->setCurrentIndex(1);
        wait_for_loading();
        QCOMPARE(window->current_variant(), 1);
        QCOMPARE(QString::fromStdString(window->arg_data.model_path), QString::fromStdString(user_fight.string()));
        // Nothing was refused: the user's copy serves a variant that has no bundled model.
        QVERIFY(open_box(window.get()) == nullptr);

        // A user model of variant 0 replaces the demo model from the next start on.
        const fs::path user_prose = plumaris::user_variant_dir(0);
        fs::copy(plumaris::resource_path("poemmodel"), user_prose.parent_path());
        window = std::make_unique<MainWindow>();
        QCOMPARE(QString::fromStdString(window->arg_data.model_path), QString::fromStdString(user_prose.string()));
        // Both copies are removed, as the later tests expect variant 1 to be missing and variant 0
        // to be the demo model.
        fs::remove_all(user_prose);
        fs::remove_all(user_fight);
        window = std::make_unique<MainWindow>();  // removing it brings the demo model back
        QCOMPARE(QString::fromStdString(window->arg_data.model_path),
                 QString::fromStdString(plumaris::resource_path("model/")));
    }

    void missing_variant_names_the_user_directory_in_the_users_language() {
        window->modulecomboBox->setCurrentIndex(2);
        wait_for_loading();
        QMessageBox* box = open_box(window.get());
        QVERIFY(box != nullptr);
        QVERIFY2(box->text().contains(QString::fromStdString(plumaris::user_variant_dir(2))), qPrintable(box->text()));
        QCOMPARE(box->windowTitle(), QStringLiteral("The model variant could not be loaded"));
        // Orsandel has no suggested model: the box says how to get one.
        QVERIFY2(box->text().contains(QStringLiteral("plumaris-cli pull OWNER/NAME --variant Orsandel")), qPrintable(box->text()));
        QVERIFY(box->informativeText().isEmpty());
        close_boxes(window.get());

        QVERIFY(!install_translators(*qApp, QLocale(QLocale::English, QLocale::UnitedStates)));
        QVERIFY(install_translators(*qApp, QLocale(QLocale::Chinese, QLocale::China)));
        window = std::make_unique<MainWindow>();
        window->show();
        window->modulecomboBox->setCurrentIndex(2);
        wait_for_loading();
        box = open_box(window.get());
        QVERIFY(box != nullptr);
        QCOMPARE(box->windowTitle(), QStringLiteral("无法加载这个模型变体"));
        QVERIFY2(box->text().contains(QStringLiteral("继续使用变体“散文”。")), qPrintable(box->text()));
        // The texts of the form stay as they are.
        QCOMPARE(window->analyseButton->text(), QStringLiteral("Start"));
        QCOMPARE(window->windowTitle(), QStringLiteral("Plumaris V0.1"));
        close_boxes(window.get());
        // 关于 says where the model came from in the writer's language too.
        window->menuBar()->actions().last()->menu()->actions().at(1)->trigger();
        box = open_box(window.get());
        QVERIFY(box != nullptr);
        QVERIFY2(box->text().contains(QStringLiteral("来自 程序自带")), qPrintable(box->text()));
        close_boxes(window.get());
        remove_translators(*qApp);
    }

    // 对联 without its bundled model: the box offers the suggested repository,
    // which comes from a hub of the test's own and loads, while a run goes on.
    void a_missing_variant_offers_its_suggested_model_and_loads_it() {
        CoupletHub hub;
        window->modulecomboBox->setCurrentIndex(3);
        wait_for_loading();
        QCOMPARE(window->current_variant(), 0);
        QMessageBox* box = open_box(window.get());
        QVERIFY(box != nullptr);
        QVERIFY2(box->informativeText().contains(QStringLiteral("uer/gpt2-chinese-couplet (about 420 MB)")),
                 qPrintable(box->informativeText()));
        QPushButton* download = download_button(box);
        QVERIFY(download != nullptr);
        start_slow_run(1, 2);
        QTest::mouseClick(download, Qt::LeftButton);
        QVERIFY(window->downloading());
        QTRY_VERIFY_WITH_TIMEOUT(!window->downloading(), kHangMs);
        wait_for_loading();
        QCOMPARE(window->current_variant(), 3);
        QCOMPARE(window->modulecomboBox->currentIndex(), 3);
        QCOMPARE(QString::fromStdString(window->arg_data.model_path), QString::fromStdString(plumaris::user_variant_dir(3)));
        QVERIFY(window->findChild<QProgressDialog*>() == nullptr || !window->findChild<QProgressDialog*>()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(window->analyseButton->isEnabled(), kHangMs);
        QCOMPARE(window->listWidget->count(), 4);  // the run went on to its end
    }

    void a_cancelled_download_keeps_the_variant_in_use() {
        CoupletHub hub;
        hub.server.stall_ms = 3600000;  // the hub sends nothing more until the test ends
        window->modulecomboBox->setCurrentIndex(3);
        wait_for_loading();
        QMessageBox* box = open_box(window.get());
        QVERIFY(box != nullptr && download_button(box) != nullptr);
        QTest::mouseClick(download_button(box), Qt::LeftButton);
        QVERIFY(window->downloading());
        QProgressDialog* dialog = window->findChild<QProgressDialog*>();
        QVERIFY(dialog != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->labelText().contains(QStringLiteral("model.safetensors")), kHangMs);
        QPushButton* cancel = dialog->findChild<QPushButton*>();
        QVERIFY(cancel != nullptr);
        QTest::mouseClick(cancel, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window->downloading(), kHangMs);  // Cancel ends it: the hub never would
        QVERIFY2(window->statusbar->currentMessage().contains(QStringLiteral("was cancelled")),
                 qPrintable(window->statusbar->currentMessage()));
        QCOMPARE(window->current_variant(), 0);
        QVERIFY(open_box(window.get()) == nullptr);
        QVERIFY(!std::filesystem::exists(plumaris::user_variant_dir(3)));
    }

    // A download that fails says so in a sentence in the window's language;
    // the hub's own (English) message is under Show Details.
    void a_failed_download_says_so_plainly_with_the_details_beneath() {
        QVERIFY(install_translators(*qApp, QLocale(QLocale::Chinese, QLocale::China)));
        window = std::make_unique<MainWindow>();
        window->show();
        CoupletHub hub;
        hub.server.corrupt = true;  // every weights file arrives damaged
        window->modulecomboBox->setCurrentIndex(3);
        wait_for_loading();
        QMessageBox* box = open_box(window.get());
        QVERIFY(box != nullptr && download_button(box) != nullptr);
        QTest::mouseClick(download_button(box), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window->downloading(), kHangMs);
        QTRY_VERIFY_WITH_TIMEOUT(open_box(window.get()) != nullptr, kHangMs);
        box = open_box(window.get());
        QCOMPARE(box->windowTitle(), QStringLiteral("无法下载模型"));
        QString sentence = box->text();
        QVERIFY2(sentence.contains(QStringLiteral("uer/gpt2-chinese-couplet")), qPrintable(sentence));
        sentence.remove(QStringLiteral("uer/gpt2-chinese-couplet"));
        QVERIFY2(!sentence.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))), qPrintable(sentence));
        QVERIFY2(box->detailedText().contains(QStringLiteral("model.safetensors")), qPrintable(box->detailedText()));
        close_boxes(window.get());
        QCOMPARE(window->current_variant(), 0);
        remove_translators(*qApp);
        window = std::make_unique<MainWindow>();
        window->show();
    }

    // A repository the hub does not serve: the download box says which, what
    // the hub answered in its own words, and what to do instead, guessing no
    // cause; nothing is left where the variant's model goes.
    void a_refused_download_says_what_the_hub_answered() {
        CoupletHub hub(false);
        window->modulecomboBox->setCurrentIndex(3);
        wait_for_loading();
        QMessageBox* box = open_box(window.get());
        QVERIFY(box != nullptr && download_button(box) != nullptr);
        QTest::mouseClick(download_button(box), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!window->downloading(), kHangMs);
        QTRY_VERIFY_WITH_TIMEOUT(open_box(window.get()) != nullptr, kHangMs);
        box = open_box(window.get());
        QCOMPARE(box->windowTitle(), QStringLiteral("The model could not be downloaded"));
        const QString text = box->text();
        QVERIFY2(text.startsWith(QStringLiteral("The hub refused uer/gpt2-chinese-couplet: it answered 403 Forbidden, "
                                                "saying \u201cContainer policy allows only some Hugging Face "
                                                "models\u201d.")),
                 qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("put a model folder of your own in ") +
                               QString::fromStdString(plumaris::user_variant_dir(3))),
                 qPrintable(text));
        for (const char* guess : {"gated", "private", "HF_TOKEN"}) {
            QVERIFY2(!text.contains(QLatin1String(guess)) && !box->detailedText().contains(QLatin1String(guess)),
                     qPrintable(text + "\n" + box->detailedText()));
        }
        QVERIFY2(box->detailedText().contains(QStringLiteral("did not serve revision 'main'")),
                 qPrintable(box->detailedText()));
        close_boxes(window.get());
        QCOMPARE(window->current_variant(), 0);
        QVERIFY(!std::filesystem::exists(plumaris::user_variant_dir(3)));
        QVERIFY(!std::filesystem::exists(plumaris::hub::staging_directory(plumaris::user_variant_dir(3))));
    }

    void live_text_comes_before_the_row_and_ends_as_it() {
        QList<QPair<int, QString>> seen;  // (rows, browser text) at every change of the browser
        connect(window->textBrowser, &QTextBrowser::textChanged, window.get(),
                [&] { seen.append({window->listWidget->count(), window->textBrowser->toPlainText()}); });
        start_slow_run(1, 1);
        QTRY_VERIFY_WITH_TIMEOUT(window->analyseButton->isEnabled(), kHangMs);
        QCOMPARE(window->listWidget->count(), 4);
        bool live_before_first_row = false;
        for (const auto& [rows, text] : seen) live_before_first_row |= rows == 0 && text.startsWith("星辰中我们再次哭泣");
        QVERIFY(live_before_first_row);
        QCOMPARE(window->textBrowser->toPlainText(), window->listWidget->item(3)->data(Qt::UserRole).toString());
    }

    void a_click_during_the_run_keeps_the_browser_on_that_row() {
        start_and_wait();  // rows of an earlier run
        start_slow_run(1, 2);
        QTRY_VERIFY_WITH_TIMEOUT(!window->textBrowser->toPlainText().isEmpty() && window->progressBar->value() >= 2,
                                 kHangMs);
        QVERIFY(!window->analyseButton->isEnabled());
        QListWidgetItem* first = window->listWidget->item(0);
        QTest::mouseClick(window->listWidget->viewport(), Qt::LeftButton, {},
                          window->listWidget->visualItemRect(first).center());
        QTRY_VERIFY_WITH_TIMEOUT(window->analyseButton->isEnabled(), kHangMs);
        QCOMPARE(window->listWidget->count(), 8);
        QCOMPARE(window->textBrowser->toPlainText(), first->data(Qt::UserRole).toString());
    }

    void esc_keeps_every_sample_being_written_and_ends_the_run() {
        std::ostringstream captured;
        auto* old = std::cout.rdbuf(captured.rdbuf());
        start_slow_run(5, 5);  // 500 tokens
        QTRY_VERIFY_WITH_TIMEOUT(!window->textBrowser->toPlainText().isEmpty(), kHangMs);  // writing
        QTRY_VERIFY_WITH_TIMEOUT(window->progressBar->value() >= 5, kHangMs);
        QTest::keyClick(window->listWidget, Qt::Key_Escape);  // from any control of the window
        QTRY_VERIFY_WITH_TIMEOUT(window->analyseButton->isEnabled(), kHangMs);
        std::cout.rdbuf(old);
        QCOMPARE(window->progressBar->value(), 0);
        QCOMPARE(window->listWidget->count(), 4);  // every sample, as far as it went
        for (int i = 0; i < 4; ++i) {
            const QString kept = window->listWidget->item(i)->data(Qt::UserRole).toString();
            QVERIFY(kept.startsWith("星辰中我们再次哭泣"));
            QVERIFY2(kept.size() < 9 + 400, qPrintable(kept));  // cut off well before its 500 tokens
        }
        const QString last = window->listWidget->item(3)->data(Qt::UserRole).toString();
        QCOMPARE(window->textBrowser->toPlainText(), last);
        const std::string out = captured.str();
        QVERIFY(out.find(" SAMPLE 4 ") != std::string::npos);
        QVERIFY(out.find(" SAMPLE 5 ") == std::string::npos);
        QVERIFY(out.find(last.toStdString() + "\n" + std::string(80, '=')) != std::string::npos);
        window->set_token_delay_for_tests(0);
        start_and_wait();  // and the next run works as usual
        QCOMPARE(window->listWidget->count(), 8);
    }

    // Continuing keeps the writer's text exactly, whatever the tokenizer
    // made of it (unknown characters, capitals, spaces, emoji), and adds only
    // the text of the new tokens; Ctrl+Z takes each step back.
    void a_sample_continues_in_the_editor_and_ctrl_z_takes_it_back() {
        // A draft of two lines, where the model reads the last; one with capitals, a space and an
        // emoji; and a plain one.
        for (const QString& draft : {QStringLiteral("题目\n她喝了一杯咖啡"), QStringLiteral("Hello World 😀 星辰"),
                                     QStringLiteral("星辰中我们")}) {
            window->listWidget->clear();
            window->textEdit->setPlainText(draft);
            start_and_wait();
            QCOMPARE(window->listWidget->count(), 4);
            QListWidget* list = window->listWidget;
            QTest::qWait(1);  // the list lays its new rows out
            const QPoint row = list->visualItemRect(list->item(0)).center();
            // A real double click sends a single press first, which shows the row in the browser;
            // mouseDClick follows it.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row);  // a double click's first press
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row);
            const QString once = window->textEdit->toPlainText();
            // The draft stays in front unchanged and something was added.
            QVERIFY2(once.startsWith(draft) && once.size() > draft.size(), qPrintable(once));
            // What was added is the row's sample without the prompt as the
            // tokenizer read it.
            const QString sample = list->item(0)->data(Qt::UserRole).toString();
            // What follows the draft in the editor. The sample must end with it and be longer, as
            // the sample also holds the prompt.
            const QString added = once.mid(draft.size());
            QVERIFY2(sample.endsWith(added) && added.size() < sample.size(), qPrintable(sample + " | " + added));
            list->setCurrentRow(1);
            QTest::keyClick(list, Qt::Key_Return);  // Enter on a row does the same
            const QString twice = window->textEdit->toPlainText();
            // The second continuation goes after the first and replaces nothing.
            QVERIFY(twice.startsWith(once) && twice.size() > once.size());
            // Each continuation is a single undo step: the first Ctrl+Z leaves the text after one
            // continuation, the second the draft as written.
            QTest::keyClick(window->textEdit, Qt::Key_Z, Qt::ControlModifier);
            QCOMPARE(window->textEdit->toPlainText(), once);
            QTest::keyClick(window->textEdit, Qt::Key_Z, Qt::ControlModifier);
            QCOMPARE(window->textEdit->toPlainText(), draft);
        }
    }

    void ctrl_enter_in_the_editor_starts_a_run() {
        window->textEdit->setPlainText(QStringLiteral("春风"));
        window->textEdit->moveCursor(QTextCursor::End);
        QTest::keyClick(window->textEdit, Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(!window->analyseButton->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(window->analyseButton->isEnabled(), kHangMs);
        QCOMPARE(window->listWidget->count(), 4);
        QCOMPARE(window->textEdit->toPlainText(), QStringLiteral("春风"));  // no line break typed
        QCOMPARE(QString::fromStdString(window->arg_data.prefix), QStringLiteral("春风"));
    }

    void a_new_window_restores_draft_rows_variant_and_length() {
        window->textEdit->setPlainText(QStringLiteral("草稿\n第二行"));
        window->comboBox->setCurrentIndex(3);
        window->modulecomboBox->setCurrentIndex(3);
        wait_for_loading();
        window->call_backresult(QStringLiteral("第一个\n样本"));
        window->call_backresult(QStringLiteral("第二个"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(state_file()), kHangMs);  // written within about a second, without closing
        const auto saved = [this] {
            QFile file(state_file());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QTRY_VERIFY_WITH_TIMEOUT(saved().contains(QStringLiteral("第二个").toUtf8()), kHangMs);
        const QStringList rows = labels(window->listWidget);
        window.reset();
        window = std::make_unique<MainWindow>();
        QCOMPARE(window->textEdit->toPlainText(), QStringLiteral("草稿\n第二行"));
        QCOMPARE(labels(window->listWidget), rows);
        QCOMPARE(window->listWidget->item(0)->data(Qt::UserRole).toString(), QStringLiteral("第一个\n样本"));
        QCOMPARE(window->comboBox->currentIndex(), 3);
        QCOMPARE(window->modulecomboBox->currentIndex(), 3);
        QCOMPARE(window->current_variant(), 3);
        QCOMPARE(window->variant_loads(), 1);
        window->call_backresult(QStringLiteral("第三个"));
        QCOMPARE(window->listWidget->item(2)->text(), QStringLiteral("Item2第三个"));  // the numbering goes on
    }

    void a_damaged_state_file_is_kept_aside_and_the_window_starts_fresh() {
        // The window from init goes first, since its saving on closing could replace the damaged
        // file with a sound one.
        window.reset();
        QDir().mkpath(QFileInfo(state_file()).absolutePath());
        // Three kinds of damage: JSON that lacks its closing brace, bytes that are not text, and
        // sound JSON with a format number of 99.
        for (const QByteArray& damage : {QByteArray("{\"format\":1,\"draft\":\"x\",\"rows\":[{\"label\":3}]"),
                                         QByteArray("\xff\xfe garbage"), QByteArray("{\"format\":99}")}) {
            QFile file(state_file());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(damage);
            file.close();
            window = std::make_unique<MainWindow>();
            QCOMPARE(window->listWidget->count(), 0);
            QCOMPARE(window->textEdit->toPlainText(), QString());
            // The status bar tells the user under which name the old file was kept.
            QVERIFY2(window->statusbar->currentMessage().contains(QStringLiteral(".damaged-")),
                     qPrintable(window->statusbar->currentMessage()));
            const QStringList aside = QDir(QFileInfo(state_file()).absolutePath())
                                          .entryList({QStringLiteral("state.json.damaged-*")}, QDir::Files);
            QVERIFY(!aside.isEmpty());
            // Removed so that the next round finds its own copy and not this one.
            for (const QString& name : aside) QFile::remove(QFileInfo(state_file()).absolutePath() + "/" + name);
            window.reset();  // writes a sound state on closing
            QFile sound(state_file());
            QVERIFY(sound.open(QIODevice::ReadOnly));
            // The file is whole again after closing, so the next start does not meet the same
            // damage.
            QVERIFY(QJsonDocument::fromJson(sound.readAll()).isObject());
        }
    }

    void saved_state_survives_kill_9_at_any_moment() {
        const QString path = state_home.path() + QStringLiteral("/killed/state.json");
        QRandomGenerator random(7);
        for (int round = 0; round < 12; ++round) {
            QProcess writer;
            writer.start(QStringLiteral(PLUMARIS_DRAFT_WRITER), {path});
            QVERIFY(writer.waitForReadyRead(20000));  // the first state is in place
            QThread::msleep(random.bounded(1, 60));
            writer.kill();  // SIGKILL, wherever it is
            QVERIFY(writer.waitForFinished(kHangMs));
            DraftState state;
            QCOMPARE(DraftStore(path).load(state), DraftStore::Loaded::Restored);
            const QString expected = QStringLiteral("草稿 %1 ").arg(state.next_number).repeated(20000);
            QCOMPARE(state.draft.size(), expected.size());
            QVERIFY(state.draft == expected);
            QCOMPARE(state.rows.size(), 1);
            QCOMPARE(state.rows[0].text, QStringLiteral("样本 %1").arg(state.next_number));
        }
    }

    void run_progress_rows_and_click() {
        window->comboBox->setCurrentIndex(1);  // 100 tokens
        // Records each value the bar takes. valueChanged is sent just when the value differs from
        // the last.
        QSignalSpy progress(window->progressBar, &QProgressBar::valueChanged);
        start_and_wait();
        QList<int> expected;  // the four samples advance together
        // 100 tokens give the values 0 to 99, and the end of the run sets 0 again: 101 signals.
        // The first 0 is among them because the bar stood at 24. Samples written one after another
        // would give another sequence.
        for (int p = 0; p < 100; ++p) expected << p;
        expected << 0;
        QList<int> seen;
        for (const auto& args : progress) seen << args.at(0).toInt();
        QCOMPARE(seen, expected);
        QCOMPARE(window->progressBar->value(), 0);
        QCOMPARE(window->arg_data.length, 100);

        QCOMPARE(window->listWidget->count(), 4);
        // The four labels begin with different numbers, so the map has an entry for each.
        QCOMPARE(window->dict.size(), 4);
        for (int i = 0; i < 4; ++i) {
            const QString label = window->listWidget->item(i)->text();
            QVERIFY2(label.startsWith(QStringLiteral("Item%1星辰中我们再次哭泣").arg(i)), qPrintable(label));
            QVERIFY(!label.contains(QLatin1Char('\n')));
        }
        QListWidgetItem* row = window->listWidget->item(2);
        std::ostringstream captured;
        auto* old = std::cout.rdbuf(captured.rdbuf());
        // The viewport is the widget inside a list that receives mouse events, and visualItemRect
        // is in its coordinates.
        QTest::mouseClick(window->listWidget->viewport(), Qt::LeftButton, {},
                          window->listWidget->visualItemRect(row).center());
        std::cout.rdbuf(old);
        QCOMPARE(window->textBrowser->toPlainText(), window->dict.value(row->text()));
        QVERIFY(window->textBrowser->toPlainText().startsWith(QStringLiteral("星辰中我们再次哭泣")));
        // A click also prints the row's label to standard output.
        QCOMPARE(QString::fromStdString(captured.str()), QStringLiteral("ListWidget 你选择了: ") + row->text() + "\n");

        start_and_wait();  // numbering goes on across runs
        QCOMPARE(window->listWidget->count(), 8);
        QVERIFY(window->listWidget->item(7)->text().startsWith(QStringLiteral("Item7")));
    }

    void start_uses_last_line_and_keeps_settings() {
        QCOMPARE(window->textEdit->placeholderText(), QString::fromStdString(window->arg_data.prefix));
        window->comboBox->setCurrentIndex(1);
        start_and_wait();
        QCOMPARE(QString::fromStdString(window->arg_data.prefix), QStringLiteral("星辰中我们再次哭泣"));

        window->textEdit->setPlainText(QStringLiteral("天地\n你好"));
        window->comboBox->setCurrentIndex(3);  // 300
        start_and_wait();
        QCOMPARE(QString::fromStdString(window->arg_data.prefix), QStringLiteral("你好"));
        QCOMPARE(window->arg_data.length, 300);
        QVERIFY(window->listWidget->item(4)->text().startsWith(QStringLiteral("Item4你好")));

        QCOMPARE(window->statusbar->currentMessage(), QStringLiteral("4 samples written."));  // not "Writing ..."
        window->textEdit->clear();
        QCOMPARE(window->textEdit->placeholderText(), QStringLiteral("你好"));  // what an empty editor continues
        window->comboBox->setCurrentIndex(0);  // the placeholder keeps 300 and the prompt stays
        start_and_wait();
        QCOMPARE(window->arg_data.length, 300);
        QVERIFY(window->listWidget->item(8)->text().startsWith(QStringLiteral("Item8你好")));
    }

    void start_refuses_a_prompt_without_tokens_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("only empty lines") << QStringLiteral("\n \n\t\n");
        QTest::newRow("only invisible characters") << QStringLiteral("\u200B\u200D");
    }
    void start_refuses_a_prompt_without_tokens() {
        QFETCH(QString, text);
        window->textEdit->setPlainText(text);
        QTest::mouseClick(window->analyseButton, Qt::LeftButton);
        QVERIFY(open_box(window.get()) != nullptr);
        QVERIFY(window->analyseButton->isEnabled());
        QVERIFY(window->thread == nullptr);
        QCOMPARE(QString::fromStdString(window->arg_data.prefix), QStringLiteral("星辰中我们再次哭泣"));
    }

    void failed_run_reports_and_returns_to_idle() {
        window->fail_next_run_for_tests(QStringLiteral("The model's weights broke mid-run (context)"));
        window->comboBox->setCurrentIndex(1);
        QTest::mouseClick(window->analyseButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(open_box(window.get()) != nullptr, kHangMs);
        // A plain sentence, the technical message under the details.
        QVERIFY2(open_box(window.get())->detailedText().contains(QStringLiteral("context")),
                 qPrintable(open_box(window.get())->detailedText()));
        QVERIFY2(open_box(window.get())->text().contains(QStringLiteral("stopped because of an error")),
                 qPrintable(open_box(window.get())->text()));
        QVERIFY(window->analyseButton->isEnabled());
        QCOMPARE(window->progressBar->value(), 0);
        QCOMPARE(window->listWidget->count(), 0);
        close_boxes(window.get());
    }

    // A last line longer than the context leaves room for is read from its
    // end, a draft ending in empty lines continues its last written line,
    // and the cached sampler past the context keeps every sample: each run
    // ends with its rows, the status bar saying what was done.
    void long_lines_and_lengths_past_the_context_keep_their_samples() {
        struct Case {
            QString draft;
            bool cached;
            QString said;      // in the status bar during the run
            QString prompt;    // what the samples begin with
        };
        const QString line = QStringLiteral("星辰中我们再次哭泣星辰中我们再次哭泣星辰");  // 20 tokens, context 12
        const QString end = line.right(11);  // the window of 11 positions
        const std::vector<Case> cases = {
            {line, false, QStringLiteral("reads its end"), end},
            {line, true, QStringLiteral("cached sampler stops after 2 of the 100"), end},
            {QStringLiteral("第一行\n春天\n\n  \n"), false, QString(), QStringLiteral("春天")},
        };
        for (const Case& k : cases) {
            RunSettings s;
            s.cached_sampler = k.cached;
            // A fixed seed: the cached sampler draws two tokens here, which
            // drawn at random may both be ones a text leaves out.
            s.fixed_seed = true;
            s.seed = 1;
            window->set_run_settings(s);
            window->listWidget->clear();
            window->textEdit->setPlainText(k.draft);
            window->comboBox->setCurrentIndex(1);  // 100 tokens
            window->hold_runs_for_tests(true);
            QTest::mouseClick(window->analyseButton, Qt::LeftButton);
            QVERIFY2(k.said.isEmpty() || window->statusbar->currentMessage().contains(k.said),
                     qPrintable(window->statusbar->currentMessage()));
            window->hold_runs_for_tests(false);
            QTRY_VERIFY_WITH_TIMEOUT(window->analyseButton->isEnabled(), kHangMs);
            QVERIFY(open_box(window.get()) == nullptr);
            QCOMPARE(window->listWidget->count(), 4);
            QCOMPARE(QString::fromStdString(window->arg_data.prefix), k.prompt);
            const QString sample = window->listWidget->item(0)->data(Qt::UserRole).toString();
            const QString read = QString::fromStdString(
                plumaris::sample_text(*window->tokenizer, plumaris::prompt_ids(*window->tokenizer, k.prompt.toStdString())));
            QVERIFY2(sample.startsWith(read) && sample.size() > read.size(), qPrintable(sample));
        }
        window->set_run_settings(RunSettings{});
    }

    // Copy and export give the writer's prompt as typed (capitals, spaces,
    // characters the model does not know) followed by the new text; the pane
    // shows the sample as the model read it unless the view option, which is
    // remembered, asks for the prompt as typed (in grey, then the new text).
    void the_prompt_as_typed_in_pane_copy_and_export_data() {
        QTest::addColumn<QString>("draft");
        QTest::addColumn<QString>("typed");  // the prompt the run continues, as typed
        QTest::newRow("capitals and spaces") << QStringLiteral("Hello World 星辰") << QStringLiteral("Hello World 星辰");
        QTest::newRow("unknown characters, last line") << QStringLiteral("题目\n她撑着伞 Alice")
                                                       << QStringLiteral("她撑着伞 Alice");
    }
    void the_prompt_as_typed_in_pane_copy_and_export() {
        QFETCH(QString, draft);
        QFETCH(QString, typed);
        window->listWidget->clear();
        window->textEdit->setPlainText(draft);
        window->comboBox->setCurrentIndex(1);
        start_and_wait();
        QListWidget* list = window->listWidget;
        QCOMPARE(list->count(), 4);
        const QString read = QString::fromStdString(plumaris::sample_text(*window->tokenizer, plumaris::prompt_ids(*window->tokenizer, typed.toStdString())));
        QVERIFY(read != typed);  // the model's reading differs from what was typed
        QStringList written;     // each row as the writer gets it
        for (int i = 0; i < list->count(); ++i) {
            const QString sample = list->item(i)->data(Qt::UserRole).toString();
            QVERIFY2(sample.startsWith(read), qPrintable(sample));
            QCOMPARE(ResultRows::writer_text(list->item(i)), typed + sample.mid(read.size()));
            written << typed + sample.mid(read.size());
        }
        QCOMPARE(window->textBrowser->toPlainText(), list->item(3)->data(Qt::UserRole).toString());  // by default

        list->setFocus();
        list->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), written[1]);
        QTemporaryDir out;
        for (const QString& name : {QStringLiteral("rows.md"), QStringLiteral("rows.txt")}) {
            QCOMPARE(window->results().export_to(out.filePath(name)), QString());
            QFile file(out.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(file.readAll());
            QVERIFY2(text.contains(written[1]), qPrintable(text));
            QVERIFY2(!text.contains(list->item(1)->data(Qt::UserRole).toString()), qPrintable(text));
        }

        QVERIFY(!window->prompt_as_typed_action()->isChecked());  // off by default
        window->prompt_as_typed_action()->trigger();
        QCOMPARE(window->textBrowser->toPlainText(), written[1]);  // the current row, in the new view
        QTextCursor cursor(window->textBrowser->document());
        cursor.setPosition(1);
        const QColor prompt_colour = cursor.charFormat().foreground().color();
        cursor.setPosition(typed.size() + 1);
        QVERIFY(cursor.charFormat().foreground().color() != prompt_colour);  // the new text set apart
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(2)).center());
        QCOMPARE(window->textBrowser->toPlainText(), written[2]);
        start_and_wait();  // a run's rows shown the same way
        QCOMPARE(window->textBrowser->toPlainText(), ResultRows::writer_text(list->item(7)));

        window->save_state();
        window = std::make_unique<MainWindow>();
        QVERIFY(window->view().prompt_as_typed);
        QVERIFY(window->prompt_as_typed_action()->isChecked());
        QCOMPARE(ResultRows::writer_text(window->listWidget->item(1)), written[1]);  // kept with the rows
        window->prompt_as_typed_action()->trigger();
        QVERIFY(!window->view().prompt_as_typed);
    }

    // In whole-draft mode every label begins with the same reading of the
    // draft; under its label each row shows the beginning of its own new
    // text, drawn by the list (the row's text stays the label).
    void rows_of_a_whole_draft_run_show_their_new_text() {
        RunSettings whole;
        whole.whole_draft = true;
        // A fixed seed: three tokens drawn at random may all be ones a text
        // leaves out, which would leave a row no new text to show.
        whole.fixed_seed = true;
        whole.seed = 1;
        window->set_run_settings(whole);
        window->listWidget->clear();
        window->textEdit->setPlainText(QStringLiteral("第一章\n雨夜那天晚上，雨下得很大"));
        window->arg_data.length = 3;
        window->comboBox->setCurrentIndex(0);  // the placeholder keeps that length
        start_and_wait();
        window->set_run_settings(RunSettings{});
        QListWidget* list = window->listWidget;
        QCOMPARE(list->count(), 4);
        const QString read = QString::fromStdString(plumaris::sample_text(*window->tokenizer, plumaris::prompt_ids(*window->tokenizer, window->arg_data.prefix)));
        QVERIFY2(read.size() > 16, qPrintable(read));
        auto* delegate = window->listWidget->itemDelegate();
        QStyleOptionViewItem option;
        option.initFrom(list);
        auto* plain = new QListWidgetItem(QStringLiteral("Item99"), list);  // a row without new text (an old state file)
        plain->setData(Qt::UserRole, QStringLiteral("Item99"));
        const int plain_height = delegate->sizeHint(option, list->model()->index(4, 0)).height();
        for (int i = 0; i < 4; ++i) {
            QListWidgetItem* row = list->item(i);
            QCOMPARE(row->text(), QStringLiteral("Item%1").arg(row->text().mid(4, row->text().size() - 20)) + read.left(16));
            const QString added = row->data(Qt::UserRole).toString().mid(read.size());
            QVERIFY(!added.isEmpty());
            QCOMPARE(ResultRows::preview(ResultRows::new_text(row)), added.simplified().left(40));
            if (starts_run(row)) continue;  // its header makes it taller anyway
            QVERIFY(delegate->sizeHint(option, list->model()->index(i, 0)).height() >=
                    plain_height + option.fontMetrics.height());
        }
        delete plain;
        QCOMPARE(ResultRows::preview(QStringLiteral("  雨\n下得  很大")), QStringLiteral("雨 下得 很大"));  // one line
    }

    // After a run the row the pane shows is the current and only
    // highlighted row, whatever was highlighted before, so Enter continues
    // the sample the writer read.
    void after_a_run_the_shown_row_is_the_one_highlighted_and_continued() {
        window->listWidget->clear();
        window->textEdit->setPlainText(QStringLiteral("星辰"));
        window->comboBox->setCurrentIndex(1);
        start_and_wait();
        window->listWidget->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);  // an older row highlighted
        start_and_wait();
        QListWidget* list = window->listWidget;
        QCOMPARE(list->count(), 8);
        QCOMPARE(list->currentRow(), 7);
        QCOMPARE(list->selectedItems().size(), 1);
        QCOMPARE(list->selectedItems().first(), list->item(7));
        QCOMPARE(window->textBrowser->toPlainText(), list->item(7)->data(Qt::UserRole).toString());
        const QString draft = window->textEdit->toPlainText();
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Return);
        const QString read = QString::fromStdString(plumaris::sample_text(*window->tokenizer, plumaris::prompt_ids(*window->tokenizer, "星辰")));
        const QString sample = list->item(7)->data(Qt::UserRole).toString();
        QVERIFY(sample.startsWith(read));
        QCOMPARE(window->textEdit->toPlainText(), draft + sample.mid(read.size()));
    }

    // A name typed without an extension takes the chosen filter's; file
    // dialogs start where the last file was chosen, the home folder before.
    void file_dialogs_take_the_filters_extension_and_the_last_folder() {
        struct Case {
            QString typed, filter, written;
        };
        const std::vector<Case> cases = {
            {"/tmp/poems", "Markdown (*.md)", "/tmp/poems.md"},
            {"/tmp/poems", "Text (*.txt)", "/tmp/poems.txt"},
            {"/tmp/poems", "文本 (*.txt)", "/tmp/poems.txt"},
            {"/tmp/poems.txt", "Markdown (*.md)", "/tmp/poems.txt"},  // an extension of the writer's stays
            {"/tmp/a.b/poems", "Markdown (*.md)", "/tmp/a.b/poems.md"},
            {"/tmp/poems", "All files (*)", "/tmp/poems"},
            {"", "Markdown (*.md)", ""},  // cancelled
        };
        for (const Case& k : cases) QCOMPARE(with_filter_extension(k.typed, k.filter), k.written);
        remember_folder(QStringLiteral("/tmp/novels/novel.txt"));
        QCOMPARE(dialog_folder(), QStringLiteral("/tmp/novels"));
        remember_folder(QStringLiteral("/srv/poems/tang.md"));
        QCOMPARE(dialog_folder(), QStringLiteral("/srv/poems"));
    }

    // The 生成 menu starts and stops a run, naming the keys that do it.
    void the_generate_menu_starts_and_stops_a_run() {
        QVERIFY(window->start_action()->text().endsWith(QStringLiteral("\tCtrl+Enter")));
        QVERIFY(window->stop_action()->text().endsWith(QStringLiteral("\tEsc")));
        window->listWidget->clear();
        window->textEdit->setPlainText(QStringLiteral("星辰"));
        window->comboBox->setCurrentIndex(5);  // 500 tokens
        window->textBrowser->clear();
        window->hold_runs_for_tests(true);
        window->start_action()->trigger();
        QVERIFY(!window->analyseButton->isEnabled());
        // The first token is drawn (the pane shows it) and the worker held.
        QTRY_VERIFY_WITH_TIMEOUT(!window->textBrowser->toPlainText().isEmpty(), kHangMs);
        window->stop_action()->trigger();
        window->hold_runs_for_tests(false);
        QTRY_VERIFY_WITH_TIMEOUT(window->analyseButton->isEnabled(), kHangMs);
        QCOMPARE(window->listWidget->count(), 4);  // every sample kept with what it had
        for (int i = 0; i < 4; ++i) {
            QVERIFY(window->listWidget->item(i)->data(Qt::UserRole).toString().size() < 100);  // stopped, not 500 tokens
        }
    }

    void every_row_keeps_its_own_text() {
        // "Item1" + "2xyz" and "Item12" + "xyz" are the same label.
        QStringList texts{"a", "2xyz"};
        // Fills rows 2 to 11, so that "xyz" becomes row 12 and its label meets that of row 1.
        for (int i = 2; i < 12; ++i) texts << QStringLiteral("filler %1").arg(i);
        texts << "xyz";
        for (const QString& t : texts) window->call_backresult(t);
        QCOMPARE(window->listWidget->item(1)->text(), QStringLiteral("Item12xyz"));
        QCOMPARE(window->listWidget->item(12)->text(), QStringLiteral("Item12xyz"));
        // Both rows have the same label, so a lookup by label could give just one text for the
        // two. The click has to use what the row itself stores.
        window->listWidgetclicked(window->listWidget->item(1));
        QCOMPARE(window->textBrowser->toPlainText(), QStringLiteral("2xyz"));
        window->listWidgetclicked(window->listWidget->item(12));
        QCOMPARE(window->textBrowser->toPlainText(), QStringLiteral("xyz"));
        window->call_backresult("next");
        // Thirteen rows with two equal labels make twelve different ones. The number 13 shows that
        // the numbering counts rows and not entries of the map.
        QCOMPARE(window->listWidget->item(13)->text(), QStringLiteral("Item13next"));
    }

    void labels_count_code_points_and_drop_line_feeds() {
        // In a QString 𠀀 takes two code units, so a limit of 16 units would end the label one
        // character earlier, at 四. The line feed is counted before it is removed, which leaves 15
        // characters to show.
        window->call_backresult(QStringLiteral("一二\n三四五六七八九十𠀀二三四五六七八"));
        // 16 code points (the astral 𠀀 is one), the line feed among them removed.
        QCOMPARE(window->listWidget->item(0)->text(), QStringLiteral("Item0一二三四五六七八九十𠀀二三四五"));
        window->listWidgetclicked(window->listWidget->item(0));
        QCOMPARE(window->textBrowser->toPlainText(), QStringLiteral("一二\n三四五六七八九十𠀀二三四五六七八"));
    }

    // Had the browser read the text as HTML, the tags would be gone from toPlainText and &amp;
    // would have become a single sign.
    void markup_is_shown_as_written() {
        const QString text = QStringLiteral("<b>bold</b> &amp; <i>x</i>\nsecond line");
        window->call_backresult(text);
        window->listWidgetclicked(window->listWidget->item(0));
        QCOMPARE(window->textBrowser->toPlainText(), text);
    }

    void closing_during_a_run_stops_the_worker() {
        window->comboBox->setCurrentIndex(5);  // 500 tokens
        QTest::mouseClick(window->analyseButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window->progressBar->value() > 0, kHangMs);
        QThread* worker = window->thread.get();
        QVERIFY(worker->isRunning());
        window->close();
        window.reset();  // waits for the worker, which stops within a token
    }

    // A variant chosen during a run loads while the run goes on; the run
    // keeps the model it started with and ends with all its rows, and the
    // next run uses the new variant. The worker is held after its first
    // token, so the run is under way when the variant changes.
    void variant_change_during_a_run() {
        window->listWidget->clear();
        window->comboBox->setCurrentIndex(5);
        window->textBrowser->clear();
        window->hold_runs_for_tests(true);
        QTest::mouseClick(window->analyseButton, Qt::LeftButton);
        // The first token is drawn (the pane shows it) and the worker held.
        QTRY_VERIFY_WITH_TIMEOUT(!window->textBrowser->toPlainText().isEmpty(), kHangMs);
        QVERIFY(window->thread->isRunning());
        window->modulecomboBox->setCurrentIndex(3);
        wait_for_loading();
        QCOMPARE(window->current_variant(), 3);
        QVERIFY(window->thread->isRunning());  // the run was under way throughout the change
        QVERIFY(!window->analyseButton->isEnabled());
        QCOMPARE(window->listWidget->count(), 0);
        window->hold_runs_for_tests(false);
        QTRY_VERIFY_WITH_TIMEOUT(window->analyseButton->isEnabled(), kHangMs);
        QCOMPARE(window->listWidget->count(), 4);
    }

    // Delete and Clear are undone by Ctrl+Z in the list: the rows come back
    // where they were, with their data and their runs' headers, also after
    // a run added rows meanwhile; the saved state follows.
    void undo_brings_back_deleted_and_cleared_rows() {
        window->listWidget->clear();
        window->comboBox->setCurrentIndex(1);
        start_and_wait();
        start_and_wait();
        QListWidget* list = window->listWidget;
        QCOMPARE(list->count(), 8);
        const auto snapshot = [list] {
            QStringList rows;
            for (int i = 0; i < list->count(); ++i) {
                const QListWidgetItem* item = list->item(i);
                rows << item->text() + QLatin1Char('|') + item->data(Qt::UserRole).toString() + QLatin1Char('|') +
                            ResultRows::new_text(item) + QLatin1Char('|') + item->toolTip() +
                            (starts_run(item) ? QStringLiteral("|start") : QString());
            }
            return rows;
        };
        const QStringList before = snapshot();
        list->setFocus();
        list->clearSelection();
        for (const int row : {0, 5, 6}) list->item(row)->setSelected(true);  // the first run's header row among them
        QTest::keyClick(list, Qt::Key_Delete);
        QCOMPARE(list->count(), 5);
        QVERIFY(starts_run(list->item(0)));  // took over the first run's header
        QVERIFY(window->results().can_undo());
        QTest::keyClick(list, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(snapshot(), before);
        QVERIFY(!window->results().can_undo());

        // Deleted, then a run, then undone: the rows return to their places, the new ones stay last.
        list->clearSelection();
        list->item(1)->setSelected(true);
        QTest::keyClick(list, Qt::Key_Delete);
        start_and_wait();
        QCOMPARE(list->count(), 11);
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(list->count(), 12);
        QCOMPARE(snapshot().mid(0, 8), before);

        QTimer::singleShot(0, [this] {
            QMessageBox* box = open_box(window.get());
            if (box != nullptr) box->button(QMessageBox::Yes)->click();
        });
        window->results().clear();
        QCOMPARE(list->count(), 0);
        window->save_state();
        window->activateWindow();  // back from the question
        list->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(list->hasFocus(), kHangMs);
        QTest::keyClick(list, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(list->count(), 12);
        QCOMPARE(snapshot().mid(0, 8), before);
        window->save_state();
        window = std::make_unique<MainWindow>();  // what came back is saved
        QCOMPARE(window->listWidget->count(), 12);
    }

    // The run's "正在生成 N 个样本" gives way when the run ends, when Esc
    // stops it, and when a Start is refused.
    // Before a run, the length list marks what the model's context cannot
    // hold and says what the chosen sampler does with it.
    void lengths_past_the_context_are_marked() {
        QTRY_VERIFY_WITH_TIMEOUT(window->model != nullptr, kHangMs);
        const int64_t context = window->model->n_ctx();
        QComboBox* lengths = window->comboBox;
        int marked = 0, plain = 0;
        for (int i = 1; i < lengths->count(); ++i) {
            const bool past = lengths->itemText(i).toInt() > context - 1;
            const QString tip = lengths->itemData(i, Qt::ToolTipRole).toString();
            QCOMPARE(!tip.isEmpty(), past);
            QCOMPARE(lengths->itemData(i, Qt::FontRole).value<QFont>().italic(), past);
            if (past) QVERIFY2(tip.contains(QString::number(context)) && tip.contains(QStringLiteral("standard")),
                               qPrintable(tip));
            (past ? marked : plain) += 1;
        }
        QCOMPARE(marked + plain, lengths->count() - 1);
        // A context of 256, the demo's, inside the list: 300 and above are marked.
        QComboBox demo;
        demo.addItems({QStringLiteral("生成字数"), QStringLiteral("100"), QStringLiteral("255"), QStringLiteral("256"),
                       QStringLiteral("500")});
        note_lengths_past_context(&demo, 256, false);
        const std::vector<bool> expected = {false, false, false, true, true};
        for (int i = 0; i < demo.count(); ++i) {
            QCOMPARE(!demo.itemData(i, Qt::ToolTipRole).toString().isEmpty(), bool(expected[i]));
        }
        lengths->setCurrentIndex(lengths->count() - 1);
        QVERIFY(!lengths->toolTip().isEmpty());
        RunSettings cached = window->run_settings();
        cached.cached_sampler = true;
        window->set_run_settings(cached);
        QVERIFY2(lengths->toolTip().contains(QStringLiteral("cached sampler stops")), qPrintable(lengths->toolTip()));
        lengths->setCurrentIndex(1);
        QCOMPARE(lengths->toolTip(), lengths->itemData(1, Qt::ToolTipRole).toString());
        QCOMPARE(demo.toolTip(), demo.itemData(0, Qt::ToolTipRole).toString());
    }

    void the_writing_message_goes_when_the_run_does_data() {
        QTest::addColumn<int>("how");  // 0 the run ends, 1 Esc, 2 a refused Start after a stop
        QTest::addColumn<QString>("said");
        QTest::newRow("the run ends") << 0 << QStringLiteral("4 samples written.");
        QTest::newRow("Esc") << 1 << QStringLiteral("Stopped: 4 samples kept");
        QTest::newRow("a refused Start") << 2 << QString();
    }
    void the_writing_message_goes_when_the_run_does() {
        QFETCH(int, how);
        QFETCH(QString, said);
        window->comboBox->setCurrentIndex(1);
        window->hold_runs_for_tests(how != 0);
        QTest::mouseClick(window->analyseButton, Qt::LeftButton);
        QVERIFY2(window->statusbar->currentMessage().startsWith(QStringLiteral("Writing 4 samples")),
                 qPrintable(window->statusbar->currentMessage()));
        if (how != 0) {
            QTRY_VERIFY_WITH_TIMEOUT(!window->textBrowser->toPlainText().isEmpty(), kHangMs);  // under way
            QTest::keyClick(window->textEdit, Qt::Key_Escape);
            QVERIFY2(window->statusbar->currentMessage().contains(QStringLiteral("Stopping")),
                     qPrintable(window->statusbar->currentMessage()));
        }
        QTRY_VERIFY_WITH_TIMEOUT(window->analyseButton->isEnabled(), kHangMs);
        window->hold_runs_for_tests(false);
        if (how == 2) {
            window->textEdit->setPlainText(QStringLiteral("星辰\n\u200B"));  // nothing the model reads
            QTest::mouseClick(window->analyseButton, Qt::LeftButton);
            QVERIFY(open_box(window.get()) != nullptr);
            close_boxes(window.get());
        }
        const QString message = window->statusbar->currentMessage();
        QVERIFY2(!message.contains(QStringLiteral("Writing")), qPrintable(message));
        QVERIFY2(said.isEmpty() ? message.isEmpty() : message.startsWith(said), qPrintable(message));
    }

    // A status message too long for the bar ends in "…" before the model
    // label, the whole of it in the tooltip; a short one is shown whole.
    void long_status_messages_stop_short_of_the_model_label() {
        QLabel* label = nullptr;
        for (auto* l : window->statusbar->findChildren<QLabel*>()) {
            if (l->text().contains(QStringLiteral("M parameters"))) label = l;
        }
        QVERIFY(label != nullptr);
        const QString shortly = QStringLiteral("短消息");
        window->statusbar->showMessage(shortly);
        QCOMPARE(window->status_elision()->shown_text(), shortly);
        QVERIFY(window->statusbar->toolTip().isEmpty());
        const QString long_message = QStringLiteral("很长的消息").repeated(80);
        window->statusbar->showMessage(long_message);
        const QString shown = window->status_elision()->shown_text();
        QVERIFY2(shown.endsWith(QChar(0x2026)) && shown.size() < long_message.size(), qPrintable(shown));
        QVERIFY(window->statusbar->fontMetrics().horizontalAdvance(shown) < label->x());
        QCOMPARE(window->statusbar->toolTip(), long_message);
        QVERIFY(!window->statusbar->grab().isNull());  // paints without a fault
    }

    // The handle between the editor and the results side shares the width
    // as dragged; the share, and the editor's font size, come back in the
    // next window.
    void the_split_and_the_editor_font_size_are_remembered() {
        window->resize(1200, 700);
        QTRY_VERIFY_WITH_TIMEOUT(window->pane_divider()->isVisible(), kHangMs);
        PaneDivider* divider = window->pane_divider();
        const int editor_before = window->textEdit->width();
        const QPoint handle = divider->rect().center();
        QTest::mousePress(divider, Qt::LeftButton, {}, handle);
        QMouseEvent move(QEvent::MouseMove, handle - QPoint(300, 0), divider->mapToGlobal(handle - QPoint(300, 0)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(divider, &move);
        QTest::mouseRelease(divider, Qt::LeftButton, {}, handle - QPoint(300, 0));
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(window->textEdit->width() - (editor_before - 300)) <= 2, kHangMs);
        const QList<int> split = window->view().split;
        QCOMPARE(split.size(), 2);
        QVERIFY(std::abs(split[0] - (editor_before - 300)) <= 2);
        const int side = window->gridLayout->geometry().width();
        QVERIFY2(side > 400, qPrintable(QString::number(side)));  // the text pane has the room
        QVERIFY(divider->geometry().left() >= window->textEdit->mapTo(window.get(), QPoint(window->textEdit->width(), 0)).x() - 6);

        const int font = window->textEdit->font().pointSize();
        window->zoom_editor(2);
        QCOMPARE(window->textEdit->font().pointSize(), font + 2);
        window->save_state();
        window = std::make_unique<MainWindow>();
        window->resize(1200, 700);
        window->show();
        QCOMPARE(window->textEdit->font().pointSize(), font + 2);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(window->textEdit->width() - split[0]) <= 3, kHangMs);
        window->zoom_editor(0);  // back to the usual size
        QCOMPARE(window->textEdit->font().pointSize(), QApplication::font(window->textEdit).pointSize());
        window->pane_divider()->set_sizes({});
        QCOMPARE(window->textEdit->maximumWidth(), QWIDGETSIZE_MAX);
    }

    // The title names the draft's file, marked while it has changes not saved to it.
    void the_title_names_the_drafts_file_and_marks_changes() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("小说.txt"));
        QCOMPARE(window->draft_file().save_to(path), QString());
        QCOMPARE(window->windowTitle(), QStringLiteral("小说.txt[*] — Plumaris V0.1"));
        QVERIFY(!window->isWindowModified());
        window->textEdit->moveCursor(QTextCursor::End);
        QTest::keyClicks(window->textEdit, QStringLiteral("x"));
        QVERIFY(window->isWindowModified());
        QCOMPARE(window->draft_file().save_to(path), QString());
        QVERIFY(!window->isWindowModified());
        window->draft_file().new_draft();
        QCOMPARE(window->windowTitle(), QStringLiteral("Plumaris V0.1"));
        QVERIFY(!window->isWindowModified());
    }

    // Markdown joins a paragraph's lines: an exported poem keeps its lines
    // by hard breaks; a text file keeps the sample exactly.
    void exported_poems_keep_their_lines_in_markdown() {
        const QString poem = QStringLiteral("床前明月光，\n疑是地上霜。\n\n举头望明月，\n低头思故乡。");
        const QList<ExportedRow> rows{{QStringLiteral("Item0床前"), QStringLiteral("run"), poem, true}};
        const QString md = export_document(rows, true);
        QVERIFY2(md.contains(QStringLiteral("床前明月光，  \n疑是地上霜。\n\n举头望明月，  \n低头思故乡。\n")), qPrintable(md));
        QVERIFY(export_document(rows, false).contains(poem + QStringLiteral("\n")));
    }

    // A missing or broken first variant does not keep the window shut: it
    // opens with a variant that loads (对联 here, 1 and 2 being missing) and
    // shows the plain failure box; without any variant it cannot start, and
    // says where it looked.
    void a_missing_first_variant_opens_the_window_with_another() {
        window.reset();
        namespace fs = std::filesystem;
        const fs::path dir = plumaris::resource_path("model");
        const fs::path hidden = plumaris::resource_path("model.hidden");
        fs::rename(dir, hidden);
        const auto restore = qScopeGuard([&] { fs::rename(hidden, dir); });
        window = std::make_unique<MainWindow>();
        window->show();
        QCOMPARE(window->current_variant(), 3);
        QCOMPARE(window->modulecomboBox->currentIndex(), 3);
        QVERIFY(window->model != nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(open_box(window.get()) != nullptr, kHangMs);
        QMessageBox* box = open_box(window.get());
        QVERIFY2(box->text().startsWith(QStringLiteral("散文 has no model on this computer yet.")), qPrintable(box->text()));
        QVERIFY2(box->text().contains(QStringLiteral("The window opens with the variant \"对联\".")), qPrintable(box->text()));
        QVERIFY2(box->detailedText().contains(QString::fromStdString(plumaris::resource_path("model/vocab.txt"))),
                 qPrintable(box->detailedText()));
        close_boxes(window.get());
        start_and_wait();  // the variant it opened with works
        QCOMPARE(window->listWidget->count(), 4);
        window.reset();

        const fs::path poem = plumaris::resource_path("poemmodel");
        const fs::path poem_hidden = plumaris::resource_path("poemmodel.hidden");
        fs::rename(poem, poem_hidden);
        const auto restore_poem = qScopeGuard([&] { fs::rename(poem_hidden, poem); });
        QString error;
        try {
            MainWindow broken;
        } catch (const NoVariantLoads& e) {
            error = QString::fromUtf8(e.what());
            // Where the writer's own model goes (of the variant the window tried first, the saved one).
            QVERIFY2(e.summary.contains(data_home.path() + QStringLiteral("/plumaris/")), qPrintable(e.summary));
        }
        QVERIFY2(error.contains(QStringLiteral("Can't find a vocabulary file")) &&
                     error.contains(QString::fromStdString(plumaris::resource_path("model/vocab.txt"))),
                 qPrintable(error));
    }

    // The writer's own 散文 model is broken: the window opens with another
    // variant, and the box offers the demo model that comes with the
    // program, which then loads as 散文.
    void a_broken_own_model_offers_the_bundled_demo() {
        window.reset();
        namespace fs = std::filesystem;
        const fs::path own = plumaris::user_variant_dir(0);
        fs::create_directories(own);
        const auto remove_own = qScopeGuard([&] { fs::remove_all(own); });
        for (const char* name : {"config.json", "vocab.txt"}) fs::copy(plumaris::resource_path(std::string("model/") + name), own / name);
        {
            std::ofstream broken(own / "model.safetensors", std::ios::binary);
            broken << "not a safetensors file";
        }
        window = std::make_unique<MainWindow>();
        window->show();
        QCOMPARE(window->current_variant(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(open_box(window.get()) != nullptr, kHangMs);
        QMessageBox* box = open_box(window.get());
        QVERIFY2(box->text().startsWith(QStringLiteral("The model of 散文 could not be read.")), qPrintable(box->text()));
        QVERIFY2(box->informativeText().contains(QString::fromStdString(own.string())), qPrintable(box->informativeText()));
        QPushButton* use = nullptr;
        for (auto* button : box->findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Use the demo model")) use = button;
        }
        QVERIFY(use != nullptr);
        QTest::mouseClick(use, Qt::LeftButton);
        wait_for_loading();
        QCOMPARE(window->current_variant(), 0);
        QCOMPARE(window->modulecomboBox->currentIndex(), 0);
        QCOMPARE(QString::fromStdString(window->arg_data.model_path),
                 QString::fromStdString(plumaris::resource_path("model/")));
        QVERIFY(window->findChild<QLabel*>() != nullptr);
        start_and_wait();  // the demo writes
        QCOMPARE(window->listWidget->count(), 4);
        // Chosen again later, the broken model is refused with the same offer.
        window->modulecomboBox->setCurrentIndex(3);
        wait_for_loading();
        close_boxes(window.get());
        window->modulecomboBox->setCurrentIndex(0);
        wait_for_loading();
        QCOMPARE(window->current_variant(), 3);
        box = open_box(window.get());
        QVERIFY(box != nullptr);
        QVERIFY2(box->text().contains(QStringLiteral("stays in use")), qPrintable(box->text()));
        close_boxes(window.get());
    }
};

// Supplies main with the application object and runs the private slots. A class with Q_OBJECT in a
// .cpp file also needs moc's output included, which the next line does.
QTEST_MAIN(WindowTest)
#include "test_window.moc"
